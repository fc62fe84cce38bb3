#!/usr/bin/env python3
"""Holds apps/desktop/src and libs/core-algo/src to their floors: a folder includes only its own
files and the folders on floors below it, so no include runs back up and no two folders lean on
each other.

  scripts/check_floors.py [repository root]   (exit status 1 and one line per offending include)

apps/desktop/src, from the top floor down: app (start-up, the command table), windows, account,
live and practice, retrieval, models and kept, base (what every area stands on), wire (the front
end's records).

libs/core-algo/src, from the top floor down: quiz (practice), policy/answer (the instant answer),
policy/turn (what a turn is), repair (misheard words), chunking, and at the bottom extract (the
text tools and the word vocabulary every floor above shares), keyterm and rank. A library's
public headers (include/velmorrith/core-algo/<folder>/) belong to the folder they are named for.

Folders on one floor do not include each other. A new folder has to be given its floor here.

Every form of include is read: "folder/file.hpp", "../folder/file.hpp", "file.hpp" beside the file,
and <folder/file.hpp>. Each is resolved as the compiler resolves it (a quoted name first beside the
including file, then from each include root in turn), and the folder that the file lies in is the
folder included. A name that resolves to no file is taken from the root whose prefix it starts
with, else from the first root.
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

CORE_ALGO_FLOORS = {
    "quiz": 6,
    "policy/answer": 5,
    "policy/turn": 4,
    "repair": 3,
    "chunking": 2,
    "extract": 1,
    "keyterm": 1,
    "rank": 1,
}

# Each tree: its name as printed, its include roots (a folder and the prefix an include names
# its files with; the first root holds the sources), and its floors.
TREES = [
    ("apps/desktop/src", [(os.path.join("apps", "desktop", "src"), "")], FLOORS),
    ("libs/core-algo/src", [(os.path.join("libs", "core-algo", "src"), ""),
                            (os.path.join("libs", "core-algo", "include"), "velmorrith/core-algo/")],
     CORE_ALGO_FLOORS),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def folder_of(relative, floors):
    """The folder of the table that a path relative to a root lies in: the longest name of the
    table that is a leading part of it; None when it lies in none."""
    parts = relative.split(os.sep)[:-1]
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in floors:
            return name
    return None


def relative_to_roots(path, roots):
    """The path as an include would name it from the first root that holds it (a root's prefix
    taken off), or None when no root holds it."""
    path = os.path.normpath(path)
    for root, prefix in roots:
        relative = os.path.relpath(path, root)
        if relative.startswith(os.pardir):
            continue
        if prefix:
            prefix_path = os.path.normpath(prefix)
            if not (relative + os.sep).startswith(prefix_path + os.sep):
                continue
            relative = os.path.relpath(relative, prefix_path)
        return relative
    return None


def included_folder(src, including, line, floors=FLOORS, roots=None):
    """The folder of the table that an include line names, or None (not an include, or a file
    outside the roots such as another library's or a system header). With no roots given, src
    is the one root."""
    roots = roots if roots is not None else [(src, "")]
    m = INCLUDE.match(line)
    if not m:
        return None
    quoted, name = m.group(1) is not None, m.group(1) or m.group(2)
    candidates = ([os.path.join(os.path.dirname(including), name)] if quoted else []) + \
        [os.path.join(root, name) for root, _ in roots]
    # A name no file answers to is taken from the root whose prefix it starts with, else the first.
    fallback = next((os.path.join(root, name) for root, prefix in roots if prefix and name.startswith(prefix)),
                    os.path.join(roots[0][0], name))
    resolved = next((c for c in candidates if os.path.isfile(c)), fallback)
    relative = relative_to_roots(resolved, roots)
    if relative is None or os.sep not in relative:
        return None
    return folder_of(relative, floors)


def offences(src, floors=FLOORS, roots=None):
    """Every include of the tree that does not run down a floor, and every folder without one.
    With no roots given, src is the one root."""
    roots = roots if roots is not None else [(src, "")]
    found = []
    for root, prefix in roots:
        base = os.path.join(root, os.path.normpath(prefix)) if prefix else root
        if not os.path.isdir(base):
            continue
        for here, dirs, files in os.walk(base):
            dirs.sort()
            relative_here = os.path.relpath(here, base)
            if relative_here == os.curdir:
                continue
            folder = folder_of(os.path.join(relative_here, "x"), floors)
            if folder is None:
                # A folder above floors of its own (policy/ over policy/turn/) may hold no code;
                # any other folder without a floor is named once, and not read.
                above = relative_here.replace(os.sep, "/") + "/"
                if not any(name.startswith(above) for name in floors) or \
                        any(name.endswith((".cpp", ".hpp")) for name in files):
                    found.append(f"{here}: a folder with no floor; give it one in scripts/check_floors.py")
                    dirs.clear()
                continue
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                file = os.path.join(here, name)
                with open(file, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        target = included_folder(src, file, line, floors, roots)
                        if target not in floors or target == folder:
                            continue
                        if floors[target] >= floors[folder]:
                            found.append(f"{file}:{number}: {folder}/ (floor {floors[folder]}) includes "
                                         f"{target}/ (floor {floors[target]}): {line.strip()}")
    return found


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    status = 0
    for name, roots, floors in TREES:
        roots = [(os.path.join(top, root), prefix) for root, prefix in roots]
        found = offences(roots[0][0], floors, roots)
        for line in found:
            print(line)
        if found:
            print(f"{len(found)} include(s) break the floors of {name}")
            status = 1
        else:
            print(f"{name}: every include runs down a floor")
    return status


if __name__ == "__main__":
    sys.exit(main())
