#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the Windows zip: the given files in one top folder, each with the build's date,
in the given order, with no file-system extras (access and change times, owners), so that
the archive's bytes depend on the files' names and contents alone.

Usage: zip.py OUTPUT EPOCH TOP-FOLDER FILE...
"""

import os
import sys
import time
import zipfile


def main(output, epoch, top, *files):
    # A zip's dates are local DOS dates from 1980 on; the build's date is written as UTC.
    when = max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))
    partial = output + ".new"
    with zipfile.ZipFile(partial, "w") as archive:
        for path in files:
            entry = zipfile.ZipInfo(f"{top}/{os.path.basename(path)}", date_time=when)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 0  # made on "MS-DOS": no Unix modes, which Windows ignores
            with open(path, "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)
    os.replace(partial, output)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(*sys.argv[1:])
