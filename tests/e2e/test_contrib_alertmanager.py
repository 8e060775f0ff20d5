# SPDX-License-Identifier: Apache-2.0
"""A real Alertmanager, with the shipped receiver configuration, drives nimbrel-webhook:
groups that grow, shrink, resolve, come back and exceed max_alerts, a burst of groups, a
relay that fails then recovers, and a pair of Alertmanagers in a cluster posting to a pair
of receivers behind one address. Every state is accounted for on the phone, once, and
Alertmanager counts no failed notification."""

import json
import re
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from contrib_support import CONTRIB, linked, tool  # noqa: F401
from webhook_support import receiver_factory, waited_for  # noqa: F401

SHIPPED = CONTRIB / "alertmanager" / "alertmanager.yml"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Alertmanager:
    """prometheus-alertmanager on loopback with the shipped receiver pointed at `url`, quick
    to group; alerts are posted through its API, as Prometheus does, and checked with amtool."""

    def __init__(self, tmp_path, url, cluster=(), **changes):
        self.binary = tool("prometheus-alertmanager", "prometheus-alertmanager")
        self.amtool = tool("amtool", "prometheus-alertmanager")
        text = SHIPPED.read_text()
        assert "url: http://127.0.0.1:9797/\n" in text
        text = text.replace("http://127.0.0.1:9797/", url)
        for key, value in dict(dict(group_wait="0s", group_interval="1s"), **changes).items():
            text, n = re.subn(rf"^(\s*){key}: .*$", rf"\g<1>{key}: {value}", text, flags=re.M)
            assert n == 1, key
        self.port = free_port()
        self.config = tmp_path / ("alertmanager-%d.yml" % self.port)
        self.config.write_text(text)
        r = subprocess.run([self.amtool, "check-config", str(self.config)], capture_output=True)
        assert r.returncode == 0, r.stdout + r.stderr
        self.proc = subprocess.Popen([self.binary, f"--config.file={self.config}",
                                      f"--storage.path={tmp_path / ('am-data-%d' % self.port)}",
                                      f"--web.listen-address=127.0.0.1:{self.port}",
                                      *(cluster or ["--cluster.listen-address="]),
                                      "--log.level=warn"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while subprocess.run([self.amtool, self.flag, "config", "show"], capture_output=True).returncode != 0:
            assert time.monotonic() < deadline and self.proc.poll() is None, "Alertmanager did not start"
            time.sleep(0.2)

    @property
    def flag(self):
        return f"--alertmanager.url=http://127.0.0.1:{self.port}"

    def fire(self, *instances, name="Grow", resolved=False, **labels):
        """The alerts of a group, one per instance, firing or resolved, in one post."""
        ends = "2025-01-01T00:00:00Z" if resolved else None  # in the past: resolved
        alerts = [{"labels": {"alertname": name, "job": "web", "instance": i, "severity": "warning", **labels},
                   "annotations": {"summary": "%s is slow" % i}, "generatorURL": "http://prometheus/graph",
                   "startsAt": "2024-05-01T10:00:00Z", **({"endsAt": ends} if ends else {})} for i in instances]
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/v2/alerts", data=json.dumps(alerts).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            assert r.status == 200

    def firing(self):
        """What amtool says is firing, as alertname/instance."""
        r = subprocess.run([self.amtool, self.flag, "alert", "query", "-o", "json"], capture_output=True, timeout=60)
        return sorted("%s/%s" % (a["labels"]["alertname"], a["labels"]["instance"]) for a in json.loads(r.stdout))

    def failed_notifications(self):
        """Alertmanager's own count of notifications that it gave up on."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=30) as r:
            for line in r.read().decode().splitlines():
                if line.startswith('alertmanager_notifications_failed_total{integration="webhook"}'):
                    return float(line.split()[-1])
        return 0.0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture
def alertmanager_factory(tmp_path):
    made = []

    def make(url, cluster=(), **changes):
        am = Alertmanager(tmp_path, url, cluster, **changes)
        made.append(am)
        return am

    yield make
    for am in made:
        am.stop()


def hosts(*numbers):
    return ["h%d" % n for n in numbers]


def wait_for_title(linked, title, timeout=60):
    """Waits until the last alert the phone opened has this title. Alertmanager may send a
    group before all the alerts of one post are in, and again once they are: what counts
    is where the group ends up, and that the phone never opened the same alert twice."""
    ok = linked.relay.wait_for(lambda relay: relay.opened and relay.opened[-1].alert["title"] == title,
                               timeout=timeout)
    opened = [a["title"] for a in linked.alerts()]
    assert ok, opened
    shown = [(a["title"], a.get("detail")) for a in linked.alerts()]
    assert all(a != b for a, b in zip(shown, shown[1:])), shown
    return linked.alerts()[-1]


def test_a_group_that_grows_shrinks_and_resolves_is_one_alert_updated(linked, receiver_factory,
                                                                        alertmanager_factory):
    receiver = receiver_factory()
    am = alertmanager_factory(receiver.url + "?topic=prod")
    # (the alerts posted, what the phone then shows for the group)
    steps = [(dict(instances=hosts(0, 1, 2, 3, 4)), "[FIRING:5] Grow job=web"),
             (dict(instances=hosts(5)), "[FIRING:6] Grow job=web"),
             (dict(instances=hosts(0), resolved=True), "[FIRING:5] Grow job=web"),
             (dict(instances=hosts(1, 2, 3, 4, 5), resolved=True), "[RESOLVED] Grow job=web")]
    last = []
    for posted, title in steps:
        am.fire(*posted["instances"], resolved=posted.get("resolved", False))
        last.append(wait_for_title(linked, title))
    opened = linked.alerts()
    assert len({a["key"] for a in opened}) == 1 and {a["topic"] for a in opened} == {"prod"}
    assert [a["sev"] for a in last] == ["sev2", "sev2", "sev2", "sev3"]
    assert last[2]["detail"].split("\n")[0::6] == ["firing (5):", "resolved (1):"]
    assert "- Grow on h0: h0 is slow (since 2024-05-01 10:00 UTC)" in last[2]["detail"].split("resolved (1):")[1]
    # Every alert's end reached the phone (Alertmanager says each end once, then drops it).
    ended = {line.split(" ")[3].rstrip(":") for a in opened for section in a["detail"].split("resolved (")[1:]
             for line in section.split("\n")[1:] if line.startswith("- Grow on ")}
    assert ended == set(hosts(0, 1, 2, 3, 4, 5))
    assert am.firing() == []
    count = len(linked.alerts())
    time.sleep(2)  # two more group intervals: nothing new is sent for a group that ended
    assert len(linked.alerts()) == count


def test_a_group_over_max_alerts_says_how_many_more(linked, receiver_factory, alertmanager_factory):
    receiver = receiver_factory()
    am = alertmanager_factory(receiver.url)
    am.fire(*hosts(*range(60)))
    # The title counts the whole group, the ten that Alertmanager left out as well.
    detail = wait_for_title(linked, "[FIRING:60] Grow job=web")["detail"].split("\n")
    assert detail[0] == "firing (50):" and len(detail) == 52
    assert detail[-1] == "\u2026 and 10 more"
    assert len(am.firing()) == 60


def test_a_state_that_comes_back_is_delivered_again(linked, receiver_factory, alertmanager_factory):
    # {A, B firing}, then {A firing, B resolved}, then {A, B firing} again within a minute:
    # three notifications, three states on the phone, the last one firing.
    receiver = receiver_factory()
    am = alertmanager_factory(receiver.url)
    steps = [(dict(instances=hosts(0, 1)), "[FIRING:2] Grow job=web"),
             (dict(instances=hosts(1), resolved=True), "[FIRING:1] Grow job=web"),
             (dict(instances=hosts(1)), "[FIRING:2] Grow job=web")]
    for posted, title in steps:
        am.fire(*posted["instances"], resolved=posted.get("resolved", False))
        wait_for_title(linked, title)
    receiver.settle()
    assert [a["title"] for a in linked.alerts()] == [title for _, title in steps]
    assert am.failed_notifications() == 0


def test_per_alert_mode_with_a_relay_that_fails_then_recovers(linked, receiver_factory, alertmanager_factory):
    receiver = receiver_factory("--per-alert", "--retry-base", "0.1s", "--retry-ceiling", "0.2s")
    am = alertmanager_factory(receiver.url)
    # The relay is busy for the first two deliveries, then away for one: the receiver has
    # answered already, and tries again itself; only the alerts not yet taken go.
    linked.relay.script("deliver", times=2, status=503)
    am.fire(*hosts(0, 1, 2))
    assert linked.relay.wait_for(lambda relay: len(relay.opened) >= 3, timeout=60)
    linked.relay.script("deliver", times=1, drop=True)
    am.fire(*hosts(3, 4))
    assert linked.relay.wait_for(lambda relay: len(relay.opened) >= 5, timeout=60)
    am.fire(*hosts(1), resolved=True)
    assert linked.relay.wait_for(lambda relay: len(relay.opened) >= 6, timeout=60)
    time.sleep(2)  # later notifications of the group bring nothing new
    receiver.settle()
    opened = [(a["title"], a["key"]) for a in linked.alerts()]
    assert len(opened) == len(set(opened)) == 6
    assert sorted(t for t, _ in opened) == ["h%d is slow" % i for i in range(5)] + ["resolved: h1 is slow"]
    assert receiver.metric("nimbrel_webhook_deliveries_total", outcome="failed") == 3
    assert len(linked.relay.find_requests("deliver")) == 6 + 3  # each failure tried once more, no more
    assert am.failed_notifications() == 0


def test_a_burst_of_groups_reaches_the_phone_once_each_and_alertmanager_counts_no_failure(
        linked, receiver_factory, alertmanager_factory):
    receiver = receiver_factory()
    am = alertmanager_factory(receiver.url)
    names = ["Burst%03d" % i for i in range(40)]
    alerts = [{"labels": {"alertname": name, "job": "web", "instance": "h0", "severity": "warning"},
               "annotations": {"summary": "burst"}, "startsAt": "2024-05-01T10:00:00Z"} for name in names]
    req = urllib.request.Request(f"http://127.0.0.1:{am.port}/api/v2/alerts", data=json.dumps(alerts).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=30).read()
    assert linked.relay.wait_for(lambda relay: len(relay.opened) >= len(names), timeout=120), \
        len(linked.relay.opened)
    receiver.settle()
    titles = [a["title"] for a in linked.alerts()]
    assert sorted(titles) == sorted("[FIRING:1] %s job=web" % n for n in names)
    assert am.failed_notifications() == 0


def test_a_refusal_that_a_retry_cannot_mend_is_not_retried(linked, receiver_factory, alertmanager_factory):
    receiver = receiver_factory()
    # A long group interval: a notification that was not taken is sent again at the group's
    # next interval (nothing recorded it as sent), which this test must not mistake for a retry.
    am = alertmanager_factory(receiver.url + "?to=nobody", group_interval="1h")
    am.fire(*hosts(0))
    deadline = time.monotonic() + 60
    while receiver.metric("nimbrel_webhook_notifications_total", outcome="refused") < 1:
        assert time.monotonic() < deadline, receiver.log
        time.sleep(0.1)
    time.sleep(3)  # Alertmanager would have tried again within this
    assert receiver.metric("nimbrel_webhook_notifications_total", outcome="refused") == 1
    assert linked.alerts() == []
    assert 'no enrolled phone is named \\"nobody\\"' in receiver.log


def am_counter(am, name):
    """One of Alertmanager's counters for the webhook (or, without a label, of its own)."""
    with urllib.request.urlopen(f"http://127.0.0.1:{am.port}/metrics", timeout=30) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " ") or line.startswith(name + '{integration="webhook"} '):
                return float(line.split()[-1])
    return 0.0


def test_a_pair_of_alertmanagers_and_a_pair_of_receivers_put_each_state_on_the_phone_once(
        linked, receiver_factory, alertmanager_factory):
    # Two receivers share one address (SO_REUSEPORT) and one outbox, and one of them is
    # killed on the way; two Alertmanagers in a cluster both get every alert, as Prometheus
    # posts them to both, and send without waiting for each other (each may send before the
    # other's log reaches it).
    port = free_port()
    receivers = [receiver_factory("--reuse-port", listen="127.0.0.1:%d" % port) for _ in range(2)]
    gossip = [free_port(), free_port()]
    ams = [alertmanager_factory("http://127.0.0.1:%d/" % port, cluster=[
        f"--cluster.listen-address=127.0.0.1:{gossip[i]}", f"--cluster.peer=127.0.0.1:{gossip[1 - i]}",
        "--cluster.peer-timeout=0s", "--cluster.gossip-interval=50ms", "--cluster.pushpull-interval=1s",
        "--cluster.settle-timeout=10s"]) for i in range(2)]
    steps = [(hosts(0, 1), False, "[FIRING:2] Grow job=web"), (hosts(2), False, "[FIRING:3] Grow job=web"),
             (hosts(0, 1, 2), True, "[RESOLVED] Grow job=web")]
    for n, (instances, resolved, title) in enumerate(steps, start=1):
        for am in ams:
            am.fire(*instances, resolved=resolved)
        wait_for_title(linked, title)
        if n == 1:
            # One receiver goes away: the other, on the same address and outbox, goes on.
            waited_for(lambda: receivers[1].metric("nimbrel_webhook_outbox_depth") == 0)
            receivers[0].proc.send_signal(signal.SIGKILL)
            receivers[0].stop()
        if n < len(steps):
            # Each Alertmanager has finished with this state (two more passes over its
            # notification log, one a group interval) before the next state comes.
            seen = [am_counter(am, "alertmanager_nflog_queries_total") for am in ams]
            waited_for(lambda: all(am_counter(am, "alertmanager_nflog_queries_total") >= q + 2
                                   for am, q in zip(ams, seen)), 60)
    receivers[1].settle()
    assert [a["title"] for a in linked.alerts()] == [title for _, _, title in steps]
    sent = sum(am_counter(am, "alertmanager_notifications_total") for am in ams)
    answered = sum(r.log.count(" msg=notification ") for r in receivers)
    assert answered == sent >= len(steps)
    assert [am_counter(am, "alertmanager_notifications_failed_total") for am in ams] == [0, 0]
