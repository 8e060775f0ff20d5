# SPDX-License-Identifier: Apache-2.0
"""Shared pieces of the tests of contrib/: an enrolled configuration, the helpers' paths,
and an environment in which `nimbrel-link` by name is the program under test."""

import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from program import BIN, ROOT, environment, replace_file, run

CONTRIB = ROOT / "contrib"
HELPERS = CONTRIB / "bin"
LIBEXEC = "/usr/libexec/nimbrel-link/"
PYTHON = "/usr/bin/python3"


def helper(name):
    return str(HELPERS / name)


def installed_paths(text):
    """A snippet's text with the installed helper paths pointing into the source tree."""
    return text.replace(LIBEXEC, str(HELPERS) + "/")


def tool(name, package):
    """Path of an outside tool, or a skip that says which package would bring it."""
    path = shutil.which(name) or (name if os.path.isabs(name) and os.access(name, os.X_OK) else None)
    if not path:
        pytest.skip(f"{name} is not installed (Debian package {package}; scripts/test installs it)")
    return path


class Linked:
    """A configuration file with one phone enrolled through the program itself."""

    def __init__(self, relay, tmp_path, name="ops-phone"):
        self.relay = relay
        self.dir = tmp_path
        self.cfg = tmp_path / "conf" / "config.json"
        self.outbox = tmp_path / "state" / "outbox.db"
        self.bindir = tmp_path / "bin"
        self.bindir.mkdir(exist_ok=True)
        # Examples call `nimbrel-link` by name, as installed; here that is the build.
        (self.bindir / "nimbrel-link").symlink_to(BIN)
        self.phone = relay.new_phone()
        r = run("enroll", self.phone.new_code(), f"--name={name}", "--relay", relay.base_url,
                env=self.env())
        assert r.returncode == 0, r.stderr
        self._collected(self.phone)

    def _collected(self, phone):
        # A phone that collects its inbox, so that sends carry no "never collected" warning.
        for l in phone.links:
            self.relay.set_read_ago(l.id, 0)

    def env(self, **more):
        base = dict(NIMBREL_LINK_CONFIG=self.cfg, SSL_CERT_FILE=self.relay.ca_file,
                    NIMBREL_LINK_PROGRAM=BIN, NIMBREL_OUTBOX=self.outbox, XDG_STATE_HOME=self.dir / "xdg-state",
                    PATH=f"{self.bindir}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}")
        base.update(more)
        return environment(**base)

    def add_phone(self, name):
        phone = self.relay.new_phone()
        r = run("enroll", phone.new_code(), f"--name={name}", "--relay", self.relay.base_url,
                env=self.env())
        assert r.returncode == 0, r.stderr
        self._collected(phone)
        return phone

    @property
    def opened(self):
        """What the phones opened, in arrival order, as (phone name, alert dict)."""
        return [(o.name, o.alert) for o in self.relay.opened]

    def alerts(self):
        return [a for _, a in self.opened]


@pytest.fixture
def linked(relay, tmp_path):
    return Linked(relay, tmp_path)


def shown(alert):
    """The members that an operator sees, without the time."""
    return {k: v for k, v in alert.items() if k != "at"}


def run_helper(name, *args, env, stdin=None, timeout=60, cwd=None):
    cmd = [helper(name), *args]
    return subprocess.run(cmd, input=stdin, capture_output=True, env=env, timeout=timeout, cwd=cwd)


def json_line(out):
    return json.loads(out.decode("utf-8"))




class Check:
    """A plugin whose state and output the test sets. Both live in one file, replaced by one
    rename and read through one open, so that a check that the daemon runs while the test
    changes the state sees the old state or the new one, never the code of one with the
    output of the other."""

    def __init__(self, directory, name):
        self.dir = directory / name
        self.dir.mkdir(parents=True)
        self.path = self.dir / "check"
        self.path.write_text(f'#!/bin/sh\nexec 3<"{self.dir}/state"\nread -r code <&3\ncat <&3\n'
                             'exit "$code"\n')
        self.path.chmod(0o755)

    def set(self, code, output):
        replace_file(self.dir / "state", f"{code}\n{output}")


def for_test(text, linked):
    """A shipped snippet with the helpers of the tree, the build, the test's configuration,
    and no wait before a retry."""
    text = installed_paths(text).replace("/usr/bin/nimbrel-link", str(BIN))
    text = text.replace("NIMBREL_RETRY_WAITS=5 ", "NIMBREL_RETRY_WAITS=0 ").replace('"5 15"', '"0 0"')
    text = text.replace("/var/lib/nagios/nimbrel-link/outbox.db", str(linked.outbox))
    return text.replace("/var/lib/nagios/nimbrel-link/config.json", str(linked.cfg))


