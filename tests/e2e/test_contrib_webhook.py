# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook: Alertmanager and Grafana notifications reach the phone, alert by alert; the
answers tell the sender when to try again; bad requests never bring it down. One run against
a real Alertmanager on loopback."""

import json
import re
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from contrib_support import CONTRIB, helper, linked, shown, tool  # noqa: F401

HOST = socket.gethostname() or "a server"


class Adapter:
    def __init__(self, linked, *args):
        self.proc = subprocess.Popen([helper("nimbrel-webhook"), "--listen", "127.0.0.1:0", *args],
                                     env=linked.env(), stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode()
        m = re.fullmatch(r"nimbrel-webhook: listening on (http://127\.0\.0\.1:(\d+)/)\n", line)
        assert m, line
        self.url, self.port = m.group(1), int(m.group(2))

    def post(self, body, path="", headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="POST",
                                     headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def healthy(self):
        with urllib.request.urlopen(self.url + "-/healthy", timeout=10) as r:
            return r.status == 200

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        finally:
            self.log = self.proc.stderr.read().decode()


@pytest.fixture
def adapter_factory(linked):
    made = []

    def make(*args):
        a = Adapter(linked, *args)
        made.append(a)
        return a

    yield make
    for a in made:
        a.stop()


def am_alert(status="firing", labels=None, annotations=None, fingerprint="a1b2c3d4e5f60718", **more):
    return {"status": status, "labels": labels or {}, "annotations": annotations or {},
            "startsAt": "2024-05-01T10:00:00Z", "endsAt": "0001-01-01T00:00:00Z",
            "generatorURL": "http://prometheus:9090/graph?g0.expr=up", "fingerprint": fingerprint,
            **more}


def notification(*alerts, status="firing"):
    return {"version": "4", "groupKey": '{}:{alertname="x"}', "truncatedAlerts": 0, "status": status,
            "receiver": "phones", "groupLabels": {}, "commonLabels": {}, "commonAnnotations": {},
            "externalURL": "http://alertmanager:9093", "alerts": list(alerts)}


FIRING = am_alert(labels={"alertname": "DiskFull", "severity": "critical", "job": "node",
                          "instance": "db1:9100"},
                  annotations={"summary": "--disk /var is 100% full", "description": "only 2 MB left <&>",
                               "runbook_url": "https://wiki/runbooks/disk"})
RESOLVED = am_alert(status="resolved", labels={"alertname": "DiskFull", "severity": "critical",
                                              "service": "db"},
                    annotations={"summary": "disk full"})
NO_SUMMARY = am_alert(labels={"alertname": "HighLoad", "severity": "warning", "instance": "web2"},
                      fingerprint="0000000000000002")
INFO = am_alert(labels={"alertname": "Deployed", "severity": "INFO"},
                annotations={"description": "line 1\nline 2"}, fingerprint="0000000000000003")
PAGE = am_alert(labels={"alertname": "Paged", "severity": "page"}, fingerprint="0000000000000004")
GRAFANA = {
    "receiver": "phones", "status": "firing", "orgId": 1, "groupKey": "{}:{}", "groupLabels": {},
    "commonLabels": {}, "commonAnnotations": {}, "externalURL": "https://grafana/", "version": "1",
    "title": "[FIRING:1] Latency", "state": "alerting", "message": "whatever",
    "alerts": [{
        "status": "firing", "labels": {"alertname": "Latency", "grafana_folder": "web", "severity": "warning"},
        "annotations": {"summary": "p99 above 2 s"}, "startsAt": "2024-05-01T10:00:00Z",
        "endsAt": "0001-01-01T00:00:00Z", "generatorURL": "https://grafana/alerting/grafana/abc/view",
        "fingerprint": "9f8e7d6c5b4a3921", "silenceURL": "https://grafana/alerting/silence/new",
        "dashboardURL": "https://grafana/d/web", "panelURL": "https://grafana/d/web?viewPanel=2",
        "valueString": "[ var='A' value=2.4 ]"}]}

# (payload, query, what the phones open in order, besides source and time)
DELIVERED = [
    (notification(FIRING), "",
     [dict(sev="sev1", service="node", title="--disk /var is 100% full", detail="only 2 MB left <&>",
           link="https://wiki/runbooks/disk", key="am|a1b2c3d4e5f60718")]),
    (notification(RESOLVED, status="resolved"), "",
     [dict(sev="sev3", service="db", title="resolved: disk full", detail="service=db severity=critical",
           link="http://prometheus:9090/graph?g0.expr=up", key="am|a1b2c3d4e5f60718")]),
    (notification(NO_SUMMARY, INFO, PAGE), "?topic=ops",
     [dict(sev="sev2", title="HighLoad", detail="instance=web2 severity=warning", topic="ops",
           link="http://prometheus:9090/graph?g0.expr=up", key="am|0000000000000002"),
      dict(sev="sev3", title="Deployed", detail="line 1\nline 2", topic="ops",
           link="http://prometheus:9090/graph?g0.expr=up", key="am|0000000000000003"),
      dict(sev="sev1", title="Paged", detail="severity=page", topic="ops",
           link="http://prometheus:9090/graph?g0.expr=up", key="am|0000000000000004")]),
    (GRAFANA, "",
     [dict(sev="sev2", title="p99 above 2 s", detail="grafana_folder=web severity=warning",
           link="https://grafana/d/web?viewPanel=2", key="am|9f8e7d6c5b4a3921")]),
]


@pytest.mark.parametrize("payload,query,expected", DELIVERED)
def test_each_alert_reaches_the_phone(linked, adapter_factory, payload, query, expected):
    adapter = adapter_factory("--severity-map", "page=sev1")
    status, answer = adapter.post(payload, query)
    assert (status, answer) == (200, {"sent": len(expected), "failed": 0})
    assert [shown(a) for a in linked.alerts()] == [dict(e, source=HOST) for e in expected]


def test_to_picks_one_phone_and_a_name_like_a_flag_stays_a_name(linked, adapter_factory):
    linked.add_phone("--json")
    adapter = adapter_factory()
    assert adapter.post(notification(FIRING), "?to=--JSON")[0] == 200
    assert [name for name, _ in linked.opened] == ["--json"]
    assert adapter.post(notification(FIRING), "?to=OPS-phone")[0] == 200
    assert [name for name, _ in linked.opened] == ["--json", "ops-phone"]


def test_a_summary_stands_for_alerts_over_the_limit(linked, adapter_factory):
    adapter = adapter_factory("--max-alerts", "2")
    alerts = [am_alert(labels={"alertname": "A%d" % i}, fingerprint="%016d" % i) for i in range(5)]
    status, answer = adapter.post(notification(*alerts))
    assert (status, answer) == (200, {"sent": 3, "failed": 0})
    titles = [a["title"] for a in linked.alerts()]
    assert titles == ["A0", "A1", "3 more alerts in this notification"]
    assert linked.alerts()[-1]["link"] == "http://alertmanager:9093"


def test_failures_answer_5xx_so_that_the_sender_retries(linked, adapter_factory):
    adapter = adapter_factory()
    # A phone that names nobody will never work: 500.
    status, answer = adapter.post(notification(FIRING), "?to=nobody")
    assert (status, answer["sent"], answer["failed"]) == (500, 0, 1)
    # A relay that is down may be up later: 503.
    linked.relay.script("deliver", times=None, status=502, body={"error": "gateway"})
    status, answer = adapter.post(notification(FIRING, INFO))
    assert (status, answer["sent"], answer["failed"]) == (503, 0, 2)
    assert answer["problems"][0] == "ops-phone: the relay said 502 gateway"
    linked.relay.clear_scripts()
    # A revoked machine: 500, and the alerts that did go are counted.
    linked.relay.script("deliver", times=1, status=401, body={"error": "bad_token"})
    status, answer = adapter.post(notification(FIRING, INFO))
    assert (status, answer["sent"], answer["failed"]) == (500, 1, 1)
    adapter.stop()
    assert "1 of 2 alerts not taken: ops-phone: this machine was revoked from that phone" in adapter.log


def raw_request(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    return got


REFUSED = [
    (b"not json", {}, 400, "body is not JSON"),
    (b"\xff\xfe", {}, 400, "body is not JSON"),
    (b'["alerts"]', {}, 400, "no alerts list: not a notification"),
    (b'{"alerts": {}}', {}, 400, "no alerts list: not a notification"),
    (b"x" * 2001, {}, 413, "body over 2000 bytes"),
    (json.dumps(notification(FIRING)).encode(), {"Authorization": "Bearer wrong"}, 401,
     "bearer token missing or wrong"),
]


def test_bad_requests_get_4xx_are_logged_and_the_adapter_lives_on(linked, adapter_factory, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret\n")
    adapter = adapter_factory("--max-body", "2000", "--token-file", str(token))
    good = {"Authorization": "Bearer s3cret"}
    for body, headers, status, error in REFUSED:
        got = adapter.post(body, headers=headers or good)
        assert got == (status, {"error": error}), body[:20]
    assert adapter.post(notification(FIRING), headers={})[0] == 401
    # No length, a length that lies, a connection that goes away: each one handled alone.
    assert raw_request(adapter.port, b"POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n").startswith(b"HTTP/1.1 411")
    assert raw_request(adapter.port, b"POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
                       b"Content-Length: 100\r\n\r\n{\"alerts\"") == b""
    assert raw_request(adapter.port, b"BREW / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 501")
    assert adapter.healthy()
    assert adapter.post(notification(FIRING), headers=good) == (200, {"sent": 1, "failed": 0})
    assert len(linked.alerts()) == 1
    adapter.stop()
    assert "413 to 127.0.0.1: body of 2001 bytes is over the limit of 2000" in adapter.log
    assert "400 to 127.0.0.1: body of 8 bytes is not JSON" in adapter.log
    assert "Traceback" not in adapter.log
    assert "s3cret" not in adapter.log


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_real_alertmanager_fires_and_the_phone_opens_it(linked, adapter_factory, tmp_path):
    alertmanager = tool("prometheus-alertmanager", "prometheus-alertmanager")
    amtool = tool("amtool", "prometheus-alertmanager")
    adapter = adapter_factory()
    port = free_port()
    # The shipped receiver, pointed at this adapter and quick to group.
    shipped = (CONTRIB / "alertmanager" / "alertmanager.yml").read_text()
    assert "url: http://127.0.0.1:9797/\n" in shipped
    config = tmp_path / "alertmanager.yml"
    config.write_text(shipped.replace("http://127.0.0.1:9797/", adapter.url + "?topic=prod")
                      .replace("group_wait: 30s", "group_wait: 0s"))
    r = subprocess.run([amtool, "check-config", str(config)], capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr
    am = subprocess.Popen([alertmanager, f"--config.file={config}", f"--storage.path={tmp_path / 'data'}",
                           f"--web.listen-address=127.0.0.1:{port}", "--cluster.listen-address=",
                           "--log.level=warn"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        url = f"--alertmanager.url=http://127.0.0.1:{port}"
        deadline = time.monotonic() + 20
        while subprocess.run([amtool, url, "config", "show"], capture_output=True).returncode != 0:
            assert time.monotonic() < deadline and am.poll() is None, am.stderr.read1()
            time.sleep(0.2)
        r = subprocess.run([amtool, url, "alert", "add", "alertname=DiskFull", "severity=critical",
                            "job=node", "instance=db1", "--annotation=summary=/var is full",
                            "--annotation=description=--only 2 MB left",
                            "--generator-url=http://prometheus:9090/graph"], capture_output=True)
        assert r.returncode == 0, r.stderr
        assert linked.relay.wait_for(lambda relay: relay.opened, timeout=30), "no alert arrived"
    finally:
        am.terminate()
        am.wait(timeout=10)
    alert = shown(linked.alerts()[0])
    assert re.fullmatch(r"am\|[0-9a-f]{16}", alert.pop("key"))
    assert alert == dict(sev="sev1", service="node", title="/var is full", detail="--only 2 MB left",
                         source=HOST, topic="prod", link="http://prometheus:9090/graph")
