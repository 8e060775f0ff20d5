# SPDX-License-Identifier: Apache-2.0
"""The dnf repository as an operator uses it: the published .repo file (gpgcheck=1 and
repo_gpgcheck=1), `dnf install nimbrel-link` into a throwaway root (--installroot, with a
configuration, cache and key store of its own). What the RPM requires of the distribution
(libc, libcurl, OpenSSL, Python, the webhook receiver's modules) comes from a stand-in
repository of one package that provides it all. An RPM or a repomd.xml changed after
signing, and an RPM without a signature in metadata signed anew, are refused."""

import re
import shutil
import subprocess

import pytest

from conftest import URL, flip_byte, resign, run

STAND_IN = """Name: distribution-stand-in
Version: 1
Release: 1
Summary: What a distribution gives the packages it installs
License: Apache-2.0
BuildArch: noarch
{provides}
%description
Stands in for the libraries and interpreters of a distribution.
%files
"""


@pytest.fixture(scope="module")
def stand_in(release, tmp_path_factory):
    """A repository whose one package provides everything the release's RPM requires."""
    (rpm,) = (release / "rpm").glob("*.rpm")
    requires = run("rpm", "-qp", "--requires", rpm).stdout.splitlines()
    provides = "\n".join(f"Provides: {r}" for r in requires if not r.startswith("rpmlib("))
    top = tmp_path_factory.mktemp("stand-in")
    (top / "stand-in.spec").write_text(STAND_IN.format(provides=provides))
    run("rpmbuild", "--quiet", "-bb", "--define", f"_topdir {top}", top / "stand-in.spec")
    repo = top / "repo"
    repo.mkdir()
    for built in (top / "RPMS").rglob("*.rpm"):
        shutil.copy(built, repo)
    run("createrepo_c", "--quiet", repo)
    return repo


def dnf_install(tmp_path, release, stand_in):
    root = tmp_path / "root"
    config = tmp_path / "dnf"
    repos = config / "repos"
    repos.mkdir(parents=True)
    (config / "dnf.conf").write_text(
        "[main]\ngpgcheck=1\ninstall_weak_deps=False\nbest=True\nskip_if_unavailable=False\n"
        f"reposdir={repos}\ncachedir={tmp_path / 'cache'}\nlogdir={tmp_path / 'log'}\n"
        f"persistdir={tmp_path / 'persist'}\n")
    (repos / "stand-in.repo").write_text(
        f"[stand-in]\nname=stand-in\nbaseurl=file://{stand_in}\ngpgcheck=0\nrepo_gpgcheck=0\n")
    # The .repo file as published, pointed at this copy of the release.
    (repos / "nimbrel-link.repo").write_text((release / "nimbrel-link.repo").read_text().replace(URL, f"file://{release}"))
    r = subprocess.run(["dnf", "-c", str(config / "dnf.conf"), "--installroot", str(root), "--releasever", "12",
                        "--noplugins", "--assumeyes", "install", "nimbrel-link"],
                       capture_output=True, text=True, timeout=900)
    # dnf checks repomd.xml with a key store of its own in the root, whose agent goes with it.
    for store in root.rglob("pubring"):
        subprocess.run(["gpgconf", "--homedir", str(store), "--kill", "all"], capture_output=True)
    return r, root


def test_installs_with_both_signature_checks(release, stand_in, tmp_path):
    r, root = dnf_install(tmp_path, release, stand_in)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (root / "usr/bin/nimbrel-link").is_file()
    query = run("rpm", "--root", root, "-q", "--qf", "%{NAME} %{VERSION} %{RSAHEADER:pgpsig}\n", "nimbrel-link").stdout
    assert re.fullmatch(r"nimbrel-link 1\.0\.0 RSA/SHA512, .+, Key ID [0-9a-f]{16}\n", query), query
    # The key came from the published .repo file's gpgkey, into this root's store only.
    keys = run("rpm", "--root", root, "-q", "gpg-pubkey", "--qf", "%{SUMMARY}\n").stdout
    assert "nimbrel-link release test" in keys, keys


def tamper_rpm(copy, keys):
    (rpm,) = (copy / "rpm").glob("*.rpm")
    flip_byte(rpm, rpm.stat().st_size // 2)


def tamper_repomd(copy, keys):
    path = copy / "rpm" / "repodata" / "repomd.xml"
    path.write_text(path.read_text().replace("<revision>", "<revision>1", 1))


def unsigned_rpm(copy, keys):
    # The RPM as the build made it, before signing, with metadata made and signed anew by
    # the release key: the metadata are trusted, the package is not signed.
    (rpm,) = (copy / "rpm").glob("*.rpm")
    run("rpmsign", "--delsign", rpm)
    shutil.rmtree(copy / "rpm" / "repodata")
    run("createrepo_c", "--quiet", "--no-database", copy / "rpm")
    resign(copy / "rpm" / "repodata" / "repomd.xml", keys)
    shutil.copy(copy / "nimbrel-link-archive-keyring.asc", copy / "rpm" / "repodata" / "repomd.xml.key")


@pytest.mark.parametrize("tamper, refusal", [
    (tamper_rpm, r"does not match|checksum"),
    (tamper_repomd, r"(?i)signature"),
    (unsigned_rpm, r"is not signed"),
], ids=["RPM changed", "repomd.xml changed", "RPM unsigned"])
def test_refuses(copy_of, keys, stand_in, tmp_path, tamper, refusal):
    tamper(copy_of, keys)
    r, root = dnf_install(tmp_path, copy_of, stand_in)
    assert r.returncode != 0, r.stdout + r.stderr
    assert re.search(refusal, r.stdout + r.stderr), r.stdout + r.stderr
    assert not (root / "usr/bin/nimbrel-link").exists()


def test_the_published_repo_file(release):
    assert (release / "nimbrel-link.repo").read_text() == (
        f"[nimbrel-link]\nname=nimbrel-link\nbaseurl={URL}/rpm\ntype=rpm-md\nenabled=1\ngpgcheck=1\n"
        f"repo_gpgcheck=1\ngpgkey={URL}/nimbrel-link-archive-keyring.asc\n")