def wait_for_alerts(linked, count, daemon, timeout=30):
    ok = linked.relay.wait_for(lambda relay: len(relay.opened) >= count or daemon.poll() is not None,
                               timeout=timeout)
    assert ok and daemon.poll() is None, f"{len(linked.relay.opened)} of {count} alerts arrived"
    return [shown(a) for a in linked.alerts()]


def disk_warning_then_recovery(checks, linked, daemon, source, first=3):
    """A monitoring daemon's disk check goes to WARNING, then back to OK: each state change
    reaches the phone as the next alert, with the service's key."""
    steps = [((1, "DISK WARNING - 91% used\n"), dict(sev="sev2", title="PROBLEM: Disk var on web1 is WARNING",
                                                      detail="DISK WARNING - 91% used")),
             ((0, "DISK OK\n"), dict(sev="sev3", title="RECOVERY: Disk var on web1 is OK", detail="DISK OK"))]
    for n, ((code, output), expected) in enumerate(steps, start=first):
        checks["disk"].set(code, output)
        alert = wait_for_alerts(linked, n, daemon)[-1]
        assert alert == dict(expected, service="Disk var", source=source, key="web1!Disk var")


def waiting_in_outbox(linked, daemon, title, timeout=60):
    """Waits until the outbox holds exactly one entry, with this title, waiting for the
    next drain (the helper that put it there is done with it)."""
    deadline = time.monotonic() + timeout
    while True:
        r = run_helper("nimbrel-outbox", "list", "--json", env=linked.env())
        entries = json.loads(r.stdout) if r.returncode == 0 else None
        if entries and [(e["status"], e["title"], e["delivering"]) for e in entries] == [("pending", title, False)]:
            return
        assert time.monotonic() < deadline and daemon.poll() is None, entries
        time.sleep(0.2)


def outage_while_a_check_fails_and_recovers(checks, linked, daemon, n):
    """The relay is away (for minutes, in the field) while the disk check fails and
    recovers; the drain timer runs meanwhile. The problem waits in the outbox, the recovery
    replaces it there, and once the relay is back the phone gets the recovery, once."""
    relay = linked.relay
    relay.script("deliver", times=None, drop=True)

    def drain():
        return run_helper("nimbrel-outbox", "drain", env=linked.env()).returncode

    steps = [((2, "DISK CRITICAL - 100% used\n"), "PROBLEM: Disk var on web1 is CRITICAL"),
             ((0, "DISK OK\n"), "RECOVERY: Disk var on web1 is OK")]
    for (code, output), title in steps:
        checks["disk"].set(code, output)
        waiting_in_outbox(linked, daemon, title)
        assert drain() == 0  # still away: it waits on
    assert len(linked.alerts()) == n - 1
    relay.clear_scripts()
    assert drain() == 0
    assert [a["title"] for a in linked.alerts()[n - 2:]] == ["RECOVERY: Disk var on web1 is OK"] * 2
    r = run_helper("nimbrel-outbox", "list", env=linked.env())
    assert r.stdout == ("nothing waits in %s\n" % linked.outbox).encode()


def retried_then_refused(checks, linked, daemon, log, n):
    """A relay that is busy once is tried again and the alert arrives; a refusal that no
    retry mends is written, with its reason, in the monitoring daemon's own log."""
    relay = linked.relay
    relay.script("deliver", times=1, status=503)
    before = len(relay.find_requests("deliver"))
    checks["disk"].set(1, "DISK WARNING - 95% used\n")
    assert wait_for_alerts(linked, n, daemon)[-1]["title"] == "PROBLEM: Disk var on web1 is WARNING"
    assert len(relay.find_requests("deliver")) == before + 2
    relay.script("deliver", times=None, status=401, body={"error": "bad_token"})
    checks["disk"].set(2, "DISK CRITICAL - 100% used\n")
    reason = "nimbrel-send: not taken: ops-phone: this machine was revoked from that phone"
    assert relay.wait_for(lambda _: log.exists() and reason in log.read_text(errors="replace"), timeout=60), \
        log.read_text(errors="replace")[-3000:] if log.exists() else "no log"
    assert len(linked.alerts()) == n


__all__ = ["outage_while_a_check_fails_and_recovers", "retried_then_refused", "disk_warning_then_recovery",
           "CONTRIB", "HELPERS", "LIBEXEC", "PYTHON", "Check", "Linked", "for_test", "helper", "installed_paths",
           "json_line", "linked", "run_helper", "shown", "tool", "waiting_in_outbox", "wait_for_alerts"]
