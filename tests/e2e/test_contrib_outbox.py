# SPDX-License-Identifier: Apache-2.0
"""The outbox of the command-line helpers: nimbrel-send --outbox and nimbrel-run -o keep
what the relay cannot take now, a newer state of a key replaces one that waits, and
nimbrel-outbox drains, lists, retries and drops; each state reaches the phone once, the
latest last."""

import contextlib
import json
import socket
import sqlite3
import threading

import pytest

from contrib_support import linked, run_helper, shown  # noqa: F401

HOST = socket.gethostname()
REVOKED = dict(status=401, body={"error": "bad_token"})


def alert(title, key="web1!Disk var", **more):
    return json.dumps(dict(sev="sev1", title=title, key=key, **more)).encode()


def send(linked, body, *args):
    return run_helper("nimbrel-send", "--outbox", *args, env=linked.env(NIMBREL_RETRY_WAITS="0"), stdin=body)


def outbox(linked, *args):
    return run_helper("nimbrel-outbox", *args, env=linked.env())


def listed(linked, everything=False):
    r = outbox(linked, "list", "--json", *(["--all"] if everything else []))
    assert r.returncode == 0, r.stderr
    return [(e["status"], e["title"]) for e in json.loads(r.stdout)]


def drain(linked, *args):
    return outbox(linked, "drain", *args)


# (relay script, send's arguments, exit status, what it says, what the outbox then lists)
SENDS = [
    (None, [], 0, b"", []),
    (dict(times=None, status=503), [], 0,
     b"nimbrel-send: kept in the outbox for nimbrel-outbox drain: ops-phone: the relay said 503\n",
     [("pending", "Disk full")]),
    (dict(times=None, drop=True), [], 0,
     b"nimbrel-send: kept in the outbox for nimbrel-outbox drain: ops-phone: could not reach the relay: ",
     [("pending", "Disk full")]),
    (dict(times=None, **REVOKED), [], 1,
     "nimbrel-send: not taken: ops-phone: this machine was revoked from that phone \u2014 enrol it again\n".encode(),
     [("refused", "Disk full")]),
    (None, ["--to=nobody"], 1,
     b'nimbrel-send: not taken: no enrolled phone is named "nobody" (nimbrel-link status lists them)\n',
     [("refused", "Disk full")]),
]


@pytest.mark.parametrize("script,args,status,said,kept", SENDS)
def test_send_keeps_what_the_relay_cannot_take_now(linked, script, args, status, said, kept):
    relay = linked.relay
    if script:
        relay.script("deliver", **script)
    r = send(linked, alert("Disk full"), *args)
    assert (r.returncode, r.stdout) == (status, b"")
    assert r.stderr.startswith(said) and (said or not r.stderr)
    assert listed(linked) == kept
    tried = len(relay.find_requests("deliver"))
    assert tried == (0 if args else 1 if status else 2 if script else 1)  # one retry of what may mend
    relay.clear_scripts()
    r = drain(linked)
    assert r.returncode == 0, r.stderr
    # What waited goes once the relay is back; nothing else goes twice.
    assert [a["title"] for a in linked.alerts()] == ["Disk full"] * (status == 0)
    assert listed(linked) == [e for e in kept if e[0] == "refused"]


def test_a_newer_state_replaces_the_one_that_waits_and_drain_sends_it_once(linked):
    relay = linked.relay
    relay.script("deliver", times=None, drop=True)
    for title in ("PROBLEM: Disk var on web1 is CRITICAL", "RECOVERY: Disk var on web1 is OK"):
        assert send(linked, alert(title)).returncode == 0
        assert drain(linked).returncode == 0  # the timer, while the relay is still away
    assert listed(linked) == [("pending", "RECOVERY: Disk var on web1 is OK")]
    relay.clear_scripts()
    r = drain(linked)
    assert r.returncode == 0 and b"msg=delivered phones=1" in r.stderr
    assert drain(linked).returncode == 0
    assert [shown(a) for a in linked.alerts()] == [dict(sev="sev1", title="RECOVERY: Disk var on web1 is OK",
                                                         key="web1!Disk var", source=HOST)]
    assert listed(linked) == [] and listed(linked, everything=True) == [("delivered", "RECOVERY: Disk var on web1 "
                                                                                     "is OK")]


def test_two_runs_for_one_key_at_once_deliver_in_order(linked):
    relay = linked.relay
    relay.script("deliver", times=1, delay=1, process=True)
    first = threading.Thread(target=lambda: send(linked, alert("first state")))
    first.start()
    assert relay.wait_for(lambda r: r.find_requests("deliver"), timeout=30)
    # The first run is still delivering: the second leaves its state to it.
    r = send(linked, alert("second state"))
    assert (r.returncode, r.stderr) == (0, b"nimbrel-send: kept in the outbox for nimbrel-outbox drain: "
                                           b"another run is delivering it\n")
    first.join(timeout=60)
    assert [a["title"] for a in linked.alerts()] == ["first state", "second state"]
    assert listed(linked) == []


