#!/usr/bin/env python3
"""Holds apps/desktop/src to its floors: an area folder includes only its own files and the
folders on floors below it, so no include runs back up and no two folders lean on each other.

  scripts/check_floors.py [repository root]   (exit status 1 and one line per offending include)

From the top floor down: app (start-up, the command table), windows, account, live and practice,
retrieval, models and kept, base (what every area stands on), wire (the front end's records).
Folders on one floor do not include each other. A new folder has to be given its floor here.

Every form of include is read: "folder/file.hpp", "../folder/file.hpp", "file.hpp" beside the file,
and <folder/file.hpp>. Each is resolved as the compiler resolves it (a quoted name first beside the
including file, then from apps/desktop/src, the one include root), and the folder under src that
the file lies in is the folder included. A name that resolves to no file is taken from the root.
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

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def included_folder(src, including, line):
    """The folder under src that an include line names, or None (not an include, or a file
    outside src such as a library or system header)."""
    m = INCLUDE.match(line)
    if not m:
        return None
    quoted, name = m.group(1) is not None, m.group(1) or m.group(2)
    candidates = ([os.path.join(os.path.dirname(including), name)] if quoted else []) + [os.path.join(src, name)]
    resolved = next((c for c in candidates if os.path.isfile(c)), candidates[-1])
    relative = os.path.relpath(os.path.normpath(resolved), src)
    if relative.startswith(os.pardir) or os.sep not in relative:
        return None
    return relative.split(os.sep, 1)[0]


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
                        target = included_folder(src, file, line)
                        if target not in FLOORS or target == folder:
                            continue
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
