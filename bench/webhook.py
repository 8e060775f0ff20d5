#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Figures for nimbrel-webhook, printed, never judged (a benchmark, not a test):

- the time from posting 50 alerts of one group to Alertmanager (its API, as Prometheus
  posts them) until the stand-in phone has opened what the receiver made of the
  notification: one alert per notification (default), or all 50 (--per-alert);
- the receiver's resident memory after start, idle, and again after the runs.

Usage: bench/webhook.py [--build DIR] [--runs N]   (needs prometheus-alertmanager)
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import standin_relay  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def start_receiver(env, *args):
    proc = subprocess.Popen([str(ROOT / "contrib/bin/nimbrel-webhook"), "--listen", "127.0.0.1:0", *args],
                            env=env, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    url = re.search(r"address=(http://\S+/)", line).group(1)
    return proc, url


def start_alertmanager(tmp, url):
    port = free_port()
    (tmp / "am.yml").write_text(
        "route:\n  receiver: phones\n  group_by: [alertname]\n  group_wait: 0s\n  group_interval: 1s\n"
        "  repeat_interval: 4h\nreceivers:\n  - name: phones\n    webhook_configs:\n"
        "      - url: %s\n        send_resolved: true\n        max_alerts: 50\n" % url)
    proc = subprocess.Popen(["prometheus-alertmanager", "--config.file=%s" % (tmp / "am.yml"),
                             "--storage.path=%s" % (tmp / "am-data"), "--web.listen-address=127.0.0.1:%d" % port,
                             "--cluster.listen-address=", "--log.level=warn"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    api = "http://127.0.0.1:%d/api/v2/alerts" % port
    for _ in range(200):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % port, timeout=1)
            return proc, api
        except OSError:
            time.sleep(0.1)
    raise SystemExit("Alertmanager did not start")


def post(api, name, count):
    alerts = [{"labels": {"alertname": name, "instance": "web%d:9100" % i, "job": "web", "severity": "warning"},
               "annotations": {"summary": "p99 above 2 s on web%d" % i}} for i in range(count)]
    req = urllib.request.Request(api, data=json.dumps(alerts).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=30).read()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--runs", type=int, default=10)
    args = p.parse_args()
    program = pathlib.Path(args.build).resolve() / "nimbrel-link"
    if not shutil.which("prometheus-alertmanager"):
        raise SystemExit("needs prometheus-alertmanager (scripts/install-test-tools installs it)")
    relay = standin_relay.Relay(https=True).start()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-webhook-bench."))
    env = dict(os.environ, NIMBREL_LINK_CONFIG=str(tmp / "config.json"), SSL_CERT_FILE=relay.ca_file,
               NIMBREL_LINK_PROGRAM=str(program))
    phone = relay.new_phone()
    subprocess.run([str(program), "enroll", phone.new_code(), "--name=bench", "--relay", relay.base_url],
                   env=env, check=True, capture_output=True)
    for link in phone.links:
        relay.set_read_ago(link.id, 0)
    print("nimbrel-webhook benchmark: %d runs of 50 alerts in one group, medians; load average %.2f"
          % (args.runs, os.getloadavg()[0]))
    try:
        for mode, extra, per_run in (("one alert per notification", [], 1), ("--per-alert", ["--per-alert"], 50)):
            receiver, url = start_receiver(env, *extra)
            am_dir = tmp / ("am%d" % per_run)
            am_dir.mkdir()
            am, api = start_alertmanager(am_dir, url)
            try:
                time.sleep(2)
                idle = rss_kib(receiver.pid)
                times = []
                for run in range(args.runs):
                    before = len(relay.opened)
                    start = time.monotonic()
                    post(api, "Bench%d" % run, 50)
                    if not relay.wait_for(lambda r: len(r.opened) >= before + per_run, timeout=120):
                        raise SystemExit("the phone did not open the alerts of run %d" % run)
                    times.append(time.monotonic() - start)
                after = rss_kib(receiver.pid)
            finally:
                am.terminate()
                am.wait()
                receiver.terminate()
                receiver.wait()
            print("  %-28s 50 alerts, Alertmanager to phone: median %.0f ms (min %.0f, max %.0f); "
                  "receiver RSS idle after start %d KiB, after the runs %d KiB"
                  % (mode, statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000, idle, after))
    finally:
        relay.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
