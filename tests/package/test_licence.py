# SPDX-License-Identifier: Apache-2.0
"""The licence: the Apache License 2.0 text at the root, and an SPDX line near the top of
every tracked file whose format has comments."""

import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
SPDX = "SPDX-License-Identifier: Apache-2.0"

# Files without a comment syntax, or that are the licence statement themselves.
EXEMPT_SUFFIXES = (".md", ".json", ".txt")
EXEMPT_PATHS = {"LICENSE", "packaging/changelog", "packaging/copyright"}
EXEMPT_DIRS = ("fuzz/corpus/",)  # inputs for the fuzzers, byte for byte


def test_licence_is_the_apache_license_2_0():
    # Debian's base system keeps the canonical text.
    assert (ROOT / "LICENSE").read_bytes() == pathlib.Path("/usr/share/common-licenses/Apache-2.0").read_bytes()


def test_every_source_file_names_its_licence():
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    missing = []
    for name in tracked.decode().split("\0"):
        path = ROOT / name
        if (not name or name in EXEMPT_PATHS or name.endswith(EXEMPT_SUFFIXES) or name.startswith(EXEMPT_DIRS)
                or not path.is_file()):
            continue
        with path.open("rb") as f:
            head = b"".join(f.readline() for _ in range(5))
        if SPDX.encode() not in head:
            missing.append(name)
    assert not missing, f"{len(missing)} file(s) without '{SPDX}' in their first lines:\n" + "\n".join(missing)
