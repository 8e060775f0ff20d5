# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook: what the phones open for a notification, in both modes; nothing put on
them twice; answers that make the sender retry only what a retry can mend."""

import socket
import time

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
     [dict(sev="sev1", service="node", title="[FIRING:1] DiskFull", link="https://wiki/runbooks/disk",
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


@pytest.mark.parametrize("args,payload,query,expected", DELIVERED)
def test_what_the_phone_opens(linked, receiver_factory, args, payload, query, expected):
    receiver = receiver_factory(*args)
    status, answer = receiver.post(payload, query)
    assert (status, answer) == (200, {"sent": len(expected), "already": 0, "failed": 0})
    opened = [shown(a) for a in linked.alerts()]
    for alert in opened:
        if "per-alert" not in " ".join(args):
            assert alert.pop("key").startswith("am|group|")
    assert opened == [dict(e, source=HOST) for e in expected]
    receiver.stop()
    unknown = 'msg="severity word not known; sending sev2" word=purple'
    assert (unknown in receiver.log) == ("purple" in str(payload))


def test_a_group_keeps_one_key_and_a_notification_sent_again_is_not_repeated(linked, receiver_factory):
    receiver = receiver_factory()
    group = {"alertname": "HighLatency", "job": "web"}
    steps = [(notification(*LATENCY[:2], group=group), 1), (notification(*LATENCY[:2], group=group), 1),
             (notification(*LATENCY, group=group), 2), (notification(*LATENCY, group=group), 2),
             (notification(*LATENCY, group=group), 2)]
    for payload, opened in steps:
        assert receiver.post(payload)[0] == 200
        assert len(linked.alerts()) == opened
    # The same notification for another phone or topic is another delivery.
    linked.add_phone("spare")
    assert receiver.post(notification(*LATENCY, group=group), "?to=spare")[1]["sent"] == 1
    titles = [a["title"] for a in linked.alerts()]
    assert titles == ["[FIRING:2] HighLatency job=web", "[FIRING:3] HighLatency job=web",
                      "[FIRING:3] HighLatency job=web"]
    assert len({a["key"] for a in linked.alerts()}) == 1
    assert receiver.post(notification(*LATENCY, group=group))[1] == {"sent": 0, "already": 1, "failed": 0}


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
        assert status == 200 and answer["sent"] == len(expected)
        assert [(a["title"], a["key"]) for a in linked.alerts()[before:]] == \
            [(t, "am|" + five[i]["fingerprint"]) for t, i in expected]


def test_over_max_alerts_the_rest_is_one_summary_counting_what_the_sender_left_out(linked, receiver_factory):
    receiver = receiver_factory("--per-alert", "--max-alerts", "2")
    alerts = [am_alert("A%d" % i) for i in range(5)]
    assert receiver.post(notification(*alerts, truncated=10))[1] == {"sent": 3, "already": 0, "failed": 0}
    titles = [a["title"] for a in linked.alerts()]
    assert titles == ["A0", "A1", "13 more alerts in this notification"]
    assert linked.alerts()[-1]["link"] == "http://alertmanager:9093"


# (mode, relay script for deliveries, query, answer, sent, failed, requests at the relay,
#  the problem text)
FAILURES = [
    ([], None, "?to=nobody", 422, 0, 1, 0, 'no enrolled phone is named "nobody" (nimbrel-link status lists them)'),
    ([], dict(times=None, status=502, body={"error": "gateway"}), "", 503, 0, 1, 1,
     "ops-phone: the relay said 502 gateway"),
    ([], dict(times=None, status=401, body={"error": "bad_token"}), "", 422, 0, 1, 1,
     "ops-phone: this machine was revoked from that phone \u2014 enrol it again"),
    # One alert each: a relay that cannot be reached stops the run at once...
    (["--per-alert"], dict(times=None, drop=True), "", 503, 0, 3, 1, "ops-phone: could not reach the relay"),
    # ... a revoked machine does not, and a retry would not mend it.
    (["--per-alert"], dict(times=None, status=401, body={"error": "bad_token"}), "", 422, 0, 3, 3,
     "ops-phone: this machine was revoked from that phone \u2014 enrol it again"),
    # Some taken, the rest refused for good: the sender need not try again.
    (["--per-alert"], dict(times=1, status=401, body={"error": "bad_token"}), "", 200, 2, 1, 3,
     "ops-phone: this machine was revoked from that phone \u2014 enrol it again"),
]


@pytest.mark.parametrize("args,script,query,status,sent,failed,requests,problem", FAILURES)
def test_answers_tell_the_sender_whether_to_retry(linked, receiver_factory, args, script, query, status, sent,
                                                  failed, requests, problem):
    receiver = receiver_factory(*args)
    if script:
        linked.relay.script("deliver", **script)
    got, answer = receiver.post(notification(*LATENCY), query)
    assert (got, answer["sent"], answer["failed"]) == (status, sent, failed)
    assert answer["problems"][0].startswith(problem)
    assert len(linked.relay.find_requests("deliver")) == requests
    receiver.stop()
    (logged,) = [line for line in receiver.log.splitlines() if 'msg="phone problem"' in line][:1]
    assert problem[:20] in logged and "level=warn" in logged
    (summary,) = [line for line in receiver.log.splitlines() if "msg=notification" in line]
    assert f" answer={status} " in summary and f" sent={sent} " in summary


def test_a_retry_after_a_partial_failure_sends_only_what_was_not_taken(linked, receiver_factory):
    receiver = receiver_factory("--per-alert")
    assert receiver.post(notification(LATENCY[0]))[0] == 200
    payload = notification(*LATENCY)  # the group grew; the relay drops the next delivery
    linked.relay.script("deliver", times=1, drop=True)
    status, answer = receiver.post(payload)
    assert (status, answer["sent"], answer["already"], answer["failed"]) == (503, 0, 1, 2)
    assert receiver.post(payload)[1] == {"sent": 2, "already": 1, "failed": 0}  # the sender's retry
    assert receiver.post(payload)[1] == {"sent": 0, "already": 3, "failed": 0}
    assert [a["key"] for a in linked.alerts()] == ["am|" + a["fingerprint"] for a in LATENCY]
    assert len(linked.relay.find_requests("deliver")) == 4


def test_the_receiver_retries_for_grafana_which_never_does(linked, receiver_factory):
    receiver = receiver_factory("--retry-waits", "0.2s,0.2s")
    relay = linked.relay
    relay.script("deliver", times=2, status=503)
    status, answer = receiver.post(GRAFANA)
    assert (status, answer["retry"]) == (503, "nimbrel-webhook tries again in 0.2 s")
    assert relay.wait_for(lambda r: len(r.opened) == 1, timeout=60), receiver.log
    assert len(relay.find_requests("deliver")) == 3
    assert receiver.post(GRAFANA)[1] == {"sent": 0, "already": 1, "failed": 0}  # Grafana's next notification
    # Alertmanager tries again itself: the receiver leaves that to it.
    relay.script("deliver", times=1, status=503)
    status, answer = receiver.post(notification(DISK))
    assert status == 503 and "retry" not in answer
    time.sleep(1)  # five of the receiver's waits: a retry of its own would have gone
    receiver.stop()
    assert len(relay.find_requests("deliver")) == 4 and len(linked.alerts()) == 1
    assert receiver.log.count('msg="trying a notification again"') == 2
