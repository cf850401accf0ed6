"""What a burst of large proxied requests leaves behind: 1,000 GETs of a
2 MB answer in flight at once through the program's proxy (2 workers),
against the stand-in spot service over TLS, half of them dropped by the
browser after the first bytes. The program's resident memory and open
descriptors are read before the burst, when it ends, and every 10 s after
(target: memory back within 16 MiB of its level before, 30 s after the
burst ends).

PROXY_BURST_REQUESTS and PROXY_BURST_BYTES change the burst's size.
"""

import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import tempfile
import time

from bench_support import certificates, end_processes, start_listening

BUILD = os.environ["TUNELINK_BUILD_DIR"]
SOURCE = os.environ["TUNELINK_SOURCE_DIR"]
TOOLS = os.path.join(BUILD, "bench-tools")
REQUESTS = int(os.environ.get("PROXY_BURST_REQUESTS", "1000"))
BYTES = int(os.environ.get("PROXY_BURST_BYTES", str(2 * 1000 * 1000)))
WORKERS = 2


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fetch_all(port, count, path, drop_every=0):
    """`count` GETs of `path` at once; every `drop_every`-th connection is
    closed after its first bytes. The bytes read in all."""
    selector = selectors.DefaultSelector()
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, i)
    total = 0
    while selector.get_map():
        for key, _ in selector.select(timeout=60):
            s, i = key.fileobj, key.data
            try:
                data = s.recv(1 << 16)
            except (BlockingIOError, InterruptedError):
                continue
            except ConnectionError:
                data = b""
            total += len(data)
            if not data or (drop_every and i % drop_every == 0):
                selector.unregister(s)
                s.close()
    return total


def main():
    # The burst needs two descriptors per request in the program.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="tl-proxy-burst-")
    procs = []
    try:
        ca, cert, key = certificates(work)
        service, service_port = start_listening(
            [os.path.join(BUILD, "spotservice"), "--port", "0", "--cert", cert, "--key", key, "--root",
             os.path.join(SOURCE, "ui/dist"), "--threads", "4"])
        procs.append(service)
        env = dict(os.environ, SSL_CERT_FILE=ca, TUNELINK_WORKER_THREADS=str(WORKERS))
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        proxy, proxy_port = start_listening([os.path.join(TOOLS, "proxy_bench_server"), f"localhost:{service_port}"],
                                            env=env, stdin=subprocess.PIPE)
        procs.append(proxy)

        # A few ordinary requests first, so that the level before counts what
        # any used copy holds.
        fetch_all(proxy_port, 8, "/status/200")
        time.sleep(1)
        rss_before, fds_before = rss_mib(proxy.pid), descriptors(proxy.pid)
        started = time.monotonic()
        got = fetch_all(proxy_port, REQUESTS, f"/big?bytes={BYTES}&length=1", drop_every=2)
        took = time.monotonic() - started
        print(f"proxy burst: {REQUESTS} GETs of {BYTES} bytes at once, every second one dropped after its "
              f"first bytes, {WORKERS} workers; {got / (1 << 20):.0f} MiB read in {took:.1f} s")
        print(f"  before         {rss_before:7.1f} MiB resident, {fds_before:5d} descriptors")
        for after in (0, 10, 20, 30):
            if after:
                time.sleep(10)
            rss, fds = rss_mib(proxy.pid), descriptors(proxy.pid)
            print(f"  {after:2d} s after    {rss:7.1f} MiB resident ({rss - rss_before:+7.1f}), "
                  f"{fds:5d} descriptors ({fds - fds_before:+d})")
        growth = rss_mib(proxy.pid) - rss_before
        print(f"  memory 30 s after the burst: {growth:+.1f} MiB (target < 16) {'OK' if growth < 16 else 'ABOVE'}")
    finally:
        end_processes(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
