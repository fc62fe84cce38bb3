#!/usr/bin/env python3
"""Lists the C++ functions longer than a limit, longest first.

A function's length is counted in lines from the start of its declaration to its closing brace,
lambdas and local classes included. Comments, string and character literals (raw strings too)
are blanked before the braces are matched, so braces inside them do not count.

  scripts/function_lengths.py [--limit N] [paths...]   (default: 100 lines; apps and libs,
                                                        tests and third-party code left out)
"""

import argparse
import os
import re
import sys

SOURCE_ENDINGS = (".cpp", ".cc", ".hpp", ".h")


def blank_literals(text):
    """The text with comments and literals replaced by spaces, newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                         or text[i - 1] in "uU8L"):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and text[i - 1].isdigit():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


SCOPE = re.compile(r"\b(namespace|class|struct|union|enum)\b")


def functions(text):
    """(name, first line, last line) of every function defined at namespace or class level."""
    code = blank_literals(text)
    stack = []  # "scope", "function" or "block"
    head_start = 0  # where the text before the next brace begins
    found = []
    for i, c in enumerate(code):
        if c == ";":
            if not stack or stack[-1][0] == "scope":
                head_start = i + 1
        elif c == "{":
            head = code[head_start:i]
            outer = not stack or stack[-1][0] == "scope"
            if not outer:
                stack.append(("block", 0, ""))
            elif ")" in head and not re.search(r"=\s*$", head) and not SCOPE.match(head.strip()):
                first = head_start + (len(head) - len(head.lstrip()))
                name = re.findall(r"([~\w:]+(?:<[^()]*>)?)\s*\(", head)
                stack.append(("function", first, name[0] if name else "?"))
            elif SCOPE.search(head) or not head.strip() or head.strip().startswith("extern"):
                stack.append(("scope", 0, ""))
            else:
                stack.append(("block", 0, ""))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, first, name = stack.pop()
                if kind == "function":
                    found.append((name, code.count("\n", 0, first) + 1, code.count("\n", 0, i) + 1))
            if not stack or stack[-1][0] == "scope":
                head_start = i + 1
    return found


def sources(paths):
    for root in paths:
        if os.path.isfile(root):
            yield root
            continue
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in ("tests", "third_party", "build") and not d.startswith(".")]
            for f in sorted(files):
                if f.endswith(SOURCE_ENDINGS):
                    yield os.path.join(folder, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=100)
    parser.add_argument("paths", nargs="*", default=["apps", "libs"])
    args = parser.parse_args()
    long_ones = []
    for path in sources(args.paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, first, last in functions(text):
            if last - first + 1 > args.limit:
                long_ones.append((last - first + 1, path, first, name))
    for length, path, first, name in sorted(long_ones, reverse=True):
        print(f"{length:5d}  {path}:{first}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
