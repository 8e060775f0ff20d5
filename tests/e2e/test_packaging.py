# SPDX-License-Identifier: Apache-2.0
"""The manual page, the bash completion, and the install and package rules."""

import os
import pathlib
import re
import subprocess

import pytest

from program import BUILD, ROOT, posix_only

pytestmark = posix_only("the Debian package holds the Linux build")


def test_manual_page_renders_without_warnings():
    r = subprocess.run(["man", "--warnings", "-l", str(ROOT / "man" / "nimbrel-link.1")],
                       capture_output=True, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
    assert r.returncode == 0 and r.stderr == b""
    page = re.sub(".\x08", "", r.stdout.decode())  # drop the overstrike of bold text
    for word in ("enroll", "send", "status", "forget", "EXIT STATUS", "NIMBREL_LINK_CONFIG", "SSL_CERT_FILE"):
        assert word in page


@pytest.mark.parametrize("words, expected", [
    (["nimbrel-link", "se"], "send"),
    (["nimbrel-link", "en"], "enroll enrol"),
    (["nimbrel-link", "send", "--to"], "--topic --to"),
    (["nimbrel-link", "send", "--sev", ""], "sev1 sev2 sev3"),
    (["nimbrel-link", "status", "--"], "--json"),
    (["nimbrel-link", "enroll", "--n"], "--name"),
])
def test_bash_completion(words, expected):
    script = (f"source {ROOT / 'completion' / 'nimbrel-link'}; COMP_WORDS=({' '.join(repr(w) for w in words)}); "
              f"COMP_CWORD={len(words) - 1}; _nimbrel_link; echo \"${{COMPREPLY[@]}}\"")
    r = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
    assert r.stdout.split() == expected.split()


def test_install_and_debian_package(tmp_path):
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(tmp_path / "usr")], capture_output=True)
    assert r.returncode == 0, r.stderr
    for path in ("bin/nimbrel-link", "share/man/man1/nimbrel-link.1",
                 "share/bash-completion/completions/nimbrel-link", "share/doc/nimbrel-link/protocol.md"):
        assert (tmp_path / "usr" / path).is_file(), path
    r = subprocess.run([str(tmp_path / "usr/bin/nimbrel-link"), "version"], capture_output=True)
    assert r.stdout == b"nimbrel-link 1.0.0\n"

    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp_path / "deb")], cwd=BUILD, capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = (tmp_path / "deb").glob("*.deb")
    info = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Depends"], capture_output=True, text=True).stdout
    assert "Package: nimbrel-link" in info
    assert "libcurl4" in info and "libssl3" in info
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True).stdout
    assert "./usr/bin/nimbrel-link" in listing and "man1/nimbrel-link.1" in listing
