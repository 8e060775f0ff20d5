# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook: what the phones open for a notification, in both modes; a state put on
them once, whatever the sender repeats; what the relay did not take tried again from the
outbox until it does, for the phones that did not take it, and never an older state after
a newer one."""

import socket

import pytest

from contrib_support import linked, shown  # noqa: F401
from webhook_support import am_alert, notification, receiver_factory  # noqa: F401

HOST = socket.gethostname() or "a server"
GEN = "http://prometheus:9090/graph?g0.expr=up"

DISK = am_alert("DiskFull", severity="critical", job="node", instance="db1:9100",
                annotations={"summary": "--disk /var is 100% full", "description": "only 2 MB left <&>",
                             "runbook_url": "https://wiki/runbooks/disk"})
LATENCY = [am_alert("HighLatency", severity=sev, job="web", instance="web%d:9100" % i,
                    annotations={"summary": "p99 above 2 s"}) for i, sev in enumerate(["warning", "page", "low"])]
GRAFANA = {
    "receiver": "phones", "status": "firing", "orgId": 1, "groupKey": "{}:{alertname=\"Latency\"}",
    "groupLabels": {"alertname": "Latency"}, "commonLabels": {"alertname": "Latency"}, "commonAnnotations": {},
    "externalURL": "https://grafana/", "version": "1", "truncatedAlerts": 0, "title": "[FIRING:1] Latency",
    "state": "alerting", "message": "whatever",
    "alerts": [{
        "status": "firing", "labels": {"alertname": "Latency", "grafana_folder": "web", "severity": "warning"},
        "annotations": {"summary": "p99 above 2 s"}, "startsAt": "2024-05-01T10:00:00.123456789+02:00",
        "endsAt": "0001-01-01T00:00:00Z", "generatorURL": "https://grafana/alerting/grafana/abc/view",
        "fingerprint": "9f8e7d6c5b4a3921", "silenceURL": "https://grafana/alerting/silence/new",
        "dashboardURL": "https://grafana/d/web", "panelURL": "https://grafana/d/web?viewPanel=2"}]}


def lines(*alerts):
    return "\n".join(alerts)


# (receiver arguments, notification, query, what the phones open, besides source and time)
DELIVERED = [
    # A group: one alert, the highest severity, the alerts listed.
    ([], notification(*LATENCY, group={"alertname": "HighLatency", "job": "web"}), "?topic=ops",
     [dict(sev="sev1", service="web", title="[FIRING:3] HighLatency job=web", topic="ops", link=GEN,
           detail=lines("firing (3):", *("- HighLatency on web%d:9100: p99 above 2 s (since 2024-05-01 10:00 UTC)" % i
                                         for i in range(3)))),
      ]),
    # Resolved: sev3, under the same key as the firing group had.
    ([], notification(*[dict(a, status="resolved") for a in LATENCY], group={"alertname": "HighLatency", "job": "web"}),
     "", [dict(sev="sev3", service="web", title="[RESOLVED] HighLatency job=web", link=GEN,
               detail=lines("resolved (3):", *("- HighLatency on web%d:9100: p99 above 2 s (since 2024-05-01 10:00 UTC)"
                                               % i for i in range(3))))]),
    # What the sender left out is counted; the group's runbook is the link; words of one's own.
    ([], dict(notification(DISK, truncated=7), commonAnnotations={"runbook_url": "https://wiki/runbooks/disk"}), "",
     [dict(sev="sev1", service="node", title="[FIRING:8] DiskFull", link="https://wiki/runbooks/disk",
           detail=lines("firing (1):", "- DiskFull on db1:9100: --disk /var is 100% full (since 2024-05-01 10:00 UTC)",
                        "\u2026 and 7 more"))]),
    # Grafana: its panel is the link; its time zone is shown as UTC.
    ([], GRAFANA, "", [dict(sev="sev2", title="[FIRING:1] Latency", link="https://grafana/d/web?viewPanel=2",
                            detail=lines("firing (1):", "- Latency: p99 above 2 s (since 2024-05-01 08:00 UTC)"))]),
    # No link anywhere: Alertmanager's page to silence the group.
    ([], notification(dict(am_alert("Lonely"), generatorURL="")), "",
     [dict(sev="sev2", title="[FIRING:1] Lonely", detail="firing (1):\n- Lonely (since 2024-05-01 10:00 UTC)",
           link="http://alertmanager:9093/#/silences/new?filter=%7Balertname%3D%22Lonely%22%7D")]),
    # One alert each, keyed by fingerprint; the shared severity words.
    (["--per-alert", "--severity-map", "p1=sev1"],
     notification(DISK, *LATENCY, am_alert("Custom", severity="P1"), am_alert("Odd", severity="purple")),
     "", [dict(sev="sev1", service="node", title="--disk /var is 100% full", detail="only 2 MB left <&>",
               link="https://wiki/runbooks/disk", key="am|" + DISK["fingerprint"]),
          dict(sev="sev2", service="web", title="p99 above 2 s", detail="instance=web0:9100 job=web severity=warning",
               link=GEN, key="am|" + LATENCY[0]["fingerprint"]),
          dict(sev="sev1", service="web", title="p99 above 2 s", detail="instance=web1:9100 job=web severity=page",
               link=GEN, key="am|" + LATENCY[1]["fingerprint"]),
          dict(sev="sev3", service="web", title="p99 above 2 s", detail="instance=web2:9100 job=web severity=low",
               link=GEN, key="am|" + LATENCY[2]["fingerprint"]),
          dict(sev="sev1", title="Custom", detail="severity=P1", link=GEN,
               key="am|" + am_alert("Custom", severity="P1")["fingerprint"]),
          dict(sev="sev2", title="Odd", detail="severity=purple", link=GEN,
               key="am|" + am_alert("Odd", severity="purple")["fingerprint"])]),
    (["--per-alert"], notification(dict(LATENCY[2], status="resolved")), "",
     [dict(sev="sev3", service="web", title="resolved: p99 above 2 s", detail="instance=web2:9100 job=web severity=low",
           link=GEN, key="am|" + LATENCY[2]["fingerprint"])]),
]


def by_key(alerts):
    return sorted(alerts, key=lambda a: (a.get("key", ""), a["title"]))


@pytest.mark.parametrize("args,payload,query,expected", DELIVERED)
def test_what_the_phone_opens(linked, receiver_factory, args, payload, query, expected):
    receiver = receiver_factory(*args)
    status, answer = receiver.post(payload, query)
    assert (status, answer) == (200, {"stored": len(expected), "already": 0})
    receiver.settle()
    opened = [shown(a) for a in linked.alerts()]
    for alert in opened:
        if "per-alert" not in " ".join(args):
            assert alert.pop("key").startswith("am|group|")
    assert by_key(opened) == by_key([dict(e, source=HOST) for e in expected])
    receiver.stop()
    unknown = 'msg="severity word not known; sending sev2" word=purple'
    assert (unknown in receiver.log) == ("purple" in str(payload))


def test_a_group_keeps_one_key_and_a_state_goes_once_whatever_is_sent_again(linked, receiver_factory):
    receiver = receiver_factory()
    group = {"alertname": "HighLatency", "job": "web"}
    two, three = notification(*LATENCY[:2], group=group), notification(*LATENCY, group=group)
    back = notification(LATENCY[0], dict(LATENCY[1], status="resolved"), LATENCY[2], group=group)
    # (notification, answer, titles the phone has opened afterwards)
    steps = [(two, (1, 0), ["[FIRING:2]"]), (two, (0, 1), ["[FIRING:2]"]),
             (three, (1, 0), ["[FIRING:2]", "[FIRING:3]"]), (three, (0, 1), ["[FIRING:2]", "[FIRING:3]"]),
             # A state that changes and comes back is news each time: one alert resolved, then
             # firing again, within the repeat interval.
             (back, (1, 0), ["[FIRING:2]", "[FIRING:3]", "[FIRING:2]"]),
             (three, (1, 0), ["[FIRING:2]", "[FIRING:3]", "[FIRING:2]", "[FIRING:3]"])]
    for payload, (stored, already), titles in steps:
        assert receiver.post(payload) == (200, {"stored": stored, "already": already})
        receiver.settle()
        assert [a["title"].split(" ")[0] for a in linked.alerts()] == titles
    # Another phone or topic is another delivery.
    linked.add_phone("spare")
    assert receiver.post(three, "?to=spare")[1] == {"stored": 1, "already": 0}
    receiver.settle()
    assert [name for name, _ in linked.opened][-1] == "spare"
    assert len({a["key"] for a in linked.alerts()}) == 1
    assert receiver.post(three)[1] == {"stored": 0, "already": 1}


def test_per_alert_mode_sends_only_what_changed(linked, receiver_factory):
    receiver = receiver_factory("--per-alert")
    five = [am_alert("Up", instance="h%d" % i) for i in range(6)]
    # (alerts of the notification, what the phone opens from it, as (title, key's alert))
    steps = [(five[:5], [("Up", i) for i in range(5)]),
             (five, [("Up", 5)]),                                      # the group grew by one
             ([dict(five[0], status="resolved")] + five[1:], [("resolved: Up", 0)]),  # one resolved
             ([dict(five[0], status="resolved")] + five[1:], []),      # sent again
             ([dict(five[0], startsAt="2024-05-02T10:00:00Z")] + five[1:], [("Up", 0)])]  # fired anew
    for alerts, expected in steps:
        before = len(linked.alerts())
        status, answer = receiver.post(notification(*alerts))
        assert (status, answer["stored"]) == (200, len(expected))
        receiver.settle()
        assert sorted((a["title"], a["key"]) for a in linked.alerts()[before:]) == \
            sorted((t, "am|" + five[i]["fingerprint"]) for t, i in expected)


def test_over_max_alerts_the_rest_is_one_summary_counting_what_the_sender_left_out(linked, receiver_factory):
    receiver = receiver_factory("--per-alert", "--max-alerts", "2")
    alerts = [am_alert("A%d" % i) for i in range(5)]
    assert receiver.post(notification(*alerts, truncated=10)) == (200, {"stored": 3, "already": 0})
    receiver.settle()
    titles = sorted(a["title"] for a in linked.alerts())
    assert titles == ["13 more alerts in this notification", "A0", "A1"]
    assert [a["link"] for a in linked.alerts() if a["title"].startswith("13")] == ["http://alertmanager:9093"]


QUICK = ("--retry-base", "0.1s", "--retry-ceiling", "0.2s")
REVOKED = dict(status=401, body={"error": "bad_token"})

# (mode, relay script for deliveries, requests at the relay, phone alerts opened,
#  deliveries by outcome, what the log says)
FAULTS = [
    # Busy twice: tried again until taken.
    ([], dict(times=2, status=502, body={"error": "gateway"}), 3, 1, dict(failed=2, delivered=1),
     'msg="phone problem" key=am|group|'),
    # Not reached twice: the same.
    ([], dict(times=2, drop=True), 3, 1, dict(failed=2, delivered=1), "could not reach the relay"),
    # Taken, but the answer was lost: tried again, and the phone opens the same alert twice
    # (it shows it once: it replaces by key).
    ([], dict(times=1, drop=True, process=True), 2, 2, dict(failed=1, delivered=1), "could not reach the relay"),
    # Revoked: a retry would not mend it.
    ([], dict(times=None, **REVOKED), 1, 0, dict(refused=1), "msg=refused"),
    (["--per-alert"], dict(times=None, **REVOKED), 3, 0, dict(refused=3), "this machine was revoked"),
    (["--per-alert"], dict(times=1, **REVOKED), 3, 2, dict(refused=1, delivered=2), "this machine was revoked"),
    (["--per-alert"], dict(times=3, drop=True), 6, 3, dict(failed=3, delivered=3), "could not reach the relay"),
]


@pytest.mark.parametrize("args,script,requests,opened,outcomes,logged", FAULTS)
def test_the_outbox_tries_again_what_a_retry_can_mend(linked, receiver_factory, args, script, requests, opened,
                                                     outcomes, logged):
    receiver = receiver_factory(*QUICK, *args)
    linked.relay.script("deliver", **script)
    status, answer = receiver.post(notification(*LATENCY))
    assert (status, answer) == (200, {"stored": 3 if args else 1, "already": 0})
    receiver.settle()
    assert (len(linked.relay.find_requests("deliver")), len(linked.alerts())) == (requests, opened)
    assert len({(a["key"], a["title"]) for a in linked.alerts()}) == (3 if args else 1) - outcomes.get("refused", 0)
    got = {o: receiver.metric("nimbrel_webhook_deliveries_total", outcome=o)
           for o in ("delivered", "partial", "failed", "refused", "superseded")}
    assert got == dict(dict.fromkeys(got, 0.0), **outcomes)
    assert receiver.metric("nimbrel_webhook_delivery_retries_total") == outcomes.get("failed", 0)
    receiver.logged(logged)


def test_only_the_phones_that_did_not_take_a_state_get_it_again(linked, receiver_factory):
    receiver = receiver_factory(*QUICK)
    spare = linked.add_phone("spare")
    (spare_link,) = spare.links
    linked.relay.script("/i/" + spare_link.id, times=2, status=503)
    assert receiver.post(notification(*LATENCY))[0] == 200
    receiver.settle()
    assert sorted(name for name, _ in linked.opened) == ["ops-phone", "spare"]
    assert len(linked.relay.find_requests("/i/" + spare_link.id)) == 3
    assert receiver.metric("nimbrel_webhook_deliveries_total", outcome="partial") == 1
    assert receiver.metric("nimbrel_webhook_deliveries_total", outcome="failed") == 1


def test_an_older_state_never_follows_a_newer_one_to_the_phone(linked, receiver_factory):
    # The relay is down while Grafana says "firing"; it is back when "resolved" comes: the
    # firing state, still waiting for its next try, is replaced and never goes.
    receiver = receiver_factory("--retry-base", "1h")
    relay = linked.relay
    relay.script("deliver", times=None, status=503)
    assert receiver.post(GRAFANA) == (200, {"stored": 1, "already": 0})
    receiver.logged('msg="not taken; will try again"')
    relay.clear_scripts()
    resolved = dict(GRAFANA, status="resolved", alerts=[dict(GRAFANA["alerts"][0], status="resolved")])
    assert receiver.post(resolved) == (200, {"stored": 1, "already": 0})
    receiver.settle()
    assert [a["title"] for a in linked.alerts()] == ["[RESOLVED] Latency"]
    assert receiver.post(resolved)[1] == {"stored": 0, "already": 1}
    receiver.stop()
    assert receiver.log.count("msg=delivered ") == 1
