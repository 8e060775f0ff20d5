# SPDX-License-Identifier: Apache-2.0
"""The packages as a distribution's reviewer sees them.

scripts/package runs once for the whole module: it builds the Debian package and the RPM,
runs lintian, rpmlint and hardening-check, builds again elsewhere to compare bytes, and
installs, runs and purges the .deb on a throwaway root; its verdicts are read here. The
fields and files that the packages must carry are then read from the packages it made,
with one run of each query tool.
"""

import gzip
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("NIMBREL_PACKAGE_BUILD", ROOT / "build-pkg"))
VERSION = re.search(r"project\(nimbrel-link VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]
CHECKS = ["build", "lintian", "rpmlint", "hardening", "reproducible", "no-build-path", "smoke"]
SUMMARY = "put alerts from this machine on the board of a phone"


@pytest.fixture(scope="module")
def package():
    r = subprocess.run([str(ROOT / "scripts" / "package"), str(BUILD)], capture_output=True, text=True,
                       timeout=3600)
    return {
        "run": r,
        "verdicts": dict(re.findall(r"^verdict: (\S+) (.*)$", r.stdout, re.M)),
        "files": {kind: pathlib.Path(path) for kind, path in re.findall(r"^(deb|rpm): (.+)$", r.stdout, re.M)},
    }


def tail(r):
    return f"\n--- stdout ---\n{r.stdout[-8000:]}\n--- stderr ---\n{r.stderr[-4000:]}"


@pytest.mark.parametrize("check", CHECKS)
def test_verdict(package, check):
    assert package["verdicts"].get(check) == "ok", tail(package["run"])


def test_script_passes_as_a_whole(package):
    r = package["run"]
    assert r.returncode == 0 and "packages: every check passed" in r.stdout, tail(r)
    assert set(package["verdicts"]) == set(CHECKS), tail(r)


@pytest.fixture(scope="module")
def deb(package):
    path = package["files"].get("deb")
    if not path or not path.is_file():
        pytest.fail("scripts/package made no .deb" + tail(package["run"]))
    return path


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    tree = tmp_path_factory.mktemp("deb")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
    return tree


def control_fields(text):
    """Fields of a Debian control paragraph; continuation lines kept with their leading blank."""
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")):
            fields[name] += "\n" + line
        elif line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def relations(value):
    """Package names and (operator, version) of a relation field such as Depends."""
    out = {}
    for item in value.split(","):
        m = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]+)(?:\s*\((<<|<=|=|>=|>>)\s*([^)\s]+)\))?\s*", item)
        assert m, f"malformed relation: {item!r}"
        out[m[1]] = (m[2], m[3])
    return out


def gzip_made_reproducibly(data):
    """gzip -n: no file name (FLG.FNAME clear) and no time (MTIME 0) in the header."""
    return data[:3] == b"\x1f\x8b\x08" and not data[3] & 0x08 and data[4:8] == b"\0\0\0\0"


def test_debian_control_fields(deb, unpacked):
    fields = control_fields(subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True,
                                           check=True).stdout)
    assert fields["Package"] == "nimbrel-link"
    assert fields["Version"] == VERSION
    assert fields["Section"] == "admin" and fields["Priority"] == "optional"
    assert re.fullmatch(r".+ <[^@\s]+@[^>\s]+>", fields["Maintainer"])
    assert fields["Homepage"].startswith("https://")

    synopsis, *extended = fields["Description"].split("\n")
    assert synopsis == SUMMARY
    assert len(extended) >= 2 and all(line.startswith(" ") and len(line) <= 80 for line in extended)

    depends = relations(fields["Depends"])
    for name in ("libc6", "libcurl4", "libssl3"):
        assert depends[name][0] == ">=", (name, fields["Depends"])
    assert "python3" in depends  # the helpers under libexec are Python scripts
    recommends = relations(fields["Recommends"])
    assert {"ca-certificates", "python3-aiohttp", "python3-prometheus-client"} <= set(recommends)

    # What the program carries without a shared library: the C++ runtime when it does not
    # load libstdc++.so.6, and the header-only JSON library; each with the source package
    # and version that this machine built it from.
    dynamic = subprocess.run(["readelf", "-d", "-S", "-W", str(unpacked / "usr/bin/nimbrel-link")],
                             capture_output=True, text=True, check=True).stdout
    assert " .comment " not in dynamic  # stripped of the compiler's identification
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    compiler = subprocess.run(["c++", "-dumpversion"], capture_output=True, text=True, check=True).stdout.strip()
    expected_dev = ["nlohmann-json3-dev"] + ([] if "libstdc++.so.6" in needed else [f"libstdc++-{compiler}-dev"])
    sources = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})\n", *expected_dev],
                             capture_output=True, text=True, check=True).stdout.splitlines()
    declared = [item.strip() for item in fields["Static-Built-Using"].split(",")]
    relations(fields["Static-Built-Using"])  # well formed
    assert set(sources) <= set(declared), (sources, declared)
    if "libstdc++.so.6" in needed:
        assert not any(re.match(r"gcc-\d+ ", item) for item in declared), declared
    assert all(v[0] == "=" for v in relations(fields["Static-Built-Using"]).values())


