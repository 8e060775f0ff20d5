# SPDX-License-Identifier: Apache-2.0
"""The Windows downloads as an administrator uses them, under Wine: the installer installed
per machine (msiexec /i), the program found on the system PATH, then removed (msiexec /x)
with nothing left; a rebuild installed over it; the zip's files; the debug symbols; and the
program itself as Windows sees it: its version resource, manifest, hardening, time stamp
and imports."""

import os
import re
import shutil
import subprocess
import time
import zipfile
import zlib

import pytest

from program import BUILD, ROOT, WINDOWS, environment, wine

pytestmark = pytest.mark.skipif(not WINDOWS, reason="Windows only: its downloads")

NAME = "nimbrel-link-1.0.0-win64"
FILES = ["LICENSE.txt", "README.md", "THIRD-PARTY-NOTICES.txt", "monitoring.md", "nimbrel-link.exe",
         "nimbrel-link.txt"]
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture
def machine():
    """A fresh Wine prefix, as a machine that never had the program; gone afterwards."""
    prefix = BUILD.parent / "wine-home-installer" / "prefix"
    env = environment(NIMBREL_WINEPREFIX=prefix)
    shutil.rmtree(prefix.parent, ignore_errors=True)
    assert wine("--init", env=env, timeout=900).returncode == 0
    yield prefix, env
    wine("--stop", env=env)
    shutil.rmtree(prefix.parent, ignore_errors=True)


def system_path(env):
    """The system PATH's entries, as msiexec leaves them in the registry."""
    r = wine("reg", "query", ENVIRONMENT_KEY, "/v", "PATH", env=env)
    assert r.returncode == 0, r.stderr
    (value,) = re.findall(rb"PATH\s+REG_EXPAND_SZ\s+(.*?)\r?\n", r.stdout)
    # An empty entry means nothing; Wine leaves a trailing separator where it took one out.
    return [entry for entry in value.decode().split(";") if entry]


def assert_windows_manual(data):
    # Notepad's line ends, and every word whole, so that a search finds it.
    assert data.count(b"\n") > 100 and data.count(b"\n") == data.count(b"\r\n")
    text = data.decode().replace("\r\n", "\n")
    assert not re.search(r"\w[-\u2010]$", text, re.M)
    assert "%AppData%" in text and "$OutputEncoding" in text and "chcp 65001" in text
    assert "semicolon" in text and "may leave it behind" in " ".join(text.split())
    assert "XDG_CONFIG_HOME" not in text and "0600" not in text


def product_version(msi):
    properties = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True, text=True,
                                check=True).stdout
    return re.search(r"^ProductVersion\t(\S+)", properties, re.M)[1]


def file_version(exe):
    return re.search(r'VALUE "FileVersion", "([^"]+)"', tool("windres", "-i", exe, "-O", "rc"))[1]


