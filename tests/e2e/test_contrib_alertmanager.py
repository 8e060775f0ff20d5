# SPDX-License-Identifier: Apache-2.0
"""A real Alertmanager, with the shipped receiver configuration, drives nimbrel-webhook:
groups that grow, shrink, resolve and exceed max_alerts, and a relay that fails then
recovers. Every alert is accounted for on the phone, and nothing is opened twice."""

import json
import re
import socket
import subprocess
import time
import urllib.request

import pytest

from contrib_support import CONTRIB, linked, tool  # noqa: F401
from webhook_support import receiver_factory  # noqa: F401

SHIPPED = CONTRIB / "alertmanager" / "alertmanager.yml"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Alertmanager:
    """prometheus-alertmanager on loopback with the shipped receiver pointed at `url`, quick
    to group; alerts are posted through its API, as Prometheus does, and checked with amtool."""

    def __init__(self, tmp_path, url, **changes):
        self.binary = tool("prometheus-alertmanager", "prometheus-alertmanager")
        self.amtool = tool("amtool", "prometheus-alertmanager")
        text = SHIPPED.read_text()
        assert "url: http://127.0.0.1:9797/\n" in text
        text = text.replace("http://127.0.0.1:9797/", url)
        for key, value in dict(dict(group_wait="0s", group_interval="1s"), **changes).items():
            text, n = re.subn(rf"^(\s*){key}: .*$", rf"\g<1>{key}: {value}", text, flags=re.M)
            assert n == 1, key
        self.config = tmp_path / "alertmanager.yml"
        self.config.write_text(text)
        r = subprocess.run([self.amtool, "check-config", str(self.config)], capture_output=True)
        assert r.returncode == 0, r.stdout + r.stderr
        self.port = free_port()
        self.proc = subprocess.Popen([self.binary, f"--config.file={self.config}",
                                      f"--storage.path={tmp_path / 'am-data'}",
                                      f"--web.listen-address=127.0.0.1:{self.port}", "--cluster.listen-address=",
                                      "--log.level=warn"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture
def alertmanager_factory(tmp_path):
    made = []

    def make(url, **changes):
        am = Alertmanager(tmp_path, url, **changes)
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
    detail = wait_for_title(linked, "[FIRING:50] Grow job=web")["detail"].split("\n")
    assert detail[0] == "firing (50):" and len(detail) == 52
    assert detail[-1] == "\u2026 and 10 more"
    assert len(am.firing()) == 60


def test_per_alert_mode_with_a_relay_that_fails_then_recovers(linked, receiver_factory, alertmanager_factory):
    receiver = receiver_factory("--per-alert")
    am = alertmanager_factory(receiver.url)
    # The relay is busy for the first two deliveries: Alertmanager tries the notification
    # again, and only the two alerts not yet taken go.
    linked.relay.script("deliver", times=2, status=503)
    am.fire(*hosts(0, 1, 2))
    assert linked.relay.wait_for(lambda relay: len(relay.opened) >= 3, timeout=60)
    # The relay cannot be reached once: the rest of that notification waits for the retry.
    linked.relay.script("deliver", times=1, drop=True)
    am.fire(*hosts(3, 4))
    assert linked.relay.wait_for(lambda relay: len(relay.opened) >= 5, timeout=60)
    am.fire(*hosts(1), resolved=True)
    assert linked.relay.wait_for(lambda relay: len(relay.opened) >= 6, timeout=60)
    time.sleep(2)  # later notifications of the group bring nothing new
    opened = [(a["title"], a["key"]) for a in linked.alerts()]
    assert len(opened) == len(set(opened)) == 6
    assert sorted(t for t, _ in opened) == ["h%d is slow" % i for i in range(5)] + ["resolved: h1 is slow"]
    assert receiver.metric("nimbrel_webhook_notifications_total", outcome="retry") >= 2
    assert len(linked.relay.find_requests("deliver")) == 6 + 3  # each failure tried once more, no more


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
