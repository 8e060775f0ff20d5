# SPDX-License-Identifier: Apache-2.0
"""What an operator checks before installing anything: SHA256SUMS names every file of the
release and is signed by the release key (checked with gpgv against the published keyring,
as a script would, and with gpg --verify); a changed file or a changed SHA256SUMS fails.
The bills of materials are valid CycloneDX 1.5 and give the versions the builds used."""

import json
import pathlib
import re
import subprocess

import jsonschema
import pytest

from conftest import PACKAGES, ROOT, WINDOWS, flip_byte, run

SCHEMAS = ROOT / "packaging" / "sbom-schema"


def test_checksums_cover_every_file(release):
    listed = [line.split("  ", 1)[1] for line in (release / "SHA256SUMS").read_text().splitlines()]
    present = sorted(str(p.relative_to(release)) for p in release.rglob("*") if p.is_file())
    assert sorted(listed + ["SHA256SUMS", "SHA256SUMS.asc"]) == present


def verify(release, tmp_path):
    sums = subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=release, capture_output=True, text=True)
    keyring = release / "nimbrel-link-archive-keyring.gpg"
    gpgv = subprocess.run(["gpgv", "--keyring", str(keyring), "SHA256SUMS.asc", "SHA256SUMS"], cwd=release,
                          capture_output=True, text=True)
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700, exist_ok=True)
    run("gpg", "--homedir", home, "--batch", "--quiet", "--import", release / "nimbrel-link-archive-keyring.asc")
    gpg = subprocess.run(["gpg", "--homedir", str(home), "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS"],
                         cwd=release, capture_output=True, text=True)
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True)
    return sums, gpgv, gpg


def test_checksums_and_their_signature_pass(release, tmp_path):
    sums, gpgv, gpg = verify(release, tmp_path)
    assert sums.returncode == 0, sums.stdout + sums.stderr
    assert gpgv.returncode == 0 and "Good signature" in gpgv.stderr, gpgv.stderr
    assert gpg.returncode == 0 and "Good signature" in gpg.stderr, gpg.stderr


@pytest.mark.parametrize("path, fails", [
    ("windows/nimbrel-link-1.0.0-win64.zip", "sha256sum"),
    ("apt/dists/stable/InRelease", "sha256sum"),
    ("SHA256SUMS", "signature"),
])
def test_a_changed_file_fails(copy_of, tmp_path, path, fails):
    target = copy_of / path
    flip_byte(target, target.stat().st_size // 2)
    sums, gpgv, gpg = verify(copy_of, tmp_path)
    if fails == "sha256sum":
        assert sums.returncode != 0 and f"{path}: FAILED" in sums.stdout, sums.stdout
    else:
        assert gpgv.returncode != 0 and "BAD signature" in gpgv.stderr, gpgv.stderr
        assert gpg.returncode != 0 and "BAD signature" in gpg.stderr, gpg.stderr


def validator():
    """The CycloneDX 1.5 schema, its references to the SPDX and signature schemas resolved
    from the same folder, never from the network."""
    store = {}
    for path in SCHEMAS.glob("*.schema.json"):
        schema = json.loads(path.read_text())
        store[path.name] = schema
        store[schema.get("$id", path.name)] = schema
    main = store["bom-1.5.SNAPSHOT.schema.json"]
    resolver = jsonschema.RefResolver(base_uri=main["$id"], referrer=main, store=store)
    # The file names the others relatively; under its $id they resolve to these URLs.
    base = main["$id"].rsplit("/", 1)[0]
    for name in ("spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"):
        resolver.store[f"{base}/{name}"] = store[name]
    return jsonschema.Draft7Validator(main, resolver=resolver, format_checker=jsonschema.FormatChecker())


def sboms(release):
    return {p.name[:-len(".cdx.json")]: json.loads(p.read_text()) for p in (release / "sbom").glob("*.cdx.json")}


def components(bom):
    return {c["name"]: c for c in bom["components"]}


def source_version(package):
    return run("dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package).stdout.split()


def test_every_download_has_a_valid_bill_of_materials(release):
    boms = sboms(release)
    downloads = [p for p in release.rglob("*") if p.suffix in (".deb", ".rpm", ".msi") or p.name.endswith("win64.zip")]
    assert sorted(boms) == sorted(p.name for p in downloads)
    check = validator()
    for download in downloads:
        bom = boms[download.name]
        errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in check.iter_errors(bom)]
        assert not errors, (download.name, errors)
        program = bom["metadata"]["component"]
        digest = run("sha256sum", download).stdout.split()[0]
        assert program["hashes"] == [{"alg": "SHA-256", "content": digest}], download.name
        for c in bom["components"]:
            assert c["licenses"] and c["version"], c


def needed_sources(program):
    """Source package and version of each shared library the Linux program loads."""
    dynamic = run("readelf", "-d", program).stdout
    cache = run("/sbin/ldconfig", "-p").stdout
    found = set()
    for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic):
        path = re.search(rf"^\s+{re.escape(name)} \(libc6,x86-64[^)]*\) => (\S+)$", cache, re.M)[1]
        # dpkg knows a library by the path its package gave: /lib or /usr/lib.
        real = str(pathlib.Path(path).resolve())
        for candidate in (path, real, real.removeprefix("/usr"), "/usr" + real):
            r = run("dpkg-query", "-S", candidate, check=False)
            if r.returncode == 0:
                found.add(tuple(source_version(r.stdout.split(":")[0])))
                break
        else:
            pytest.fail(f"no package holds {path}")
    return found


