# SPDX-License-Identifier: Apache-2.0
"""nimbrel-run, for cron: silent on success, one alert on failure, the command's own exit
status always, and the output printed when the alert could not go."""

import shlex
import socket

import pytest

from contrib_support import linked, run_helper, shown  # noqa: F401

HOST = socket.gethostname()
FAIL = "echo out; echo --err >&2; exit 3"
MANY = "for i in $(seq 1 50); do echo line $i; done; exit 1"

# (nimbrel-run arguments, exit status, what the phone opens besides source and time)
CASES = [
    (["--", "sh", "-c", "echo fine"], 0, None),
    (["-s", "critical", "-n", "backup", "--", "sh", "-c", FAIL], 3,
     dict(sev="sev1", service="backup", title="backup failed with exit status 3",
          detail=f"$ sh -c '{FAIL}'\nout\n--err", key=f"cron|{HOST}|backup")),
    (["-ssev3", "-k", "nightly", "sh", "-c", MANY], 1,
     dict(sev="sev3", service="cron", title="sh failed with exit status 1",
          detail=f"$ sh -c '{MANY}'\n\u2026\n" + "\n".join(f"line {i}" for i in range(11, 51)), key="nightly")),
    (["--", "sh", "-c", "kill -9 $$"], 137,
     dict(sev="sev2", service="cron", title="sh was killed by SIGKILL", detail="$ sh -c 'kill -9 $$'\n(no output)",
          key=f"cron|{HOST}|sh -c 'kill -9 $$'")),
    (["--", "/nonexistent/backup", "--full"], 127,
     dict(sev="sev2", service="cron", title="backup could not be started",
          detail="$ /nonexistent/backup --full\nnimbrel-run: cannot run /nonexistent/backup: No such file or directory",
          key=f"cron|{HOST}|/nonexistent/backup --full")),
]


@pytest.mark.parametrize("args,status,expected", CASES)
def test_silent_on_success_one_alert_on_failure(linked, args, status, expected):
    r = run_helper("nimbrel-run", *args, env=linked.env())
    assert (r.returncode, r.stdout, r.stderr) == (status, b"", b"")
    assert [shown(a) for a in linked.alerts()] == ([dict(expected, source=HOST)] if expected else [])


def test_t_sends_to_one_phone(linked):
    linked.add_phone("spare")
    r = run_helper("nimbrel-run", "-t", "SPARE", "--", "false", env=linked.env())
    assert r.returncode == 1
    assert [name for name, _ in linked.opened] == ["spare"]


def test_when_the_alert_cannot_go_the_output_is_printed_for_cron_to_mail(linked):
    relay = linked.relay
    env = linked.env(NIMBREL_RETRY_WAITS="0")
    relay.script("deliver", times=None, status=503)
    r = run_helper("nimbrel-run", "-r", "2", "--", "sh", "-c", FAIL, env=env)
    assert (r.returncode, r.stdout) == (3, b"out\n--err\n")
    assert r.stderr == (b"nimbrel-run: sh failed with exit status 3; the alert was not sent: "
                        b"ops-phone: the relay said 503\n")
    assert len(relay.find_requests("deliver")) == 2  # tried again, a bounded number of times
    relay.clear_scripts()
    relay.script("deliver", times=None, status=401, body={"error": "bad_token"})
    r = run_helper("nimbrel-run", "--", "sh", "-c", FAIL, env=env)
    assert (r.returncode, r.stdout) == (3, b"out\n--err\n")
    assert b"this machine was revoked from that phone" in r.stderr
    assert len(relay.find_requests("deliver")) == 3  # a revoked machine is not tried again
    # No configuration at all: cron still gets the output.
    r = run_helper("nimbrel-run", "--", "sh", "-c", FAIL, env=linked.env(NIMBREL_LINK_CONFIG=linked.dir / "none.json"))
    assert (r.returncode, r.stdout) == (3, b"out\n--err\n")
    assert b"the alert was not sent: no phone enrolled yet" in r.stderr


def test_b_tells_the_phone_when_a_failed_job_is_back_to_normal(linked, tmp_path):
    env = linked.env(NIMBREL_RUN_STATE=tmp_path / "state", NIMBREL_RETRY_WAITS="0")
    key = f"cron|{HOST}|backup"
    # (command, what the phones have opened afterwards, as (sev, title))
    steps = [("true", []),
             ("false", [("sev2", "backup failed with exit status 1")]),
             ("false", [("sev2", "backup failed with exit status 1")] * 2),
             ("true", [("sev2", "backup failed with exit status 1")] * 2 + [("sev3", "backup back to normal")]),
             ("true", [("sev2", "backup failed with exit status 1")] * 2 + [("sev3", "backup back to normal")])]
    for command, opened in steps:
        r = run_helper("nimbrel-run", "-b", "-n", "backup", "--", command, env=env)
        assert (r.returncode, r.stdout, r.stderr) == (0 if command == "true" else 1, b"", b"")
        assert [(a["sev"], a["title"]) for a in linked.alerts()] == opened, command
        assert {a["key"] for a in linked.alerts()} <= {key}
    # A failure that never reached a phone is not followed by a back-to-normal alert.
    linked.relay.script("deliver", times=None, status=401, body={"error": "bad_token"})
    assert run_helper("nimbrel-run", "-b", "-n", "other", "--", "false", env=env).returncode == 1
    linked.relay.clear_scripts()
    assert run_helper("nimbrel-run", "-b", "-n", "other", "--", "true", env=env).returncode == 0
    assert len(linked.alerts()) == 3


MISUSE = [[], ["--"], ["-x", "true"], ["-s"], ["-r", "0", "true"]]


@pytest.mark.parametrize("args", MISUSE, ids=shlex.join)
def test_misuse_exits_2(linked, args):
    r = run_helper("nimbrel-run", *args, env=linked.env())
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.startswith(b"nimbrel-run: ") and b"usage: nimbrel-run" in r.stderr
    assert linked.alerts() == []
