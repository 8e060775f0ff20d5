# SPDX-License-Identifier: Apache-2.0
"""The webhook receiver under test, and notifications as Alertmanager and Grafana send them."""

import hashlib
import json
import re
import resource
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from contrib_support import helper


class Receiver:
    """nimbrel-webhook on a free loopback port; its log collected as it is written."""

    def __init__(self, linked, *args, open_files=None, listen="127.0.0.1:0", **env):
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))) if open_files else None
        self.proc = subprocess.Popen([helper("nimbrel-webhook"), "--listen", listen, *args],
                                     env=linked.env(**env), stderr=subprocess.PIPE, preexec_fn=limit)
        self.lines = []
        for _ in range(20):  # the lines before it, such as a warning about an option
            first = self.proc.stderr.readline().decode()
            self.lines.append(first)
            m = re.search(r' msg=listening address=(http://127\.0\.0\.1:(\d+)/)', first)
            if m or not first:
                break
        assert m, "".join(self.lines)
        self.url, self.port = m.group(1), int(m.group(2))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace"))

    @property
    def log(self):
        return "".join(self.lines)

    def request(self, method, path="", body=None, headers=None, timeout=60):
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path.lstrip("/"), data=data, method=method,
                                     headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def post(self, body, query="", headers=None):
        status, raw = self.request("POST", query, body, headers)
        return status, json.loads(raw)

    def get(self, path):
        status, raw = self.request("GET", path)
        return status, (raw.decode() if path == "/metrics" else json.loads(raw))

    def metric(self, name, **labels):
        """A sample's value from /metrics."""
        want = name + ("{" + ",".join('%s="%s"' % kv for kv in sorted(labels.items())) + "}" if labels else "")
        for line in self.get("/metrics")[1].splitlines():
            if line.startswith(want + " "):
                return float(line.split()[-1])
        raise KeyError(want)

    def settle(self, timeout=60):
        """Waits until nothing waits in the outbox and no delivery runs."""
        waited_for(lambda: self.metric("nimbrel_webhook_outbox_depth") == 0
                   and self.metric("nimbrel_webhook_deliveries_in_flight") == 0, timeout, lambda: self.log[-4000:])

    def logged(self, text, timeout=60):
        """Waits until the log holds the text."""
        waited_for(lambda: text in self.log, timeout, lambda: self.log[-4000:])

    def stop(self, sig=None):
        if self.proc.poll() is None:
            self.proc.send_signal(sig) if sig else self.proc.terminate()
        try:
            return self.proc.wait(timeout=90)
        finally:
            self._reader.join(timeout=10)


def waited_for(condition, timeout=60, why=lambda: ""):
    """Polls the condition until it holds; fails with why() after the timeout."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, why()
        time.sleep(0.05)


@pytest.fixture
def receiver_factory(linked):
    made = []

    def make(*args, **options):
        r = Receiver(linked, *args, **options)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()
        assert "Traceback" not in r.log, r.log


def am_alert(name="DiskFull", status="firing", fingerprint=None, annotations=None, starts="2024-05-01T10:00:00Z",
             **labels):
    labels = {"alertname": name, **labels}
    return {"status": status, "labels": labels, "annotations": annotations or {}, "startsAt": starts,
            "endsAt": "0001-01-01T00:00:00Z", "generatorURL": "http://prometheus:9090/graph?g0.expr=up",
            "fingerprint": fingerprint or hashlib.sha256(json.dumps(labels, sort_keys=True).encode()).hexdigest()[:16]}


def notification(*alerts, group=None, truncated=0, status=None):
    group = group if group is not None else {"alertname": alerts[0]["labels"]["alertname"]} if alerts else {}
    common = {k: v for k, v in alerts[0]["labels"].items() if all(a["labels"].get(k) == v for a in alerts)} \
        if alerts else {}
    firing = any(a["status"] == "firing" for a in alerts)
    return {"version": "4", "groupKey": "{}:" + json.dumps(group, sort_keys=True), "truncatedAlerts": truncated,
            "status": status or ("firing" if firing else "resolved"), "receiver": "phones", "groupLabels": group,
            "commonLabels": common, "commonAnnotations": {}, "externalURL": "http://alertmanager:9093",
            "alerts": list(alerts)}


def raw_exchange(port, data, trickle=None, timeout=30, half_close=False):
    """Sends bytes (then, with trickle=seconds, one more byte every that many seconds until
    the server closes; with half_close, the end of the stream); gives what came back before
    the server closed, or None if it had not closed within the timeout."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        deadline = time.monotonic() + timeout
        s.settimeout(trickle or timeout)
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                try:
                    s.sendall(b"X")
                except OSError:
                    break
                continue
            except ConnectionResetError:
                break
            if not chunk:
                return got
            got += chunk
        return got if time.monotonic() < deadline else None