def test_operators_list_retry_and_drop(linked):
    relay = linked.relay
    # Before anything waited: nothing to show or do, and no outbox made for it.
    for args in (["list"], ["drain"]):
        assert outbox(linked, *args).returncode == 0
    assert outbox(linked, "list").stdout == ("nothing waits in %s\n" % linked.outbox).encode()
    assert not linked.outbox.parent.exists()
    relay.script("deliver", times=None, status=503)
    assert send(linked, alert("Disk full", key="disk")).returncode == 0
    assert send(linked, alert("Load high", key="load", topic="ops"), "--to=ops-phone").returncode == 0
    text = outbox(linked, "list").stdout.decode().split("\n")
    assert text[0].startswith("1  pending  since ") and text[0].endswith("  to all")
    assert text[1:3] == ["   key disk: Disk full", "   last problem: ops-phone: the relay said 503"]
    assert text[3].endswith("  to ops-phone  topic ops") and text[4] == "   key load: Load high"
    # (arguments, exit status, standard output, standard error)
    steps = [(["drop", "1"], 0, b"1 entry dropped\n", b""),
             (["drop", "1"], 1, b"0 entries dropped\n",
              b"nimbrel-outbox: not every entry named was found in a state to drop\n"),
             (["retry"], 2, b"",
              b"nimbrel-outbox: retry wants entry numbers or --all (nimbrel-outbox list shows them)\n"),
             (["retry", "--all"], 0, b"2 entries due now\n", b"")]
    for args, status, out, err in steps:
        r = outbox(linked, *args)
        assert (r.returncode, r.stdout, r.stderr) == (status, out, err), args
    relay.clear_scripts()
    assert drain(linked).returncode == 0
    # The dropped entry was made new by retry --all: both go, once each.
    assert sorted(a["title"] for a in linked.alerts()) == ["Disk full", "Load high"]
    assert outbox(linked, "list").stdout == ("nothing waits in %s\n" % linked.outbox).encode()


def test_drain_gives_up_past_the_maximum_age_and_says_so(linked):
    linked.relay.script("deliver", times=None, status=503)
    assert send(linked, alert("Disk full")).returncode == 0
    r = drain(linked, "--max-age", "0s")
    assert r.returncode == 1
    assert b'msg="given up" id=1 key="web1!Disk var" title="Disk full"' in r.stderr
    assert listed(linked) == [("given_up", "Disk full")]
    linked.relay.clear_scripts()
    assert outbox(linked, "retry", "1").returncode == 0 and drain(linked).returncode == 0
    assert [a["title"] for a in linked.alerts()] == ["Disk full"]


def test_run_o_keeps_a_failure_for_later_and_b_follows_it(linked, tmp_path):
    env = linked.env(NIMBREL_RUN_STATE=tmp_path / "run", NIMBREL_RETRY_WAITS="0")
    relay = linked.relay
    relay.script("deliver", times=None, status=503)
    r = run_helper("nimbrel-run", "-o", "-b", "-n", "backup", "--", "sh", "-c", "echo out; exit 3", env=env)
    # The output is not printed for cron to mail: the alert carries it, and waits.
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr == (b"nimbrel-run: backup failed with exit status 3; the alert waits in the outbox until the "
                        b"relay takes it: ops-phone: the relay said 503\n")
    relay.clear_scripts()
    assert drain(linked).returncode == 0
    r = run_helper("nimbrel-run", "-o", "-b", "-n", "backup", "--", "true", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert [(a["title"], a["key"]) for a in linked.alerts()] == [("backup failed with exit status 3",
                                                                 f"cron|{HOST}|backup"),
                                                                ("backup back to normal", f"cron|{HOST}|backup")]


def test_an_outbox_that_cannot_be_used_leaves_the_direct_send(linked, tmp_path):
    (tmp_path / "blocked").write_text("")
    r = run_helper("nimbrel-send", "--outbox=%s" % (tmp_path / "blocked" / "outbox.db"), stdin=alert("Disk full"),
                   env=linked.env(NIMBREL_RETRY_WAITS="0"))
    assert r.returncode == 0
    assert r.stderr == ("nimbrel-send: cannot keep the alert in the outbox: cannot open the outbox %s: Not a "
                        "directory\n" % (tmp_path / "blocked" / "outbox.db")).encode()
    assert [a["title"] for a in linked.alerts()] == ["Disk full"]


def test_the_outbox_is_its_owners_alone(linked):
    linked.relay.script("deliver", times=None, status=503)
    assert send(linked, alert("Disk full")).returncode == 0
    assert oct(linked.outbox.parent.stat().st_mode & 0o777) == "0o700"
    for f in linked.outbox.parent.iterdir():
        assert oct(f.stat().st_mode & 0o777) == "0o600", f
    # Write-ahead logging, and a layout version for the versions to come.
    with contextlib.closing(sqlite3.connect(linked.outbox)) as db:
        assert [db.execute("PRAGMA %s" % p).fetchone()[0] for p in ("journal_mode", "user_version")] == ["wal", 1]
