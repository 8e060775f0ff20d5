# SPDX-License-Identifier: Apache-2.0
"""The Windows downloads as an administrator uses them, under Wine: the installer installed
per machine (msiexec /i), the program found on the system PATH, then removed (msiexec /x)
with nothing left; the zip's files; and the program itself as Windows sees it: its
version resource, manifest, hardening, time stamp and imports."""

import os
import re
import shutil
import subprocess
import time
import zipfile

import pytest

from program import BUILD, ROOT, WINDOWS, environment, wine

pytestmark = pytest.mark.skipif(not WINDOWS, reason="Windows only: its downloads")

NAME = "nimbrel-link-1.0.0-win64"
FILES = ["LICENSE.txt", "README.md", "nimbrel-link.exe", "nimbrel-link.txt"]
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


def assert_windows_manual(text):
    assert "%AppData%" in text and "$OutputEncoding" in text and "chcp 65001" in text
    assert "XDG_CONFIG_HOME" not in text and "0600" not in text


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
    assert_windows_manual((folder / "nimbrel-link.txt").read_text())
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


def test_the_zip_holds_the_program_and_the_windows_manual():
    with zipfile.ZipFile(BUILD.parent / f"{NAME}.zip") as z:
        assert sorted(z.namelist()) == [f"{NAME}/{name}" for name in FILES]
        staged = BUILD.parent / "stage" / NAME
        for name in FILES:
            assert z.read(f"{NAME}/{name}") == (staged / name).read_bytes(), name
        assert_windows_manual(z.read(f"{NAME}/nimbrel-link.txt").decode())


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
    for line in ('VALUE "FileVersion", "1.0.0"', 'VALUE "ProductName", "nimbrel-link"',
                 'VALUE "OriginalFilename", "nimbrel-link.exe"', "FILEVERSION 1, 0, 0, 0"):
        assert line in resources
    manifest = "".join(re.findall(r'^\s*"(.*)"$', resources.split("RT_MANIFEST", 1)[1], re.M))
    manifest = manifest.replace('""', '"')
    assert '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true' in manifest
    assert '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' in manifest  # 10 and 11
    assert '<requestedExecutionLevel level="asInvoker"' in manifest
    header = tool("objdump", "-p", shipped)
    for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
        assert re.search(rf"^\s+{flag}$", header, re.M), flag
    (when,) = re.findall(r"^Time/Date\s+(.+)$", header, re.M)
    assert time.strftime("%a %b %d %H:%M:%S %Y", time.localtime(build_date())) == when.strip()
    # The stack protector's checks are in the program (its symbols are in the unstripped one).
    symbols = tool("nm", BUILD.parent / "nimbrel-link.exe")
    assert re.search(r" T __stack_chk_fail$", symbols, re.M) and "__stack_chk_guard" in symbols
    imports = set(re.findall(r"DLL Name: (\S+)", header))
    assert {name.lower() for name in imports} <= {
        "advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "shell32.dll",
        "user32.dll", "ws2_32.dll", "secur32.dll"}, imports
