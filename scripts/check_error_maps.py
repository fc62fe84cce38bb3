#!/usr/bin/env python3
"""Keeps the hand-written error maps of the product code from growing again.

  scripts/check_error_maps.py [repository root]   (exit status 1 when there are more than the limit)

An error is passed up in one line, `VEL_TRY(x)`, `VEL_TRY(x, support::as_text)` or
`VEL_ASSIGN_OR_RETURN(...)` (libs/support/include/velmorrith/support/try.hpp). A hand-written map,
`return std::unexpected(x.error())` (or with braces, or of a member path such as
`spec_.width.error()`) or the same of its text (`.message()`, `.text()`, `.to_string()`,
`.display()`, `.what()`, `.message`), stays only where the typed error is used before it is passed up: a
branch on its kind, a clean-up or a log line first. Those are counted under apps/ and libs/ (tests
and test helpers aside), and the count may not rise above LIMIT. Lower LIMIT when you write one
of them in one word; a new one that must stay raises it, with a word in the commit on why.
"""

import os
import re
import sys

LIMIT = 24

# `std::unexpected(` or `std::unexpected{`, maybe `std::move(`, a name or a member path
# (`spec_.width`, `p->r`), `.error()`, maybe its text in any spelling, and the closer.
MAP = re.compile(r"return std::unexpected(\(|\{)\s*(std::move\()?"
                 r"[A-Za-z_][A-Za-z0-9_]*((\.|->)[A-Za-z_][A-Za-z0-9_]*)*(\.|->)error\(\)\)?"
                 r"(\.(message|text|to_string|display|what)(\(\))?)?\s*(\)|\});")

SKIPPED_FOLDERS = {"tests", "testing"}


def maps(top):
    """Every hand-written map under apps/ and libs/, as "path:line: text"."""
    found = []
    for part in ("apps", "libs"):
        for here, dirs, files in os.walk(os.path.join(top, part)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS)
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(here, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if MAP.search(line):
                            found.append(f"{os.path.relpath(path, top)}:{number}: {line.strip()}")
    return found


def main_for(top):
    found = maps(top)
    if len(found) > LIMIT:
        for line in found:
            print(line)
        print(f"{len(found)} hand-written error maps, more than the {LIMIT} allowed: pass the new ones up with "
              f"VEL_TRY / VEL_ASSIGN_OR_RETURN (support::as_text for their text)")
        return 1
    print(f"apps/, libs/: {len(found)} hand-written error maps (at most {LIMIT})")
    return 0


def main():
    return main_for(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


if __name__ == "__main__":
    sys.exit(main())
