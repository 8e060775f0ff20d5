# SPDX-License-Identifier: Apache-2.0
"""The command table, help and version, exactly as printed."""

import pytest

from program import WINDOWS, environment, posix_only, run, shown

FIXED_LINES = (
    "Nimbrel Link 1.0.0 \u2014 alerts from this machine to a phone.\n"
    "\n"
    "  nimbrel-link enroll NB-GESN-NSCH [--name prod-ny-3] [--relay URL]\n"
    "      Spend an enrolment code from the phone (Alerts app -> Add a server, or\n"
    "      Settings -> Alerts from your servers). Once per machine.\n"
    "\n"
    "  nimbrel-link send [--sev1|--sev2|--sev3] [--service NAME] [flags] \"title\" [\"detail\"]\n"
    "  nimbrel-link send --stdin        read one alert as JSON on stdin\n"
    "      Put an alert on the phone's board. Exits non-zero if no phone took it.\n"
    "      --key K     what counts as \"the same alert\" when it repeats\n"
    "      --link URL  where to look: a dashboard, a runbook\n"
    "      --topic T   which board this belongs to, if you keep more than one\n"
    "      --source S  who is sending (default: this machine's hostname)\n"
    "      --to NAME   one enrolled phone only (default: all of them)\n"
    "      --json      machine-readable result\n"
    "\n"
    "  nimbrel-link test         send a sev3 so you can watch one arrive\n"
    "  nimbrel-link status       the phones this machine can reach, and how it went\n"
    "  nimbrel-link forget NAME  stop sending to one phone (revoke it from the phone too)\n"
    "\n"
)


def help_text(path):
    return (FIXED_LINES + "Config: " + path + " (mode 600).\n").encode()


def test_fixed_lines_are_as_long_as_promised():
    assert len((FIXED_LINES + "Config: ").encode()) == 1113


@pytest.mark.parametrize("args", [[], ["help"], ["-h"], ["--help"], ["help", "send"], ["--help", "x", "y"]])
def test_help(args, tmp_path):
    cfg = tmp_path / "c.json"
    r = run(*args, env=environment(NIMBREL_LINK_CONFIG=cfg))
    assert (r.returncode, r.stdout, r.stderr) == (0, help_text(shown(cfg)), b"")


@pytest.mark.parametrize("args", [["version"], ["-v"], ["--version"], ["version", "anything"]])
def test_version(args):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"nimbrel-link 1.0.0\n", b"")


@pytest.mark.parametrize("word", ["Help", "HELP", "-H", "--Help", "Send", "-help", "--h", "-version",
                                  "enrolls", "--json", "", "s\u00e9nd", "status "])
def test_unknown_words(word, tmp_path):
    cfg = tmp_path / "c.json"
    r = run(word, "status", env=environment(NIMBREL_LINK_CONFIG=cfg))
    assert r.returncode == 2
    assert r.stderr == b"no such command: " + word.encode() + b"\n\n"
    assert r.stdout == help_text(shown(cfg))


XDG = "the directory is %AppData% there (the unit tests cover its lookup under Wine)"


@pytest.mark.parametrize("env, path", [
    ({"NIMBREL_LINK_CONFIG": "relative/./odd//x.json"}, "relative/./odd//x.json"),
    pytest.param({"NIMBREL_LINK_CONFIG": "", "XDG_CONFIG_HOME": "/xdg/home/", "HOME": "/h"},
                 "/xdg/home/nimbrel-link/config.json", marks=posix_only(XDG)),
    pytest.param({"XDG_CONFIG_HOME": "not/absolute", "HOME": "/home/op"},
                 "/home/op/.config/nimbrel-link/config.json", marks=posix_only(XDG)),
    pytest.param({"HOME": ""}, ".config/nimbrel-link/config.json", marks=posix_only(XDG)),
])
def test_help_shows_the_configuration_path(env, path):
    r = run("help", env=environment(**{"HOME": None, **env}))
    assert r.stdout == help_text(path)


@pytest.mark.skipif(not WINDOWS, reason="Windows only: the configuration under %AppData%")
def test_help_shows_the_configuration_under_appdata():
    r = run("help", env=environment())
    assert r.stdout.startswith(FIXED_LINES.encode() + b"Config: C:\\users\\")
    assert r.stdout.endswith(b"\\AppData\\Roaming\\nimbrel-link\\config.json (mode 600).\n")


@pytest.mark.parametrize("args, status", [(["help"], 0), (["version"], 0), (["nope"], 2)])
def test_a_closed_output_does_not_change_the_exit_status(args, status):
    import os
    import subprocess
    from program import BIN
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody will read what the program writes
    try:
        r = subprocess.run([str(BIN), *args], stdout=write_end, stderr=write_end, env=environment())
    finally:
        os.close(write_end)
    assert r.returncode == status