def test_debian_files(unpacked):
    doc = unpacked / "usr/share/doc/nimbrel-link"
    copyright = (doc / "copyright").read_text()
    assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert re.search(r"^Files: \*\nCopyright: .+\nLicense: Apache-2\.0$", copyright, re.M)
    assert "/usr/share/common-licenses/Apache-2.0" in copyright

    # Change log: Debian's format, compressed with gzip -9n, its newest entry this version.
    raw = (doc / "changelog.gz").read_bytes()
    assert gzip_made_reproducibly(raw)
    changelog = gzip.decompress(raw).decode()
    assert re.match(rf"nimbrel-link \({re.escape(VERSION)}\) [a-z-]+; urgency=(low|medium|high|critical)\n\n  \* ",
                    changelog)
    assert re.search(r"^ -- .+ <.+@.+>  \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$", changelog, re.M)

    # Manual page and every document over 4 KiB compressed, reproducibly; the copyright
    # notice never.
    man = (unpacked / "usr/share/man/man1/nimbrel-link.1.gz").read_bytes()
    assert gzip_made_reproducibly(man) and b".SH NAME" in gzip.decompress(man)
    for path in doc.iterdir():
        if path.suffix == ".gz":
            assert gzip_made_reproducibly(path.read_bytes()), path.name
        else:
            assert path.name == "copyright" or path.stat().st_size <= 4096, path.name
    assert {"README.md.gz", "protocol.md.gz"} <= {p.name for p in doc.iterdir()}
    assert (unpacked / "usr/share/bash-completion/completions/nimbrel-link").is_file()


def test_rpm_fields(package):
    rpm = package["files"].get("rpm")
    assert rpm and rpm.is_file(), "scripts/package made no RPM" + tail(package["run"])
    fmt = ("name=%{NAME}\nversion=%{VERSION}\nlicense=%{LICENSE}\nurl=%{URL}\nsummary=%{SUMMARY}\n"
           "packager=%{PACKAGER}\n[requires=%{REQUIRENAME}\n][changelog=%{CHANGELOGNAME}\n]")
    out = subprocess.run(["rpm", "-qp", "--qf", fmt, str(rpm)], capture_output=True, text=True, check=True).stdout
    tags = {}
    for line in out.splitlines():
        key, value = line.split("=", 1)
        tags.setdefault(key, []).append(value)
    assert tags["name"] == ["nimbrel-link"] and tags["version"] == [VERSION]
    assert tags["license"] == ["Apache-2.0"]
    assert tags["url"][0].startswith("https://")
    assert tags["summary"] == [SUMMARY[0].upper() + SUMMARY[1:]]
    assert re.fullmatch(r".+ <.+@.+>", tags["packager"][0])
    requires = tags["requires"]
    # The libraries by soname, which every distribution's package of them provides; the
    # trusted roots and the helpers' interpreter by name.
    assert any(re.fullmatch(r"libcurl\.so\.4\(\)(\(64bit\))?", r) for r in requires), requires
    assert any(re.fullmatch(r"libcrypto\.so\.3\(OPENSSL_3\.0\.0\)(\(64bit\))?", r) for r in requires), requires
    assert "ca-certificates" in requires and "/usr/bin/python3" in requires
    assert {"python3dist(aiohttp)", "python3dist(prometheus-client)"} <= set(requires)  # the webhook receiver
    assert tags["changelog"][0].endswith(f" - {VERSION}-1")
