"""Relay messages per second, side by side in one run, against the stand-in
spot service over TLS: a client submits spots on "/submit_spot" and a
listener receives them on "/spots_ws". Direct, both talk to the stand-in;
"to the service", the spots are submitted through the local server's relay;
"from the service", the listener receives them through it. The same client
sends the same spots every time, once of about 100 bytes each and once
padded to 16 KiB. Five rounds (RELAY_BENCH_ROUNDS), the runs taking turns;
the medians and the ratios to the direct rate are printed (target: at least
0.95). The stand-in, the local server and the client each
run on processors of their own when there are enough.

The local server (proxy_bench_server) is given TUNELINK_WORKER_THREADS
workers: the value in the environment, one per processor when it is unset.
RELAY_BENCH_MESSAGES sets the spots per run (50,000), RELAY_BENCH_LARGE_MESSAGES
those of 16 KiB (10,000).
RELAY_BENCH_SERVICE_THREADS sets the stand-in's threads: one by default, where
it is fastest and steadiest (its threads share strands, and the hand-offs
between them cost more than they bring).
"""

import os
import shutil
import statistics
import subprocess
import tempfile

from bench_support import certificates, end_processes, on_processors, processor_groups, start_listening

BUILD = os.environ["TUNELINK_BUILD_DIR"]
SOURCE = os.environ["TUNELINK_SOURCE_DIR"]
TOOLS = os.path.join(BUILD, "bench-tools")
MESSAGES = os.environ.get("RELAY_BENCH_MESSAGES", "50000")
LARGE_MESSAGES = os.environ.get("RELAY_BENCH_LARGE_MESSAGES", "10000")
# (name, spots per run, bytes per spot; 0: unpadded)
SIZES = (("100 B", MESSAGES, 0), ("16 KiB", LARGE_MESSAGES, 16 * 1024))
TARGET = 0.95
ROUNDS = int(os.environ.get("RELAY_BENCH_ROUNDS", "5"))
SERVICE_THREADS = os.environ.get("RELAY_BENCH_SERVICE_THREADS", "1")


def main():
    work = tempfile.mkdtemp(prefix="tl-relay-bench-")
    procs = []
    try:
        ca, cert, key = certificates(work)
        workers = os.environ.get("TUNELINK_WORKER_THREADS") or str(os.cpu_count())
        # The client has a sending thread and a receiving one.
        service_cpus, local_cpus, client_cpus = processor_groups(int(SERVICE_THREADS), int(workers), 2)
        service, service_port = start_listening(
            [os.path.join(BUILD, "spotservice"), "--port", "0", "--cert", cert, "--key", key, "--root",
             os.path.join(SOURCE, "ui/dist"), "--threads", SERVICE_THREADS],
            cpus=service_cpus)
        procs.append(service)
        env = dict(os.environ, SSL_CERT_FILE=ca, TUNELINK_WORKER_THREADS=workers)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        local, local_port = start_listening(
            [os.path.join(TOOLS, "proxy_bench_server"), f"localhost:{service_port}"], env=env,
            stdin=subprocess.PIPE, cpus=local_cpus)
        procs.append(local)

        def measure(mode, messages, size):
            out = subprocess.run([os.path.join(TOOLS, "relay_bench_client"), mode, str(local_port),
                                  str(service_port), ca, messages, str(size)], capture_output=True, text=True,
                                 timeout=300, preexec_fn=on_processors(client_cpus))
            if out.returncode != 0:
                raise SystemExit(f"relay_bench_client {mode} failed: {out.stderr.strip()}")
            return float(out.stdout.strip())

        modes = ("direct", "to-service", "from-service")
        for name, messages, size in SIZES:
            rates = {mode: [] for mode in modes}
            for round in range(ROUNDS):
                turn = round % len(modes)
                for mode in modes[turn:] + modes[:turn]:
                    rates[mode].append(measure(mode, messages, size))
            medians = {mode: statistics.median(rates[mode]) for mode in modes}
            print(f"relay {name}, {messages} spots a run, {workers} workers; "
                  f"direct {' '.join(f'{r:.0f}' for r in rates['direct'])} msg/s, median {medians['direct']:.0f}")
            for mode in modes[1:]:
                ratio = medians[mode] / medians["direct"]
                print(f"relay {name} {mode.replace('-', ' ')}: {' '.join(f'{r:.0f}' for r in rates[mode])} msg/s, "
                      f"median {medians[mode]:.0f}, ratio {ratio:.2f} (target >= {TARGET:.2f}) "
                      f"{'OK' if ratio >= TARGET else 'BELOW'}")
    finally:
        end_processes(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
