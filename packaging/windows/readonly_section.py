#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Marks a section of a PE program read-only: clears IMAGE_SCN_MEM_WRITE in its section
header, in place. GNU ld makes the resource section writable, and objcopy cannot change the
flags of a section in a linked program; nothing ever writes to the resources, so Windows
may map them read-only. The program's checksum, when it has one, is computed anew.

Usage: readonly_section.py PROGRAM SECTION
"""

import struct
import sys

WRITE = 0x80000000


def checksum(data, at):
    """The PE checksum: 16-bit one's-complement sum of the file, its own field as zero,
    plus the file's length."""
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    for i in range(at, at + 4, 2):  # take the checksum field back out
        (word,) = struct.unpack_from("<H", data, i)
        total -= word
        if total < 0:
            total += 0xFFFF
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(path, name):
    data = bytearray(open(path, "rb").read())
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE program")
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    table = optional + optional_size
    for i in range(sections):
        header = table + 40 * i
        if data[header:header + 8].rstrip(b"\0") == name.encode():
            (flags,) = struct.unpack_from("<I", data, header + 36)
            struct.pack_into("<I", data, header + 36, flags & ~WRITE)
            break
    else:
        sys.exit(f"{path}: no section {name}")
    field = optional + 64
    if struct.unpack_from("<I", data, field)[0]:
        struct.pack_into("<I", data, field, 0)
        struct.pack_into("<I", data, field, checksum(bytes(data), field))
    with open(path, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(*sys.argv[1:])