def test_the_installer_installs_runs_and_removes_cleanly(machine, tmp_path):
    prefix, env = machine
    msi = windows(BUILD.parent / f"{NAME}.msi")
    folder = prefix / "drive_c" / "Program Files" / "nimbrel-link"
    before = system_path(env)

    r = wine("msiexec", "/i", msi, "/qn", env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in folder.iterdir()) == FILES
    staged = BUILD.parent / "stage" / NAME
    for name in FILES:
        assert (folder / name).read_bytes() == (staged / name).read_bytes(), name
    assert_windows_manual((folder / "nimbrel-link.txt").read_bytes())
    assert system_path(env) == before + ["C:\\Program Files\\nimbrel-link\\"]
    # A new command prompt finds the program on PATH, wherever it stands.
    r = wine("cmd", "/c", "nimbrel-link --version", env=env, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"nimbrel-link 1.0.0\n"), r.stderr
    r = wine("reg", "query", UNINSTALL_KEY, "/s", env=env)
    assert b"nimbrel-link" in r.stdout  # listed under Apps & features

    r = wine("msiexec", "/x", msi, "/qn", env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert not folder.exists()
    assert system_path(env) == before
    r = wine("cmd", "/c", "nimbrel-link --version", env=env, cwd=tmp_path)
    assert b"nimbrel-link 1.0.0" not in r.stdout
    r = wine("reg", "query", UNINSTALL_KEY, "/s", env=env)
    assert b"nimbrel-link" not in r.stdout


def make_installer(stage, out, version_quad):
    """The installer of the files in `stage`, as the build makes it, with the given version."""
    settings = (BUILD.parent / "downloads-settings.cmake").read_text()
    settings = re.sub(r'set\(VERSION_QUAD "[^"]+"\)', f'set(VERSION_QUAD "{version_quad}")', settings)
    (out / "settings.cmake").write_text(settings)
    subprocess.run(["cmake", f"-DSETTINGS={out / 'settings.cmake'}", "-DMAKE=msi", f"-DSTAGE={stage}",
                    f"-DSYMBOLS={out}", f"-DOUT={out}", f"-DWORK={out / 'work'}", "-P",
                    str(ROOT / "packaging" / "windows" / "downloads.cmake")], check=True, capture_output=True)
    return out / f"{NAME}.msi"


def installed_products(env):
    r = wine("reg", "query", UNINSTALL_KEY, "/s", "/v", "DisplayName", env=env)
    return re.findall(rb"DisplayName\s+REG_SZ\s+(nimbrel-link)\r?\n", r.stdout)


@pytest.mark.parametrize("later", [True, False], ids=["a higher build number", "the same build number"])
def test_a_rebuild_installs_over_the_build_before(machine, tmp_path, later):
    # A rebuild of the same version gives other bytes (a newer OpenSSL, say): its installer
    # must replace the installed program, not report success and leave the old one.
    prefix, env = machine
    folder = prefix / "drive_c" / "Program Files" / "nimbrel-link"
    first = BUILD.parent / f"{NAME}.msi"
    version = product_version(first)
    major, minor, patch, build = version.split(".")
    stage = tmp_path / "stage"
    shutil.copytree(BUILD.parent / "stage" / NAME, stage)
    rebuilt = (stage / "nimbrel-link.exe").read_bytes() + b"rebuilt"
    (stage / "nimbrel-link.exe").write_bytes(rebuilt)
    out = tmp_path / "out"
    out.mkdir()
    second = make_installer(stage, out, f"{major}.{minor}.{patch}.{int(build) + 1 if later else build}")

    before = system_path(env)
    r = wine("msiexec", "/i", windows(first), "/qn", env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert (folder / "nimbrel-link.exe").read_bytes() != rebuilt
    r = wine("msiexec", "/i", windows(second), "/qn", env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert (folder / "nimbrel-link.exe").read_bytes() == rebuilt
    assert len(installed_products(env)) == 1
    assert system_path(env) == before + ["C:\\Program Files\\nimbrel-link\\"]
    # Run by its path: Wine's cmd stops its PATH search at the empty entry that Wine's
    # removal of the old entry leaves behind (";;"), which Windows does not leave.
    r = wine(str(folder / "nimbrel-link.exe"), "--version", env=env, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"nimbrel-link 1.0.0\n"), r.stderr

    r = wine("msiexec", "/x", windows(second), "/qn", env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert not folder.exists() and installed_products(env) == []
    assert system_path(env) == before


def test_the_zip_holds_the_program_and_the_windows_manual():
    with zipfile.ZipFile(BUILD.parent / f"{NAME}.zip") as z:
        assert sorted(z.namelist()) == [f"{NAME}/{name}" for name in FILES]
        staged = BUILD.parent / "stage" / NAME
        for name in FILES:
            assert z.read(f"{NAME}/{name}") == (staged / name).read_bytes(), name
        assert_windows_manual(z.read(f"{NAME}/nimbrel-link.txt"))
        # The libraries the program carries inside it, each with the notice its licence
        # asks to go with it.
        notices = z.read(f"{NAME}/THIRD-PARTY-NOTICES.txt").decode()
        for library, sentence in (("openssl", "Apache License"), ("curl", "Permission to use, copy"),
                                  ("mingw-w64", "Permission is hereby granted")):
            at = notices.find("\n" + library + " ")
            assert at >= 0 and sentence in notices[at:], library


def tool(name, *args):
    r = subprocess.run([f"x86_64-w64-mingw32-{name}", *map(str, args)], capture_output=True, check=True)
    return r.stdout.decode()


def build_date():
    """The build's SOURCE_DATE_EPOCH, as cmake/hardening.cmake takes it."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    r = subprocess.run(["dpkg-parsechangelog", "-l", ROOT / "packaging" / "changelog", "-STimestamp"],
                       capture_output=True, check=True)
    return int(r.stdout)


def test_the_program_is_a_windows_grade_executable():
    shipped = BUILD.parent / "stage" / NAME / "nimbrel-link.exe"
    resources = tool("windres", "-i", shipped, "-O", "rc")
    # The fourth field is the build number: the day (YYDDD) of the newest of the build's
    # inputs, never older than the change log's newest entry; the installer says the same.
    version = file_version(shipped)
    day = time.gmtime(build_date())
    assert re.fullmatch(r"1\.0\.0\.\d{5}", version) and int(version.split(".")[3]) >= int(
        f"{day.tm_year % 100}{day.tm_yday:03d}"), version
    assert product_version(BUILD.parent / f"{NAME}.msi") == version
    for line in (f'VALUE "ProductVersion", "{version}"', 'VALUE "ProductName", "nimbrel-link"',
                 'VALUE "OriginalFilename", "nimbrel-link.exe"', "FILEVERSION " + ", ".join(version.split(".")),
                 'VALUE "LegalCopyright", "Copyright 2026 The nimbrel-link authors; Apache License 2.0"'):
        assert line in resources
    manifest = "".join(re.findall(r'^\s*"(.*)"$', resources.split("RT_MANIFEST", 1)[1], re.M))
    manifest = manifest.replace('""', '"')
    assert '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true' in manifest
    assert '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' in manifest  # 10 and 11
    assert '<requestedExecutionLevel level="asInvoker"' in manifest
    header = tool("objdump", "-p", shipped)
    for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
        assert re.search(rf"^\s+{flag}$", header, re.M), flag
    # Nothing writes to the resources: the section is read-only.
    sections = tool("objdump", "-h", shipped)
    assert re.search(r"\.rsrc .*\n\s+CONTENTS, ALLOC, LOAD, READONLY, DATA\n", sections), sections
    (when,) = re.findall(r"^Time/Date\s+(.+)$", header, re.M)
    assert time.strftime("%a %b %d %H:%M:%S %Y", time.localtime(build_date())) == when.strip()
    # The stack protector's checks are in the program (its symbols are in the unstripped one).
    symbols = tool("nm", BUILD.parent / "nimbrel-link.exe")
    assert re.search(r" T __stack_chk_fail$", symbols, re.M) and "__stack_chk_guard" in symbols
    imports = set(re.findall(r"DLL Name: (\S+)", header))
    assert {name.lower() for name in imports} <= {
        "advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll",
        "shell32.dll", "user32.dll", "ws2_32.dll", "secur32.dll"}, imports


def test_the_debug_symbols_belong_to_the_program():
    shipped = BUILD.parent / "stage" / NAME / "nimbrel-link.exe"
    with zipfile.ZipFile(BUILD.parent / f"{NAME}-symbols.zip") as z:
        assert sorted(z.namelist()) == [f"{NAME}/nimbrel-link.debug", f"{NAME}/nimbrel-link.pdb"]
        pdb = z.read(f"{NAME}/nimbrel-link.pdb")
        dwarf = z.read(f"{NAME}/nimbrel-link.debug")
    # Windows' debuggers match a PDB by the signature in the program's CodeView record...
    (signature,) = re.findall(r"format RSDS signature ([0-9a-f]{32}) age 1 pdb nimbrel-link\.pdb",
                              tool("objdump", "-p", shipped))
    raw = bytes.fromhex(signature)
    guid = raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]  # as a GUID's fields lie in memory
    assert guid in pdb or raw in pdb
    # ... and gdb finds the DWARF file by the name and checksum in .gnu_debuglink.
    dump = tool("objdump", "-s", "-j", ".gnu_debuglink", shipped)
    # " ADDRESS HEX HEX HEX HEX  TEXT": two blanks end the hex words.
    link = bytes.fromhex("".join("".join(line.split("  ")[0].split()[1:]) for line in dump.splitlines()
                                 if re.match(r"^ [0-9a-f]{4,} ", line)))
    name, crc = link.split(b"\0", 1)[0], int.from_bytes(link[-4:], "little")
    assert (name, crc) == (b"nimbrel-link.debug", zlib.crc32(dwarf))
    assert b".debug_info" in dwarf or b"debug_info" in dwarf
