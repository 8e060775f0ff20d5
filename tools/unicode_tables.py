#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes src/common/unicode_tables.cpp: the three Unicode tables the program needs.

- general categories, as runs of code points that share one (UnicodeData.txt);
- simple case folding, statuses C and S, as runs of code points that map by one offset,
  every code point or every second one (CaseFolding.txt);
- White_Space, as ranges (PropList.txt).

Usage: /usr/bin/python3 tools/unicode_tables.py [UNICODE_DIR] [OUTPUT]
       (defaults: /usr/share/unicode, from Debian's unicode-data, and
       src/common/unicode_tables.cpp)

Standard library only. The output is checked in; tests/unit/unicode_test.cpp compares it
with the same files for every code point.
"""

import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF

# The order of GeneralCategory in src/common/unicode.hpp.
CATEGORIES = [
    "Lu", "Ll", "Lt", "Lm", "Lo",
    "Mn", "Mc", "Me",
    "Nd", "Nl", "No",
    "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po",
    "Sm", "Sc", "Sk", "So",
    "Zs", "Zl", "Zp",
    "Cc", "Cf", "Cs", "Co", "Cn",
]
CATEGORY_BITS = 5

COMMAND = "/usr/bin/python3 tools/unicode_tables.py /usr/share/unicode src/common/unicode_tables.cpp"


def data_lines(path):
    """The fields of each line that is not a comment, split at ';' and stripped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def unicode_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    found = re.match(r"# CaseFolding-(\d+\.\d+\.\d+)\.txt", first)
    if not found:
        sys.exit(f"{path}: no version on the first line")
    return found.group(1)


def general_categories(path):
    """The category of every code point; unlisted ones are Cn (unassigned)."""
    category = bytearray([CATEGORIES.index("Cn")]) * (MAX_CODE_POINT + 1)
    first_of_range = None
    for fields in data_lines(path):
        cp, name, gc = int(fields[0], 16), fields[1], CATEGORIES.index(fields[2])
        if name.endswith(", First>"):
            first_of_range = cp
            continue
        start = cp
        if name.endswith(", Last>"):
            start, first_of_range = first_of_range, None
        for c in range(start, cp + 1):
            category[c] = gc
    return category


def category_runs(category):
    runs = []
    for cp in range(MAX_CODE_POINT + 1):
        if cp == 0 or category[cp] != category[cp - 1]:
            runs.append((cp, category[cp]))
    return runs


def simple_folding(path):
    folds = {}
    for fields in data_lines(path):
        if fields[1] in ("C", "S"):
            folds[int(fields[0], 16)] = int(fields[2], 16)
    return folds


def fold_runs(folds):
    """(first, count, stride, delta): first + k*stride maps to itself + delta, k < count.

    A run with stride 2 never steps over a code point that folds, so that runs never
    interleave and the one starting at or before a code point is the only candidate."""
    runs = []
    pending = sorted(folds)
    i = 0
    while i < len(pending):
        first = pending[i]
        delta = folds[first] - first
        stride, count = 1, 1
        if i + 1 < len(pending) and folds[pending[i + 1]] - pending[i + 1] == delta:
            step = pending[i + 1] - first
            if step in (1, 2):
                stride = step
        while i + count < len(pending):
            nxt = pending[i + count]
            expected = first + count * stride
            if nxt != expected or folds[nxt] - nxt != delta:
                break
            if stride == 2 and (expected - 1) in folds:
                break
            count += 1
        if count == 1:
            stride = 1
        runs.append((first, count, stride, delta))
        i += count
    return runs


def white_space(path):
    ranges = []
    for fields in data_lines(path):
        if fields[1] != "White_Space":
            continue
        first, _, last = fields[0].partition("..")
        ranges.append((int(first, 16), int(last or first, 16)))
    ranges.sort()
    return ranges


def check(category, runs, folds, frun):
    """The tables, read the way unicode.cpp reads them, give back every value."""
    starts = [start for start, _ in runs]
    import bisect

    for cp in range(MAX_CODE_POINT + 1):
        at = bisect.bisect_right(starts, cp) - 1
        if runs[at][1] != category[cp]:
            sys.exit(f"category runs disagree at U+{cp:04X}")
    firsts = [r[0] for r in frun]
    for cp in range(MAX_CODE_POINT + 1):
        at = bisect.bisect_right(firsts, cp) - 1
        got = cp
        if at >= 0:
            first, count, stride, delta = frun[at]
            offset = cp - first
            if offset % stride == 0 and offset // stride < count:
                got = cp + delta
        if got != folds.get(cp, cp):
            sys.exit(f"fold runs disagree at U+{cp:04X}")


def rows(items, per_line):
    lines = []
    for at in range(0, len(items), per_line):
        lines.append("    " + " ".join(items[at:at + per_line]))
    return "\n".join(lines)


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    output = sys.argv[2] if len(sys.argv) > 2 else "src/common/unicode_tables.cpp"
    version = unicode_version(os.path.join(source, "CaseFolding.txt"))
    category = general_categories(os.path.join(source, "UnicodeData.txt"))
    runs = category_runs(category)
    folds = simple_folding(os.path.join(source, "CaseFolding.txt"))
    frun = fold_runs(folds)
    spaces = white_space(os.path.join(source, "PropList.txt"))
    check(category, runs, folds, frun)
    if max(abs(r[3]) for r in frun) >= 1 << 31 or max(r[1] for r in frun) >= 1 << 16:
        sys.exit("a fold run does not fit its row")

    packed = [f"0x{(start << CATEGORY_BITS) | gc:08x}," for start, gc in runs]
    fold_rows = [f"{{0x{f:05x}, {d}, {c}, {s}}}," for f, c, s, d in frun]
    space_rows = [f"{{0x{a:04x}, 0x{b:04x}}}," for a, b in spaces]
    text = f"""// SPDX-License-Identifier: Apache-2.0
// Generated from Unicode {version} (Debian's unicode-data) by
//   {COMMAND}
// Do not edit: change the generator and run it again.

#include "common/unicode_tables.hpp"

namespace nimbrel::unicode::tables {{

// {len(runs)} runs: (first code point << {CATEGORY_BITS}) | GeneralCategory, in order.
const uint32_t categoryRuns[] = {{
{rows(packed, 6)}
}};
const size_t categoryRunCount = sizeof categoryRuns / sizeof categoryRuns[0];

// {len(folds)} code points that fold (statuses C and S), in {len(frun)} runs.
const FoldRun foldRuns[] = {{
{rows(fold_rows, 4)}
}};
const size_t foldRunCount = sizeof foldRuns / sizeof foldRuns[0];

const SpaceRange whiteSpace[] = {{
{rows(space_rows, 4)}
}};
const size_t whiteSpaceCount = sizeof whiteSpace / sizeof whiteSpace[0];

const char version[] = "{version}";

}} // namespace nimbrel::unicode::tables
"""
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"{output}: Unicode {version}, {len(runs)} category runs, "
          f"{len(folds)} folds in {len(frun)} runs, {len(spaces)} white space ranges")


if __name__ == "__main__":
    main()
