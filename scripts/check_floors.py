#!/usr/bin/env python3
"""Holds apps/desktop/src to its floors: an area folder includes only its own files and the
folders on floors below it, so no include runs back up and no two folders lean on each other.

  scripts/check_floors.py [repository root]   (exit status 1 and one line per offending include)

From the top floor down: app (start-up, the command table), windows, account, live and practice,
retrieval, models and kept, base (what every area stands on), wire (the front end's records).
Folders on one floor do not include each other. A new folder has to be given its floor here.
"""

import os
import re
import sys

FLOORS = {
    "app": 8,
    "windows": 7,
    "account": 6,
    "live": 5,
    "practice": 5,
    "retrieval": 4,
    "models": 3,
    "kept": 3,
    "base": 2,
    "wire": 1,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def offences(src):
    found = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in FLOORS:
            found.append(f"{path}: a folder with no floor; give it one in scripts/check_floors.py")
            continue
        for here, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                file = os.path.join(here, name)
                with open(file, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) not in FLOORS or m.group(1) == folder:
                            continue
                        target = m.group(1)
                        if FLOORS[target] >= FLOORS[folder]:
                            found.append(f"{file}:{number}: {folder}/ (floor {FLOORS[folder]}) includes "
                                         f"{target}/ (floor {FLOORS[target]}): {line.strip()}")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    src = os.path.join(root, "apps", "desktop", "src")
    found = offences(src)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the floors of apps/desktop/src")
        return 1
    print("apps/desktop/src: every include runs down a floor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
