# SPDX-License-Identifier: Apache-2.0
"""What scripts/release refuses before it builds or signs anything: real keys on a tree
with uncommitted changes, and a run with no keys at all."""

import os
import subprocess

import pytest

from conftest import ROOT


@pytest.fixture
def dirty_clone(tmp_path):
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", "--local", "--no-hardlinks", str(ROOT), str(clone)], check=True)
    (clone / "README.md").write_text("changed after the last commit\n")
    return clone


@pytest.mark.parametrize("keys, refusal", [
    ({"NIMBREL_GPG_KEY": "0" * 40, "NIMBREL_SIGN_CERT": "/dev/null", "NIMBREL_SIGN_KEY": "/dev/null"},
     "a release signs only committed work"),
    ({}, "set NIMBREL_GPG_KEY"),
], ids=["uncommitted changes", "no keys"])
def test_refuses_before_building(dirty_clone, keys, refusal):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NIMBREL_")}
    r = subprocess.run([str(dirty_clone / "scripts" / "release")], env={**env, **keys}, capture_output=True,
                       text=True, cwd=dirty_clone, timeout=120)
    assert r.returncode != 0 and refusal in r.stderr, r.stderr
    assert not any(dirty_clone.glob("build*")) and not (dirty_clone / "release").exists()
