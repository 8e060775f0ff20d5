# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook's outbox: a relay outage longer than any sender's retries, a stop, a
kill at a random moment, a state too old to matter, and idle clients by the thousand. What
was stored reaches the phone, in order, once (a delivery cut short by a kill may go once
more, as the documentation says), and the service says what it does."""

import json
import random
import resource
import signal
import socket
import subprocess
import threading
import time
import urllib.error

from contrib_support import helper, linked  # noqa: F401
from webhook_support import am_alert, notification, receiver_factory, waited_for  # noqa: F401

QUICK = ("--retry-base", "0.1s", "--retry-ceiling", "0.4s")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group(size, resolved=False, name="Grow"):
    alerts = [am_alert(name, instance="h%d" % i, status="resolved" if resolved else "firing") for i in range(size)]
    return notification(*alerts, group={"alertname": name})


def test_an_outage_longer_than_the_senders_retries_ends_on_the_last_state_once(linked, receiver_factory):
    # The relay is down far longer than the first waits (Grafana's notifications were given
    # up after two minutes): the group grows meanwhile, and once the relay is back the phone
    # gets the last state, once.
    receiver = receiver_factory(*QUICK)
    relay = linked.relay
    relay.script("deliver", times=None, status=503)
    for size in (1, 2, 3):
        assert receiver.post(group(size))[0] == 200
        waited_for(lambda: receiver.metric("nimbrel_webhook_delivery_retries_total") >= 3 * size, 60,
                   lambda: receiver.log[-3000:])
    assert receiver.metric("nimbrel_webhook_outbox_depth") == 1
    assert receiver.metric("nimbrel_webhook_outbox_oldest_seconds") > 0
    relay.clear_scripts()
    receiver.settle()
    assert [a["title"] for a in linked.alerts()] == ["[FIRING:3] Grow"]
    assert receiver.metric("nimbrel_webhook_given_up_total") == 0
    assert receiver.metric("nimbrel_webhook_outbox_oldest_seconds") == 0


def test_a_stop_keeps_what_waits_and_what_was_delivered(linked, receiver_factory):
    relay = linked.relay
    first = receiver_factory("--retry-base", "1h")
    assert first.post(group(1)) == (200, {"stored": 1, "already": 0})
    first.settle()
    relay.script("deliver", times=None, status=503)
    assert first.post(group(2, name="Other")) == (200, {"stored": 1, "already": 0})
    first.logged('msg="not taken; will try again"')
    assert first.stop() == 0
    relay.clear_scripts()
    assert "msg=stopped waiting=1" in first.log
    # The next start tries what waited at once (not after the pause the last run had set),
    # and remembers what went before.
    second = receiver_factory("--retry-base", "1h")
    assert " waiting=1 " in second.log.split("msg=listening")[1].split("\n")[0]
    second.settle()
    assert [a["title"] for a in linked.alerts()] == ["[FIRING:1] Grow", "[FIRING:2] Other"]
    assert second.post(group(1)) == (200, {"stored": 0, "already": 1})


def test_sigkill_at_random_moments_during_a_burst_loses_nothing(linked, receiver_factory):
    rng = random.Random(26)
    relay = linked.relay
    # Each delivery is opened at once and answered a moment later: a kill in between cuts a
    # delivery that the phone already has.
    relay.script("deliver", times=None, delay=0.05, process=True)
    port = free_port()
    args = (*QUICK, "--max-deliveries", "4")
    current = [receiver_factory(*args, listen="127.0.0.1:%d" % port)]
    groups, steps = 8, [(1, False), (2, False), (3, False), (3, True)]
    titles = ["[FIRING:1]", "[FIRING:2]", "[FIRING:3]", "[RESOLVED]"]
    posted = threading.Event()
    failures = []

    def post_all():
        # As Alertmanager does: each group's notifications in order, each tried until answered.
        try:
            for size, resolved in steps:
                for g in range(groups):
                    payload = group(size, resolved, name="G%d" % g)
                    deadline = time.monotonic() + 60
                    while True:
                        try:
                            if current[0].post(payload)[0] == 200:
                                break
                        except (OSError, urllib.error.URLError, ValueError):
                            pass
                        assert time.monotonic() < deadline, "no answer for a minute"
                        time.sleep(0.05)
        except Exception as e:  # reported by the main thread
            failures.append(e)
        finally:
            posted.set()

    poster = threading.Thread(target=post_all, daemon=True)
    poster.start()
    kills = 0
    while not posted.is_set() or kills < 2:
        time.sleep(rng.uniform(0.05, 0.6))
        current[0].proc.send_signal(signal.SIGKILL)
        current[0].stop()
        kills += 1
        current[0] = receiver_factory(*args, listen="127.0.0.1:%d" % port)
        if kills >= 4:
            break
    poster.join(timeout=120)
    assert not failures, failures
    current[0].settle()
    by_group = {}
    for a in linked.alerts():
        by_group.setdefault(a["title"].split(" ")[1], []).append(titles.index(a["title"].split(" ")[0]))
    assert sorted(by_group) == sorted("G%d" % g for g in range(groups))
    extra = 0
    for name, seen in by_group.items():
        assert seen[-1] == 3, (name, seen)                 # the final state reached the phone
        assert seen == sorted(seen), (name, seen)          # never an older state after a newer one
        extra += len(seen) - len(set(seen))
    # Only deliveries cut short by a kill go twice: at most --max-deliveries per kill.
    assert extra <= 4 * kills, (extra, kills, by_group)


def test_a_state_too_old_is_given_up_and_an_operator_can_try_it_again(linked, receiver_factory):
    receiver = receiver_factory("--retry-base", "0.2s", "--retry-ceiling", "0.2s", "--max-age", "1s")
    relay = linked.relay
    relay.script("deliver", times=None, status=503)
    assert receiver.post(group(2))[0] == 200
    receiver.settle()
    assert receiver.metric("nimbrel_webhook_given_up_total") == 1
    receiver.logged('msg="given up" key=am|group|')
    outbox = [helper("nimbrel-outbox"), "--outbox", str(linked.outbox)]
    listed = json.loads(subprocess.run([*outbox, "list", "--json"], capture_output=True, check=True).stdout)
    assert [(e["status"], e["title"], e["last_error"]) for e in listed] == \
        [("given_up", "[FIRING:2] Grow", "ops-phone: the relay said 503")]
    relay.clear_scripts()
    r = subprocess.run([*outbox, "retry", str(listed[0]["id"])], capture_output=True)
    assert (r.returncode, r.stdout) == (0, b"1 entry due now\n")
    # The running receiver sees the change to its outbox and delivers.
    waited_for(lambda: len(linked.alerts()) == 1, 60, lambda: receiver.log[-3000:])
    assert linked.alerts()[0]["title"] == "[FIRING:2] Grow"


def test_idle_connections_past_the_cap_close_the_idle_ones_with_one_line(linked, receiver_factory):
    # systemd's default limit of 1024 open files, and more idle clients than that.
    receiver = receiver_factory(open_files=1024)
    assert "connection cap lowered to fit the limit on open files" in receiver.log
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1300:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    idle = []
    try:
        for _ in range(1100):
            idle.append(socket.create_connection(("127.0.0.1", receiver.port), timeout=30))
        # A notification still gets through: it takes the place of an idle connection.
        assert receiver.post(group(1)) == (200, {"stored": 1, "already": 0})
        receiver.settle()
        closed = receiver.metric("nimbrel_webhook_connections_capped_total", which="idle")
        assert closed >= 1100 - 1024
        assert receiver.metric("nimbrel_webhook_connections") <= 1024
    finally:
        for s in idle:
            s.close()
    receiver.stop()
    assert receiver.log.count("connection cap reached") == 1
    assert "out of system resource" not in receiver.log
    assert len(receiver.lines) < 20, receiver.log[-3000:]
