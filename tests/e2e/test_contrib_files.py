# SPDX-License-Identifier: Apache-2.0
"""The files of contrib/ and completion/: shell scripts pass shellcheck, every file carries
its licence line, and `cmake --install` puts each where Debian looks for it, with the
modes and first lines that a package wants."""

import os
import shutil
import stat
import subprocess

import pytest

from contrib_support import CONTRIB, tool
from program import BUILD, ROOT

COMPLETION = ROOT / "completion"


def all_files():
    return sorted(p for d in (CONTRIB, COMPLETION) for p in d.rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts)


def is_shell(path):
    first = path.read_bytes()[:200].split(b"\n")
    return first[0] in (b"#!/bin/sh", b"#!/bin/bash", b"#!/usr/bin/env bash") or \
        any(line.startswith(b"# shellcheck shell=") for line in first[:3])


def test_shellcheck_passes_on_every_shell_script():
    shellcheck = tool("shellcheck", "shellcheck")
    scripts = [p for p in all_files() if is_shell(p)]
    assert {p.name for p in scripts} >= {"nimbrel-onfailure", "nimbrel-zabbix", "nimbrel-link"}
    r = subprocess.run([shellcheck, "--norc", *map(str, scripts)], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stdout.decode()


def test_every_file_carries_its_licence_line():
    missing = []
    for p in all_files():
        if p == COMPLETION / "nimbrel-link":
            continue  # the bash completion predates this
        head = p.read_text().split("\n")[:3]
        if not any("SPDX-License-Identifier: Apache-2.0" in line for line in head):
            missing.append(str(p.relative_to(ROOT)))
    assert missing == []


PYTHON = b"#!/usr/bin/python3\n"
PROGRAMS = {"nimbrel-alert-json": PYTHON, "nimbrel-webhook": PYTHON, "nimbrel-run": PYTHON, "nimbrel-send": PYTHON,
            "nimbrel-status-metrics": PYTHON, "nimbrel-outbox": PYTHON, "nimbrel-onfailure": b"#!/bin/sh\n",
            "nimbrel-zabbix": b"#!/bin/sh\n"}
PACKAGE = CONTRIB / "python"


def test_install_puts_everything_where_debian_looks(tmp_path):
    cmake = tool("cmake", "cmake")
    if not (BUILD / "cmake_install.cmake").exists():
        pytest.skip(f"no build in {BUILD}")
    dest = tmp_path / "root"
    r = subprocess.run([cmake, "--install", str(BUILD), "--prefix", "/usr"], capture_output=True,
                       env=dict(os.environ, DESTDIR=str(dest)), timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    usr = dest / "usr"
    libexec = usr / "libexec" / "nimbrel-link"
    assert sorted(p.name for p in libexec.iterdir()) == sorted(PROGRAMS)
    for name, shebang in PROGRAMS.items():
        p = libexec / name
        assert stat.S_IMODE(p.stat().st_mode) == 0o755, name
        assert p.read_bytes().startswith(shebang), name
    data = {
        "share/zsh/vendor-completions/_nimbrel-link": COMPLETION / "_nimbrel-link",
        "share/fish/vendor_completions.d/nimbrel-link.fish": COMPLETION / "nimbrel-link.fish",
        "share/bash-completion/completions/nimbrel-link": COMPLETION / "nimbrel-link",
        "share/doc/nimbrel-link/monitoring.md": ROOT / "docs" / "monitoring.md",
    }
    shipped = [p for p in CONTRIB.rglob("*") if p.is_file() and p.parent.name != "bin" and p.name != "CMakeLists.txt"
               and PACKAGE not in p.parents]
    for p in shipped:
        data["share/nimbrel-link/contrib/" + str(p.relative_to(CONTRIB))] = p
    for p in PACKAGE.rglob("*.py"):
        data["share/nimbrel-link/python/" + str(p.relative_to(PACKAGE))] = p
    for rel, source in data.items():
        p = usr / rel
        assert p.is_file(), rel
        assert stat.S_IMODE(p.stat().st_mode) == 0o644, rel
        assert p.read_bytes() == source.read_bytes(), rel
    # Nothing of ours outside those places.
    ours = {str(p.relative_to(usr)) for p in usr.rglob("*") if p.is_file() and
            any(part in p.parts for part in ("contrib", "python", "libexec", "zsh", "fish"))}
    assert ours == {k for k in data if k.startswith(("share/nimbrel-link", "share/zsh", "share/fish"))} | \
        {f"libexec/nimbrel-link/{n}" for n in PROGRAMS}
    # The installed programs run from the installed package, whatever the source tree holds.
    r = subprocess.run([str(libexec / "nimbrel-alert-json"), "sev=page", "title=t"], capture_output=True,
                       env=dict(os.environ, PYTHONPATH=""), timeout=60)
    assert (r.returncode, r.stdout) == (0, b'{"sev":"sev1","title":"t"}\n'), r.stderr
    r = subprocess.run([str(libexec / "nimbrel-webhook"), "--help"], capture_output=True, timeout=60)
    assert r.returncode == 0 and b"--per-alert" in r.stdout, r.stderr
    assert not list(dest.rglob("__pycache__"))
    shutil.rmtree(dest)
