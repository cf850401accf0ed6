"""What the proxy and relay benchmarks share: a throw-away certificate
authority for the stand-in spot service, and starting a helper that prints
"listening on <port>", keeping each helper on processors of its own, and
ending such helpers."""

import os
import re
import subprocess


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def certificates(dir):
    """A CA and a certificate for localhost and 127.0.0.1 it signed, in `dir`:
    (CA file, certificate file, key file)."""
    f = lambda n: os.path.join(dir, n)
    with open(f("ext"), "w") as out:
        out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench CA",
       "-keyout", f("ca.key"), "-out", f("ca.pem"))
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", f("server.key"),
       "-out", f("server.csr"))
    sh("openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
       "-CAcreateserial", "-days", "2", "-extfile", f("ext"), "-out", f("server.pem"))
    return f("ca.pem"), f("server.pem"), f("server.key")


def processor_groups(*sizes):
    """Disjoint sets of this process's processors, of the sizes given, one
    for each helper: where the scheduler happens to put a helper (next to
    another one or not) then no longer moves the figures from run to run.
    None for every helper when there are too few processors to go round."""
    available = sorted(os.sched_getaffinity(0))
    if sum(sizes) > len(available):
        return [None] * len(sizes)
    groups = []
    for size in sizes:
        groups.append(set(available[:size]))
        available = available[size:]
    return groups


def on_processors(cpus):
    """For Popen's preexec_fn: the child runs on `cpus` (None: anywhere)."""
    return None if cpus is None else lambda: os.sched_setaffinity(0, cpus)


def start_listening(args, env=None, stdin=None, cpus=None):
    """Starts `args` on `cpus` and waits for its "listening on <port>":
    (process, port)."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=stdin, env=env, text=True,
                            preexec_fn=on_processors(cpus))
    line = proc.stdout.readline()
    m = re.match(r"listening on (\d+)", line)
    if not m:
        proc.kill()
        proc.wait()
        raise SystemExit(f"{args[0]} did not start: {line!r}")
    return proc, int(m.group(1))


def end_processes(procs):
    """Ends the helpers in `procs`, the last started first: standard input
    closed, then SIGTERM, then SIGKILL after 10 s."""
    for p in reversed(procs):
        if p.stdin:
            p.stdin.close()
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
