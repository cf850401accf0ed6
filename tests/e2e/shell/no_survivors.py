"""The end of an end-to-end run: no process that one of its tests started
(they all carry the build's tag) may still be alive. Ends those it finds and
fails, naming them."""

import os
import sys

from harness import BUILD_DIR, end_processes, tagged_processes

if __name__ == "__main__":
    found = tagged_processes(os.path.realpath(BUILD_DIR) + ":")
    if found:
        left = end_processes(found)
        for pid, command in found:
            print(f"survived its test: pid {pid}: {command}", file=sys.stderr)
        if left:
            print(f"could not end: {left}", file=sys.stderr)
        sys.exit(1)
    print("no process of this build's end-to-end tests is left")
