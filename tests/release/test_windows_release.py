# SPDX-License-Identifier: Apache-2.0
"""The Windows downloads of a release: the program (in the zip and in the installer alike)
and the installer carry Authenticode signatures that osslsigncode verifies against the
certificate authority of the signing certificate, and a changed byte breaks; the signed
installer installs and uninstalls under Wine; the winget manifest is valid and names that
installer by URL, SHA-256 and product code."""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import zipfile

import jsonschema
import pytest
import yaml

from conftest import ROOT, URL, WINDOWS, flip_byte, run

NAME = "nimbrel-link-1.0.0-win64"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


@pytest.fixture(scope="module")
def programs(release, tmp_path_factory):
    """The program as the zip holds it and as the installer holds it."""
    folder = tmp_path_factory.mktemp("programs")
    with zipfile.ZipFile(release / "windows" / f"{NAME}.zip") as z:
        (folder / "from-zip.exe").write_bytes(z.read(f"{NAME}/nimbrel-link.exe"))
    run("msiextract", "-C", folder / "msi", release / "windows" / f"{NAME}.msi")
    (found,) = (folder / "msi").rglob("nimbrel-link.exe")
    shutil.copy(found, folder / "from-msi.exe")
    return folder


def verify(path, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)], capture_output=True,
                          text=True)


def a_byte_of_code(path):
    """The file offset of a byte in the middle of the program's code."""
    sections = run("x86_64-w64-mingw32-objdump", "-h", path).stdout
    size, offset = re.search(r"^\s*\d+ \.text\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", sections, re.M).groups()
    return int(offset, 16) + int(size, 16) // 2


def a_byte_of_the_cabinet(path):
    """The file offset of a byte inside the installer's embedded cabinet."""
    data = path.read_bytes()
    return data.index(b"MSCF") + 4096


@pytest.mark.parametrize("which", ["from-zip.exe", "from-msi.exe", "installer"])
@pytest.mark.parametrize("changed", [False, True], ids=["as released", "a byte changed"])
def test_authenticode_signatures(release, programs, keys, tmp_path, which, changed):
    path = release / "windows" / f"{NAME}.msi" if which == "installer" else programs / which
    target = tmp_path / path.name
    shutil.copy(path, target)
    if changed:
        flip_byte(target, a_byte_of_the_cabinet(target) if which == "installer" else a_byte_of_code(target))
    r = verify(target, keys["ca"])
    if changed:
        assert r.returncode != 0, r.stdout
    else:
        assert r.returncode == 0 and "Signature verification: ok" in r.stdout, r.stdout + r.stderr
        assert "nimbrel-link test signer" in r.stdout


def test_the_signed_program_is_the_built_one(programs):
    # Same bytes in both downloads; the signature is all that was added to the build's program.
    built = (WINDOWS / "stage" / NAME / "nimbrel-link.exe").read_bytes()
    signed = (programs / "from-zip.exe").read_bytes()
    assert signed == (programs / "from-msi.exe").read_bytes()
    removed = programs / "unsigned.exe"
    run("osslsigncode", "remove-signature", "-in", programs / "from-zip.exe", "-out", removed)
    padded = built + b"\0" * (-len(built) % 8)  # a signature starts on 8 bytes
    assert without_checksum(removed.read_bytes()) == without_checksum(padded) and signed != built


def without_checksum(program):
    """The program with its PE checksum as zero: signing computes it anew, and taking the
    signature out again leaves that one."""
    (pe,) = struct.unpack_from("<I", program, 0x3C)
    field = pe + 24 + 64
    return program[:field] + b"\0\0\0\0" + program[field + 4:]


@pytest.fixture
def machine(tmp_path):
    """A fresh Wine prefix, as a machine that never had the program; gone afterwards."""
    prefix = tmp_path / "wine" / "prefix"
    env = dict(os.environ, NIMBREL_WINEPREFIX=str(prefix))
    wine = ROOT / "tools" / "wine-run"
    assert subprocess.run([str(wine), "--init"], env=env, capture_output=True, timeout=900).returncode == 0
    yield lambda *args: subprocess.run([str(wine), *args], env=env, capture_output=True, timeout=300, cwd=tmp_path)
    subprocess.run([str(wine), "--stop"], env=env, capture_output=True)


def test_the_signed_installer_installs_and_uninstalls(release, machine, tmp_path):
    msi = "Z:" + str(release / "windows" / f"{NAME}.msi").replace("/", "\\")
    r = machine("msiexec", "/i", msi, "/qn")
    assert r.returncode == 0, r.stderr
    r = machine("cmd", "/c", "nimbrel-link --version")
    assert (r.returncode, r.stdout) == (0, b"nimbrel-link 1.0.0\n"), r.stderr
    r = machine("msiexec", "/x", msi, "/qn")
    assert r.returncode == 0, r.stderr
    assert b"nimbrel-link" not in machine("reg", "query", UNINSTALL_KEY, "/s").stdout


def test_the_winget_manifest(release):
    (folder,) = (release / "winget" / "manifests" / "n" / "Nimbrel" / "NimbrelLink").iterdir()
    schema = json.loads((ROOT / "packaging" / "windows" / "winget.schema.json").read_text())
    manifests = {}
    for path in folder.iterdir():
        manifest = yaml.safe_load(path.read_text())
        jsonschema.validate(manifest, schema)
        manifests[manifest["ManifestType"]] = manifest
    assert set(manifests) == {"version", "installer", "defaultLocale"}
    assert {m["PackageVersion"] for m in manifests.values()} == {folder.name}
    msi = release / "windows" / f"{NAME}.msi"
    properties = run("msiinfo", "export", msi, "Property").stdout
    (installer,) = manifests["installer"]["Installers"]
    assert installer["InstallerUrl"] == f"{URL}/windows/{NAME}.msi"
    assert installer["InstallerSha256"] == hashlib.sha256(msi.read_bytes()).hexdigest().upper()
    assert f"ProductCode\t{installer['ProductCode']}" in properties
    assert f"ProductVersion\t{folder.name}" in properties


@pytest.mark.parametrize("field, value", [
    ("PackageIdentifier", "nimbrel-link"),  # needs a publisher part
    ("ManifestVersion", "1.6"),
    ("InstallerSha256", "ABC"),
    ("Scope", "everyone"),
])
def test_the_winget_schema_catches_mistakes(release, field, value):
    (folder,) = (release / "winget" / "manifests" / "n" / "Nimbrel" / "NimbrelLink").iterdir()
    manifest = yaml.safe_load((folder / "Nimbrel.NimbrelLink.installer.yaml").read_text())
    if field == "InstallerSha256":
        manifest["Installers"][0][field] = value
    else:
        manifest[field] = value
    schema = json.loads((ROOT / "packaging" / "windows" / "winget.schema.json").read_text())
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(manifest, schema)
