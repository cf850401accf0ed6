"""No process that an end-to-end test started may outlive it; they all carry
the test's tag (TUNELINK_E2E_TAG: the build folder, the test, and below it
each desktop's own part).

  no_survivors.py               the end of the run: fails, naming them, when a
                                process of this build's tests is still alive
                                (and ends it)
  no_survivors.py --after-test  the end of one test: ends what still carries
                                its tag, naming it on standard error
"""

import os
import sys

from harness import BUILD_DIR, TAG_VARIABLE, end_processes, tagged_processes


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return pids


if __name__ == "__main__":
    after_test = sys.argv[1:] == ["--after-test"]
    prefix = os.environ.get(TAG_VARIABLE, "") if after_test else os.path.realpath(BUILD_DIR) + ":"
    if not prefix:
        sys.exit(0)
    mine = ancestors()
    found = [(pid, command) for pid, command in tagged_processes(prefix) if pid not in mine]
    left = end_processes(found)
    for pid, command in found:
        print(f"{'ended after its test' if after_test else 'survived its test'}: pid {pid}: {command}",
              file=sys.stderr)
    if left:
        print(f"could not end: {left}", file=sys.stderr)
    if found and not after_test or left:
        sys.exit(1)
    if not after_test:
        print("no process of this build's end-to-end tests is left")
