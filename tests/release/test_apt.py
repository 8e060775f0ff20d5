# SPDX-License-Identifier: Apache-2.0
"""The apt repository as an operator uses it: its source file and keyring installed the way
the README says, `apt-get update` and `apt-get install nimbrel-link`, on a throwaway root
(an overlay of this machine's root whose changes live in memory and vanish with its mount
namespace; the machine's own sources are taken out of it, so only the release is read).
A Release file or a package changed after signing, and a keyring that holds another key,
are refused."""

import subprocess

import pytest

from conftest import URL, flip_byte, run

SCRIPT = r'''
set -eu
root=$1 release=$2 keyring=$3
mount -t tmpfs tmpfs "$root"
mkdir "$root/upper" "$root/work" "$root/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$root/upper,workdir=$root/work" "$root/merged"
mount -t proc proc "$root/merged/proc"
mount --rbind /dev "$root/merged/dev"
mkdir -p "$root/merged/srv/release"
mount --bind "$release" "$root/merged/srv/release"
cp "$keyring" "$root/merged/usr/share/keyrings/nimbrel-link-archive-keyring.gpg"
chroot "$root/merged" /usr/bin/env URL="$URL" /bin/sh -eu <<"EOF"
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
dpkg --purge nimbrel-link >/dev/null 2>&1 || true
rm -rf /etc/apt/sources.list /etc/apt/sources.list.d /var/lib/apt/lists
mkdir -p /etc/apt/sources.list.d /var/lib/apt/lists/partial
# The source file as published, pointed at the copy of the release mounted here.
sed "s|$URL|file:///srv/release|" /srv/release/nimbrel-link.sources >/etc/apt/sources.list.d/nimbrel-link.sources
echo "== update"
apt-get -q update 2>&1 && echo "update: ok" || echo "update: failed"
echo "== install"
apt-get -q install -y nimbrel-link 2>&1 && echo "install: ok" || echo "install: failed"
nimbrel-link --version 2>&1 || true
EOF
'''


def apt_session(tmp_path, release, keyring):
    root = tmp_path / "root"
    root.mkdir()
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRIPT, "apt",
                        str(root), str(release), str(keyring)],
                       capture_output=True, text=True, timeout=900, env={"URL": URL, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_installs_from_the_repository(release, tmp_path):
    out = apt_session(tmp_path, release, release / "nimbrel-link-archive-keyring.gpg")
    assert "update: ok" in out and "install: ok" in out, out
    assert "W: " not in out.split("== install")[0], out  # a clean update: no warning of any kind
    assert "\nnimbrel-link 1.0.0\n" in out, out


def tamper_release(copy):
    for name in ("InRelease", "Release"):
        path = copy / "apt" / "dists" / "stable" / name
        path.write_text(path.read_text().replace("Label: nimbrel-link", "Label: nimbrel-linx"))


def tamper_package(copy):
    (deb,) = (copy / "apt" / "pool").rglob("*.deb")
    flip_byte(deb, deb.stat().st_size // 2)


@pytest.mark.parametrize("tamper, keyring, refusal", [
    (tamper_release, None, "BADSIG"),
    (tamper_package, None, "Hash Sum mismatch"),
    (None, "other", "NO_PUBKEY"),
], ids=["Release changed", "package changed", "another key in signed-by"])
def test_refuses(copy_of, other_key, tmp_path, tamper, keyring, refusal):
    if tamper:
        tamper(copy_of)
    out = apt_session(tmp_path, copy_of, other_key if keyring else copy_of / "nimbrel-link-archive-keyring.gpg")
    assert refusal in out, out
    assert "install: failed" in out, out
    assert "\nnimbrel-link 1.0.0\n" not in out, out
    if tamper is not tamper_package:
        assert "update: failed" in out or "is not signed" in out, out


def test_the_published_source_file(release, tmp_path):
    sources = (release / "nimbrel-link.sources").read_text()
    assert sources == (f"Types: deb\nURIs: {URL}/apt\nSuites: stable\nComponents: main\nArchitectures: amd64\n"
                       "Signed-By: /usr/share/keyrings/nimbrel-link-archive-keyring.gpg\n")
    # The armored key and the binary keyring hold the same key.
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    fingerprints = [run("gpg", "--homedir", home, "--show-keys", "--with-colons", release / name).stdout
                    for name in ("nimbrel-link-archive-keyring.gpg", "nimbrel-link-archive-keyring.asc")]
    assert fingerprints[0] == fingerprints[1]
