#!/usr/bin/env python3
"""Prints the user's guide of README.md as plain text for one platform's README.txt.

    python3 scripts/readme_txt.py README.md windows|linux

The guide is every "## " section of README.md whose heading is followed by the marker line
<!-- in README.txt --> (both archives), <!-- in README.txt: windows --> or
<!-- in README.txt: linux -->; any section that carries a marker is taken, in README order.
Markdown becomes plain text: headings underlined, paragraphs and list items reflowed to 100
columns, indented code kept, tables of key, default and meaning written as one entry per key,
and code spans, emphasis and links reduced to their text.
"""

import re
import sys
import textwrap

WIDTH = 100
MARKER = re.compile(r"^<!-- in README\.txt(?::\s*(windows|linux))? -->\s*$")


def sections(lines, platform):
    """The (heading, body lines) of the marked sections for `platform`."""
    found = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## ") and i + 1 < len(lines):
            marker = MARKER.match(lines[i + 1])
            j = i + 1
            while j < len(lines) and not lines[j].startswith("## ") and not lines[j].startswith("# "):
                j += 1
            if marker and marker.group(1) in (None, platform):
                found.append((line[3:].strip(), lines[i + 2 : j]))
            i = j
            continue
        i += 1
    return found


def inline(text):
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r"\1 (\2)", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    text = re.sub(r"`([^`]*)`", r"\1", text)
    return text


def wrap(text, first, rest):
    return textwrap.fill(inline(text), WIDTH, initial_indent=first, subsequent_indent=rest,
                         break_long_words=False, break_on_hyphens=False)


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def table(rows):
    header = [c.lower() for c in cells(rows[0])]
    out = []
    for row in rows[2:]:
        values = cells(row)
        if len(values) >= 3 and header[:2] == ["key", "default"]:
            out.append(wrap(values[0], "  ", "  "))
            out.append(wrap(f"Default: {values[1]}. {' '.join(values[2:])}", "      ", "      "))
        else:
            out.append(wrap(" - ".join(values), "  ", "      "))
    return out


def body(lines):
    out = []
    paragraph = []  # (first indent, rest indent, text)

    def flush():
        if paragraph:
            first, rest, text = paragraph[0]
            out.append(wrap(text, first, rest))
            paragraph.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            flush()
            if out and out[-1] != "":
                out.append("")
            i += 1
            continue
        if line.startswith("<!--"):
            i += 1
            continue
        if line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            out.extend(table(rows))
            continue
        if line.startswith("    ") and not paragraph:
            out.append(line.rstrip())
            i += 1
            continue
        item = re.match(r"^(\s*)([-*]|\d+\.) (.*)$", line)
        if item:
            flush()
            indent = len(item.group(1))
            marker = item.group(2)
            first = "  " + " " * indent + marker + " "
            paragraph.append((first, " " * len(first), item.group(3)))
            i += 1
            continue
        if paragraph:
            first, rest, text = paragraph[0]
            paragraph[0] = (first, rest, text + " " + line.strip())
        else:
            paragraph.append(("", "", line.strip()))
        i += 1
    flush()
    while out and out[-1] == "":
        out.pop()
    return out


def main():
    path, platform = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    parts = []
    for heading, lines_of in sections(lines, platform):
        text = inline(heading)
        parts.append("\n".join([text, "-" * len(text), ""] + body(lines_of)))
    print("\n\n".join(parts))


if __name__ == "__main__":
    main()
