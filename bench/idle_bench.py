"""An idle running copy: its processor time over 10 s with no page
connected (target: under 10 ms) and its resident memory (target: under
30 MiB). Runs build/tunelink --dummy on its own Xvfb display, once with an
XEmbed tray (trayer) and once on a StatusNotifierItem desktop (a session
bus with a watcher and an SNI host); `idle_bench.py xembed` or
`idle_bench.py sni` runs one of them."""

import glob
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ["TUNELINK_SOURCE_DIR"], "tests/e2e/shell"))
from harness import Desktop, post  # noqa: E402
from test_sni import SniDesktop  # noqa: E402

WINDOW_S = 10.0


def cpu_ns(pid):
    """Time on the processor of every thread of `pid`, in nanoseconds."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return total


def memory_kib(pid):
    """Resident, proportional (shared pages split among their users) and
    private memory of `pid`, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0), fields.get("Pss", 0), private


class XembedWorld:
    def __init__(self):
        self.desktop = Desktop()

    def start(self):
        program = self.desktop.start("--dummy")
        program.wait_line("Running webapp")
        self.desktop.tray_icon()
        return program

    def close(self):
        self.desktop.close()


class SniWorld:
    def __init__(self):
        self.sni = SniDesktop()
        self.desktop = self.sni.desktop

    def start(self):
        program = self.sni.start("--dummy")
        program.wait_line("Running webapp")
        self.sni.wait_item()
        return program

    def close(self):
        self.sni.close()


def measure(mode, world_type):
    world = world_type()
    try:
        program = world.start()
        world.desktop.wait_urls(1)
        time.sleep(1.0)  # let the start-up's last work finish

        threads = len(os.listdir(f"/proc/{program.pid}/task"))
        before = cpu_ns(program.pid)
        time.sleep(WINDOW_S)
        used_ms = (cpu_ns(program.pid) - before) / 1e6
        rss, pss, private = (kib / 1024 for kib in memory_kib(program.pid))

        print(f"[{mode}]")
        print(f"idle_cpu_ms_per_10s {used_ms:.3f}  (target < 10)  {'ok' if used_ms < 10 else 'OVER'}")
        print(f"resident_mib        {rss:.1f}  (target < 30)  {'ok' if rss < 30 else 'OVER'}")
        print(f"proportional_mib    {pss:.1f}")
        print(f"private_mib         {private:.1f}")
        print(f"threads             {threads}")
        post(3002, "/exit")
        program.wait(30)
        return rss
    finally:
        world.close()


def main():
    worlds = {"xembed": XembedWorld, "sni": SniWorld}
    modes = sys.argv[1:] or list(worlds)
    resident = {mode: measure(mode, worlds[mode]) for mode in modes}
    if len(resident) == 2:
        more = resident["sni"] - resident["xembed"]
        print(f"sni_minus_xembed_resident_mib {more:+.1f}  (target <= 0)  {'ok' if more <= 0 else 'OVER'}")


if __name__ == "__main__":
    main()
