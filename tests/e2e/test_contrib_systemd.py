# SPDX-License-Identifier: Apache-2.0
"""systemd: the units pass systemd-analyze verify, the drop-in attaches the alert to every
service but not to itself, and the OnFailure= helper sends what a failed unit left behind."""

import os
import shutil
import socket
import subprocess

import pytest

from contrib_support import CONTRIB, installed_paths, linked, run_helper, shown, tool  # noqa: F401

HOST = socket.gethostname()
UNAME = os.uname().nodename
GUARD = "nimbrel-link-onfailure@.service.d/10-nimbrel-onfailure.conf"


@pytest.fixture
def units(tmp_path):
    """The shipped units and drop-ins in a unit directory of their own, helpers in the tree."""
    d = tmp_path / "units"
    shutil.copytree(CONTRIB / "systemd", d)
    for f in d.glob("*.service"):
        f.write_text(installed_paths(f.read_text()))
    (d / "demo.service").write_text("[Unit]\nDescription=demo\n[Service]\nType=oneshot\nExecStart=/bin/false\n")
    return d


def verify(units, *names, debug=False):
    analyze = tool("systemd-analyze", "systemd")
    env = dict(os.environ, SYSTEMD_UNIT_PATH=f"{units}:")
    if debug:
        env["SYSTEMD_LOG_LEVEL"] = "debug"
    return subprocess.run([analyze, "verify", "--man=no", *names], capture_output=True, env=env,
                          timeout=120)


def test_units_verify_cleanly(units):
    r = verify(units, "demo.service", "nimbrel-link-onfailure@demo.service", "nimbrel-webhook.service",
               "nimbrel-outbox-drain@root.service", "nimbrel-outbox-drain@root.timer")
    # systemd-analyze exits 0 on unknown keys and wrong values: only its silence counts.
    assert (r.returncode, r.stderr.decode()) == (0, "")


def test_the_drop_in_reaches_every_service_but_not_the_alert_itself(units):
    demo = verify(units, "demo.service", debug=True).stderr.decode()
    assert "nimbrel-link-onfailure@demo.service" in demo
    handler = verify(units, "nimbrel-link-onfailure@demo.service", debug=True).stderr.decode()
    assert f"Skipping overridden file '{units}/service.d/10-nimbrel-onfailure.conf'" in handler
    assert "infinite recursion" not in handler
    # Without the guard, only systemd's own loop detection would stand in the way.
    (units / GUARD).unlink()
    unguarded = verify(units, "nimbrel-link-onfailure@demo.service", debug=True).stderr.decode()
    assert "infinite recursion" in unguarded


FAKE_SYSTEMCTL = """#!/bin/sh
echo "systemctl $*" >> "$FAKE_LOG"
printf '%s\\n' "$FAKE_STATE"
"""
FAKE_JOURNALCTL = """#!/bin/sh
echo "journalctl $*" >> "$FAKE_LOG"
printf 'starting backup\\n--partition /var is full\\n\\033[31mcaf\\351 failed\\033[0m\\n'
"""

STATE = ("Description=Nightly backup\nResult=exit-code\nExecMainCode=1\nExecMainStatus=3\n"
         "InvocationID=0123456789abcdef0123456789abcdef")
JOURNAL = "starting backup\n--partition /var is full\ncaf\ufffd failed"

# (argument, environment, title, journal selection)
CASES = [
    ("backup", dict(FAKE_STATE=STATE),
     "backup.service failed: exit-code, exit status 3 (Nightly backup)",
     "_SYSTEMD_INVOCATION_ID=0123456789abcdef0123456789abcdef"),
    # As systemd starts the handler: the MONITOR_* variables win over systemctl.
    ("getty@tty1", dict(FAKE_STATE="Description=getty@tty1.service\nResult=success",
                        MONITOR_SERVICE_RESULT="signal", MONITOR_EXIT_CODE="killed",
                        MONITOR_EXIT_STATUS="KILL", MONITOR_INVOCATION_ID="feedface"),
     "getty@tty1.service failed: signal, signal KILL", "_SYSTEMD_INVOCATION_ID=feedface"),
    ("nightly.timer", dict(FAKE_STATE="Result=resources"),
     "nightly.timer failed: resources", "-u nightly.timer"),
]


@pytest.mark.parametrize("unit,env,title,selection", CASES)
def test_the_helper_sends_the_unit_and_its_last_lines(linked, tmp_path, unit, env, title, selection):
    fakes = tmp_path / "fakes"
    fakes.mkdir()
    for name, text in (("systemctl", FAKE_SYSTEMCTL), ("journalctl", FAKE_JOURNALCTL)):
        (fakes / name).write_text(text)
        (fakes / name).chmod(0o755)
    log = tmp_path / "calls"
    path = f"{fakes}:{linked.env()['PATH']}"
    r = run_helper("nimbrel-onfailure", unit, env=linked.env(PATH=path, FAKE_LOG=log,
                                                            NIMBREL_ONFAILURE_SEV="sev1", **env))
    assert (r.returncode, r.stderr) == (0, b"")
    full = unit if "." in unit else unit + ".service"
    assert [shown(a) for a in linked.alerts()] == [dict(
        sev="sev1", service=full, title=title, detail=JOURNAL, source=HOST,
        key=f"systemd|{UNAME}|{full}")]
    calls = log.read_text()
    assert f"journalctl --no-pager --quiet -o cat -n 20 {selection}\n" in calls
    assert f"-- {full}\n" in calls  # systemctl show is asked about the unit, not an option


def test_a_relay_that_is_down_is_tried_again_and_a_revoked_machine_is_not(linked, tmp_path):
    env = linked.env(PATH=f"/nonexistent:{linked.env()['PATH']}", NIMBREL_RETRY_WAITS="0 0",
                     NIMBREL_ONFAILURE_LINES="x")
    relay = linked.relay
    relay.script("deliver", times=2, status=503)
    r = run_helper("nimbrel-onfailure", "db.service", env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert len(relay.find_requests("deliver")) == 3
    assert linked.alerts()[0]["title"] == "db.service failed"
    relay.script("deliver", times=None, status=401, body={"error": "bad_token"})
    r = run_helper("nimbrel-onfailure", "db.service", env=env)
    assert r.returncode == 1
    assert len(relay.find_requests("deliver")) == 4
    assert r.stderr.startswith(b"nimbrel-onfailure: the alert about db.service was not taken: ")
    assert "this machine was revoked from that phone" in r.stderr.decode()
    # Away for all the tries: the alert waits in the outbox, and the journal says so.
    relay.clear_scripts()
    relay.script("deliver", times=None, status=503)
    r = run_helper("nimbrel-onfailure", "db.service", env=env)
    assert (r.returncode, r.stderr) == (0, b"nimbrel-onfailure: db.service: kept in the outbox for nimbrel-outbox "
                                           b"drain: ops-phone: the relay said 503\n")
    r = run_helper("nimbrel-onfailure", env=env)
    assert (r.returncode, r.stderr) == (2, b"usage: nimbrel-onfailure UNIT\n")