def test_linux_versions_are_those_of_the_build(release):
    (deb,) = (release / "apt" / "pool").rglob("*.deb")
    for name in (deb.name, next((release / "rpm").glob("*.rpm")).name):
        bom = sboms(release)[name]
        assert bom["metadata"]["component"]["version"] == run("dpkg-deb", "-f", deb, "Version").stdout.strip()
        listed = {(c["name"], c["version"]) for c in bom["components"]}
        # Loaded at run time: libcurl, OpenSSL and glibc, as this machine built against them.
        shared = needed_sources(PACKAGES / "nimbrel-link")
        assert {"curl", "openssl", "glibc"} <= {name for name, _ in shared}
        assert shared <= listed
        # Linked in: what the .deb declares in Static-Built-Using, version for version.
        declared = run("dpkg-deb", "-f", deb, "Static-Built-Using").stdout
        assert set(re.findall(r"([a-z0-9.+-]+) \(= ([^)]+)\)", declared)) <= listed, (declared, listed)
        by_name = components(bom)
        assert by_name["curl"]["licenses"] == [{"license": {"id": "curl"}}]
        assert by_name["openssl"]["licenses"] == [{"license": {"id": "Apache-2.0"}}]


def test_windows_versions_are_those_of_the_build(release):
    deps = pathlib.Path(re.search(r'set\(DEPS "([^"]+)"\)', (WINDOWS / "downloads-settings.cmake").read_text())[1])
    # The prefix's own record of what it was built from, written when it was built.
    versions = dict(line.split() for line in (deps / "versions").read_text().splitlines())
    exe = WINDOWS / "stage" / "nimbrel-link-1.0.0-win64" / "nimbrel-link.exe"
    resource = run("x86_64-w64-mingw32-windres", "-i", exe, "-O", "rc").stdout
    file_version = re.search(r'VALUE "FileVersion", "([^"]+)"', resource)[1]
    runtime = source_version("g++-mingw-w64-x86-64-posix")
    for name in ("nimbrel-link-1.0.0-win64.zip", "nimbrel-link-1.0.0-win64.msi"):
        bom = sboms(release)[name]
        assert bom["metadata"]["component"]["version"] == file_version
        by_name = components(bom)
        assert by_name["openssl"]["version"] == versions["openssl"]
        assert by_name["curl"]["version"] == versions["curl"]
        assert by_name[runtime[0]]["version"] == runtime[1]  # the C++ runtime, linked in
        assert by_name["openssl"]["licenses"] == [{"license": {"id": "Apache-2.0"}}]
        assert by_name[runtime[0]]["licenses"] == [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}]
