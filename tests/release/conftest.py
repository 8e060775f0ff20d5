# SPDX-License-Identifier: Apache-2.0
"""A release made once for the whole run by scripts/release, signed with throwaway keys
that these fixtures make as a release manager makes real ones (a GnuPG home, a code-signing
certificate under its own authority) and hand it through the environment, never touching
this machine's own keys, apt, dnf or GnuPG state.

NIMBREL_PACKAGE_BUILD and NIMBREL_WINDOWS_BUILD name the build folders to reuse (default
build-pkg and build-win, which scripts/release builds or brings up to date)."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = pathlib.Path(os.environ.get("NIMBREL_PACKAGE_BUILD", ROOT / "build-pkg"))
WINDOWS = pathlib.Path(os.environ.get("NIMBREL_WINDOWS_BUILD", ROOT / "build-win"))
URL = "https://downloads.nimbrel.example/link"


def run(*args, check=True, **kw):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        pytest.fail(f"{' '.join(map(str, args))} failed ({r.returncode}):\n{r.stdout[-4000:]}\n{r.stderr[-6000:]}")
    return r


def gpg_key(home, name):
    """A fresh signing key in the GnuPG home `home`; its fingerprint."""
    home.mkdir(mode=0o700)
    run("gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
        "--quick-gen-key", f"{name} <{name.replace(' ', '-')}@nimbrel.example>", "rsa3072", "sign", "2d")
    out = run("gpg", "--homedir", home, "--with-colons", "--list-secret-keys").stdout
    return next(line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:"))


def code_signing(folder):
    """A certificate authority and a code-signing certificate it issued: (chain, key, CA)."""
    folder.mkdir()
    ca, ca_key, key, csr, cert = (folder / n for n in ("ca.pem", "ca.key", "sign.key", "sign.csr", "sign.pem"))
    run("openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "2", "-subj", "/CN=test code-signing CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
        "-keyout", ca_key, "-out", ca)
    run("openssl", "req", "-new", "-newkey", "rsa:3072", "-nodes", "-subj", "/CN=nimbrel-link test signer",
        "-keyout", key, "-out", csr)
    ext = folder / "ext"
    ext.write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=codeSigning\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-days", "2", "-set_serial", "7",
        "-extfile", ext, "-out", cert)
    chain = folder / "chain.pem"
    chain.write_bytes(cert.read_bytes() + ca.read_bytes())
    return chain, key, ca


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    base = tmp_path_factory.mktemp("keys")
    home = base / "gnupg"
    fingerprint = gpg_key(home, "nimbrel-link release test")
    chain, key, ca = code_signing(base / "authenticode")
    yield {"home": home, "fingerprint": fingerprint, "chain": chain, "key": key, "ca": ca}
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True)


@pytest.fixture(scope="session")
def other_key(tmp_path_factory):
    """A key that is not the release key, exported as a keyring file."""
    base = tmp_path_factory.mktemp("other-key")
    home = base / "gnupg"
    fingerprint = gpg_key(home, "someone else")
    keyring = base / "other.gpg"
    keyring.write_bytes(subprocess.run(["gpg", "--homedir", str(home), "--export", fingerprint],
                                       capture_output=True, check=True).stdout)
    yield keyring
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True)


@pytest.fixture(scope="session")
def release(keys, tmp_path_factory):
    out = tmp_path_factory.mktemp("release") / "release"
    env = dict(os.environ, NIMBREL_GPG_HOME=str(keys["home"]), NIMBREL_GPG_KEY=keys["fingerprint"],
               NIMBREL_SIGN_CERT=str(keys["chain"]), NIMBREL_SIGN_KEY=str(keys["key"]))
    env.pop("NIMBREL_TIMESTAMP_URL", None)
    env.pop("NIMBREL_SIGN_PASS_FILE", None)
    # The tests run from a work tree that may hold uncommitted changes; the clean-tree rule
    # of a real release is tested on its own.
    env["NIMBREL_RELEASE_ALLOW_DIRTY"] = "1"
    run(ROOT / "scripts" / "release", "--url", URL, "--packages", PACKAGES, "--windows", WINDOWS, out,
        env=env, timeout=3600)
    return out


def resign(path, keys):
    """Signs `path` detached and armored with the release key, as scripts/release does."""
    run("gpg", "--homedir", keys["home"], "--batch", "--yes", "--local-user", keys["fingerprint"], "--armor",
        "--detach-sign", "-o", f"{path}.asc", path)


def flip_byte(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(bytes(data))


@pytest.fixture
def copy_of(release, tmp_path):
    """A copy of the release to tamper with."""
    target = tmp_path / "release"
    shutil.copytree(release, target, symlinks=True)
    return target
