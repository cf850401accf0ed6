"""Proxy figures, side by side in one run, against the stand-in spot service
over TLS:

- proxied GET throughput and latency (wrk) through the program's proxy and
  through a private nginx proxying the same upstream, with the same number
  of workers each (PROXY_BENCH_WORKERS, default 2: TUNELINK_WORKER_THREADS
  for the program, worker_processes for nginx), for a small, a 10 KiB and a
  1 MiB answer, both sides taking turns in each of PROXY_BENCH_ROUNDS rounds
  (default 3); the median round's figures and ratios are printed (targets:
  small and 10 KiB at least 0.8 of nginx's requests/s with a p99 at most 1.5
  of nginx's, 1 MiB at least 0.9), and the processor time each proxy spent
  per request (its processes' user and system time over the run; targets:
  small at most 1.3 of nginx's, 10 KiB at most 1.2);
- a 1 GiB proxied body and the program's memory growth while it streams
  (target: under 16 MiB).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import certificates, end_processes, on_processors, processor_groups, start_listening

BUILD = os.environ["TUNELINK_BUILD_DIR"]
SOURCE = os.environ["TUNELINK_SOURCE_DIR"]
TOOLS = os.path.join(BUILD, "bench-tools")
DURATION = os.environ.get("PROXY_BENCH_SECONDS", "5")
WORKERS = int(os.environ.get("PROXY_BENCH_WORKERS", "2"))
ROUNDS = int(os.environ.get("PROXY_BENCH_ROUNDS", "3"))
# (name, path, least requests/s ratio, most p99 ratio, most CPU per request ratio)
ANSWERS = (("small", "/status/200", 0.8, 1.5, 1.3), ("10 KiB", f"/big?bytes={10 * 1024}&length=1", 0.8, 1.5, 1.2),
           ("1 MiB", f"/big?bytes={1 << 20}&length=1", 0.9, None, None))


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SERVICE_THREADS = 4
# wrk's two threads, the stand-in, and the proxy being measured (the program
# or nginx, in turns), each on processors of their own when there are enough.
WRK_CPUS, SERVICE_CPUS, PROXY_CPUS = processor_groups(2, SERVICE_THREADS, WORKERS)


def cpu_seconds(pid):
    """User and system time of `pid` and its children still running (nginx's
    workers), in seconds."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except FileNotFoundError:
        pass
    total = 0
    for p in pids:
        with open(f"/proc/{p}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def wrk(url, pid):
    """wrk's figures for `url`, and the processor time `pid` spent per request
    meanwhile, in microseconds."""
    cpu_before = cpu_seconds(pid)
    out = subprocess.run(["wrk", "-t2", "-c32", f"-d{DURATION}s", "--latency", url], capture_output=True,
                         text=True, check=True, preexec_fn=on_processors(WRK_CPUS)).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {p: milliseconds(re.search(rf"\s{p}%\s+([\d.]+\w+)", out).group(1)) for p in ("50", "99")}
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    cpu_us = (cpu_seconds(pid) - cpu_before) * 1e6 / max(requests, 1)
    return rate, lat, (non2xx.group(1) if non2xx else "0"), (errors.group(1) if errors else "none"), cpu_us


def milliseconds(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]


def median(values):
    return sorted(values)[len(values) // 2]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def main():
    work = tempfile.mkdtemp(prefix="tl-proxy-bench-")
    procs = []
    try:
        ca, cert, key = certificates(work)
        service, service_port = start_listening(
            [os.path.join(BUILD, "spotservice"), "--port", "0", "--cert", cert, "--key", key, "--root",
             os.path.join(SOURCE, "ui/dist"), "--threads", str(SERVICE_THREADS)],
            cpus=SERVICE_CPUS)
        procs.append(service)
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        env["TUNELINK_WORKER_THREADS"] = str(WORKERS)
        proxy, proxy_port = start_listening([os.path.join(TOOLS, "proxy_bench_server"), f"localhost:{service_port}"],
                                            env=env, stdin=subprocess.PIPE, cpus=PROXY_CPUS)
        procs.append(proxy)

        nginx_port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes {WORKERS};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  upstream spots {{ server 127.0.0.1:{service_port}; keepalive 32; }}
  server {{
    listen 127.0.0.1:{nginx_port};
    location / {{
      proxy_pass https://spots;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host localhost:{service_port};
      proxy_ssl_server_name on;
      proxy_ssl_name localhost;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate {ca};
      proxy_ssl_session_reuse on;
      proxy_buffering off;
    }}
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=on_processors(PROXY_CPUS))
        procs.append(nginx)
        deadline = time.monotonic() + 10
        while subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{nginx_port}/status/200"]
                             ).returncode != 0:
            if time.monotonic() > deadline:
                raise SystemExit("nginx did not start")
            time.sleep(0.1)

        print(f"proxy GET, {WORKERS} worker(s) each, wrk -t2 -c32 -d{DURATION}s, median of {ROUNDS} rounds")
        for name, path, least_rate, most_p99, most_cpu in ANSWERS:
            rounds = []
            for _ in range(ROUNDS):
                ours = wrk(f"http://127.0.0.1:{proxy_port}{path}", proxy.pid)
                theirs = wrk(f"http://127.0.0.1:{nginx_port}{path}", nginx.pid)
                rounds.append((ours[0] / theirs[0], ours[1]["99"] / theirs[1]["99"], ours, theirs,
                               ours[4] / theirs[4]))
            rate_ratio = median([r[0] for r in rounds])
            p99_ratio = median([r[1] for r in rounds])
            cpu_ratio = median([r[4] for r in rounds])
            # The round whose requests/s ratio is the median one, for the figures.
            _, _, ours, theirs, _ = sorted(rounds, key=lambda r: r[0])[len(rounds) // 2]
            verdict = rate_ratio >= least_rate and (most_p99 is None or p99_ratio <= most_p99)
            cpu_verdict = most_cpu is None or cpu_ratio <= most_cpu
            p99_target = f", p99 <= {most_p99:.2f}x" if most_p99 is not None else ""
            print(f"  {name:6} tunelink {ours[0]:8.0f} req/s p50 {ours[1]['50']:.2f} ms p99 {ours[1]['99']:.2f} ms "
                  f"(non-2xx {ours[2]}, errors {ours[3]}) | nginx {theirs[0]:8.0f} req/s p50 {theirs[1]['50']:.2f} ms "
                  f"p99 {theirs[1]['99']:.2f} ms | ratio req/s {rate_ratio:.2f} p99 {p99_ratio:.2f} "
                  f"(all rounds: {' '.join(f'{r[0]:.2f}' for r in rounds)}; target req/s >= {least_rate:.2f}x"
                  f"{p99_target}) {'OK' if verdict else 'SHORT'}")
            cpu_target = f" (target <= {most_cpu:.2f}x) {'OK' if cpu_verdict else 'ABOVE'}" if most_cpu else ""
            print(f"  {name:6} CPU per request: tunelink {median([r[2][4] for r in rounds]):.1f} us, "
                  f"nginx {median([r[3][4] for r in rounds]):.1f} us, ratio {cpu_ratio:.2f} "
                  f"(all rounds: {' '.join(f'{r[4]:.2f}' for r in rounds)}){cpu_target}")

        # 1 GiB through the proxy, read as fast as curl takes it.
        before = rss_kib(proxy.pid)
        peak = before
        done = threading.Event()

        def sample():
            nonlocal peak
            while not done.is_set():
                peak = max(peak, rss_kib(proxy.pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        started = time.monotonic()
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{http_code}",
                              f"http://127.0.0.1:{proxy_port}/big?bytes={1 << 30}"], capture_output=True,
                             text=True, check=True).stdout.split()
        took = time.monotonic() - started
        done.set()
        sampler.join()
        growth_mib = (peak - before) / 1024
        print(f"proxy 1 GiB body: {int(out[0])} bytes, status {out[1]}, {int(out[0]) / took / (1 << 20):.0f} MiB/s, "
              f"memory growth {growth_mib:.1f} MiB (target < 16) {'OK' if growth_mib < 16 else 'ABOVE'}")
    finally:
        end_processes(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
