#!/usr/bin/env python3
"""Keeps the hand-written error maps of the product code from growing again.

  scripts/check_error_maps.py [repository root]   (exit status 1 when there are more than the limit)

An error is passed up in one line, `VEL_TRY(x)`, `VEL_TRY(x, support::as_text)` or
`VEL_ASSIGN_OR_RETURN(...)` (libs/support/include/velmorrith/support/try.hpp). A hand-written map,
`return std::unexpected(x.error())` (or with braces, with its type, `std::unexpected<E>(...)`, as
`{std::unexpect, x.error()}`, with the error moved out, `std::move(x).error()` or
`std::move(x.error())`, or of a member path such as `spec_.width.error()`) or the same of its text
(`.message()`, `.text()`, `.to_string()`, `.display()`, `.what()`, `.message`, `.text`), stays only
where the typed error is used before it is passed up: a branch on its kind, a clean-up or a log
line first. The statement is read whole, from its `return` to its `;`, whatever its lines and
spaces. Those are counted under apps/ and libs/ (tests and test helpers aside), and the count may
not rise above LIMIT. Lower LIMIT when you write one of them in one word; a new one that must stay
raises it, with a word in the commit on why.
"""

import os
import re
import sys

LIMIT = 25

# Read on a statement with its spaces taken out. The error: maybe moved out (`std::move(x).error()`,
# `std::move(x.error())`), a name or a member path (`spec_.width`, `p->r`), `.error()`, maybe its
# text in any spelling. The map: `std::unexpected` with or without its type, in parentheses or
# braces, or `std::unexpect` as the first of a braced or typed `std::expected`'s arguments.
_PATH = r"[A-Za-z_][A-Za-z0-9_]*((\.|->)[A-Za-z_][A-Za-z0-9_]*)*"
_TEXT = r"(\.(message|text|to_string|display|what)(\(\))?)?"
_ERROR = (r"(std::move\(" + _PATH + r"\)(\.|->)error\(\)" + _TEXT +
          r"|std::move\(" + _PATH + r"(\.|->)error\(\)" + _TEXT + r"\)"
          r"|" + _PATH + r"(\.|->)error\(\)" + _TEXT + r")")
MAP = re.compile(r"return(std::unexpected(<.*>)?[({]|(std::expected<.*>)?[({]std::unexpect,)" + _ERROR + r"[)}];$")

# Where a statement that returns may begin.
RETURN = re.compile(r"\breturn\b")

SKIPPED_FOLDERS = {"tests", "testing"}


def statements(text):
    """Each `return` statement of a source text, as (line, text with its spaces taken out, text
    with its runs of spaces made one). Read up to the statement's own `;`, across lines."""
    for match in RETURN.finditer(text):
        end = text.find(";", match.start())
        if end < 0:
            break
        whole = text[match.start():end + 1]
        yield text.count("\n", 0, match.start()) + 1, re.sub(r"\s+", "", whole), " ".join(whole.split())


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
                    text = f.read()
                for number, bare, shown in statements(text):
                    if MAP.match(bare):
                        found.append(f"{os.path.relpath(path, top)}:{number}: {shown}")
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
