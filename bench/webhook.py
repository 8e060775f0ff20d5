#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Figures for nimbrel-webhook, printed, never judged (a benchmark, not a test):

- the time from posting 50 alerts of one group to Alertmanager (its API, as Prometheus
  posts them) until the stand-in phone has opened what the receiver made of the
  notification: one alert per notification (default), or all 50 (--per-alert);
- the receiver's answer to Alertmanager: from the first byte of a request to the first
  byte of its answer, as a proxy between the two sees them;
- the receiver's resident memory after start, idle, and again after the runs;
- a burst of one-alert groups at once (--burst, default 1000): how long until the phone
  has them all, whether each arrived once, how many notifications Alertmanager counted as
  failed, the answers' times, and the receiver's memory afterwards;
- with --outage SECONDS, a relay that answers 503 for that long while a group grows: the
  state the phone ends on, how often each state arrived, and how long after the relay came
  back the last state was there.

Usage: bench/webhook.py [--build DIR] [--runs N] [--burst N] [--outage SECONDS]
(needs prometheus-alertmanager)
"""

import argparse
import asyncio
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
import threading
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


class TimingProxy:
    """A TCP proxy on loopback that notes, for each request on a connection, the time from
    its first byte to the first byte of the answer (HTTP/1.1, one request at a time)."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.port = free_port()
        self.times = []
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait(30)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(asyncio.start_server(self._client, "127.0.0.1", self.port, backlog=4096))
        ready.set()
        self.loop.run_forever()

    async def _client(self, creader, cwriter):
        try:
            ureader, uwriter = await asyncio.open_connection("127.0.0.1", self.upstream)
        except OSError:
            cwriter.close()
            return
        asked = []  # when the request now open began

        async def pump(reader, writer, from_client):
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    if from_client and not asked:
                        asked.append(time.perf_counter())
                    elif not from_client and asked:
                        self.times.append(time.perf_counter() - asked.pop())
                    writer.write(data)
                    await writer.drain()
            except OSError:
                pass
            finally:
                writer.close()

        await asyncio.gather(pump(creader, uwriter, True), pump(ureader, cwriter, False))

    def take(self):
        times, self.times = self.times, []
        return times


def start_receiver(env, *args):
    proc = subprocess.Popen([str(ROOT / "contrib/bin/nimbrel-webhook"), "--listen", "127.0.0.1:0", *args],
                            env=env, stderr=subprocess.PIPE)
    while True:
        line = proc.stderr.readline().decode()
        m = re.search(r"msg=listening address=http://127\.0\.0\.1:(\d+)/", line)
        if m or not line:
            break
    if not m:
        raise SystemExit("the receiver did not start")
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    return proc, int(m.group(1))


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
    for _ in range(200):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % port, timeout=1)
            return proc, port
        except OSError:
            time.sleep(0.1)
    raise SystemExit("Alertmanager did not start")


def post(port, alerts):
    req = urllib.request.Request("http://127.0.0.1:%d/api/v2/alerts" % port, data=json.dumps(alerts).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=60).read()


def group_alerts(name, count, start=0):
    return [{"labels": {"alertname": name, "instance": "web%d:9100" % i, "job": "web", "severity": "warning"},
             "annotations": {"summary": "p99 above 2 s on web%d" % i}} for i in range(start, count)]


def am_metric(port, name):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + '{integration="webhook"}'):
                return float(line.split()[-1])
    return 0.0


def ms(seconds):
    return seconds * 1000


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


class Setup:
    """A stand-in relay and phone, and a receiver behind a timing proxy behind Alertmanager."""

    def __init__(self, tmp, env, relay, name, *receiver_args):
        self.relay = relay
        self.dir = tmp / name
        self.dir.mkdir()
        self.env = dict(env, NIMBREL_OUTBOX=str(self.dir / "outbox.db"))
        self.receiver, port = start_receiver(self.env, *receiver_args)
        self.proxy = TimingProxy(port)
        self.am, self.am_port = start_alertmanager(self.dir, "http://127.0.0.1:%d/" % self.proxy.port)

    def stop(self):
        self.am.terminate()
        self.am.wait()
        self.receiver.terminate()
        self.receiver.wait()


def runs(tmp, env, relay, count):
    for mode, extra, per_run in (("one alert per notification", [], 1), ("--per-alert", ["--per-alert"], 50)):
        s = Setup(tmp, env, relay, "runs%d" % per_run, *extra)
        try:
            time.sleep(2)
            idle = rss_kib(s.receiver.pid)
            times = []
            for run in range(count):
                before = len(relay.opened)
                start = time.monotonic()
                post(s.am_port, group_alerts("Bench%d" % run, 50))
                if not relay.wait_for(lambda r: len(r.opened) >= before + per_run, timeout=120):
                    raise SystemExit("the phone did not open the alerts of run %d" % run)
                times.append(time.monotonic() - start)
            answers = s.proxy.take()
            after = rss_kib(s.receiver.pid)
        finally:
            s.stop()
        print("  %-28s 50 alerts, Alertmanager to phone: median %.0f ms (min %.0f, max %.0f); receiver's answer "
              "to Alertmanager: median %.1f ms (max %.1f, %d answers); receiver RSS idle after start %d KiB, "
              "after the runs %d KiB"
              % (mode, ms(statistics.median(times)), ms(min(times)), ms(max(times)), ms(statistics.median(answers)),
                 ms(max(answers)), len(answers), idle, after))


def burst(tmp, env, relay, count):
    s = Setup(tmp, env, relay, "burst")
    try:
        time.sleep(2)
        before = len(relay.opened)
        names = ["Burst%04d" % i for i in range(count)]
        start = time.monotonic()
        post(s.am_port, [a for n in names for a in group_alerts(n, 1)])
        done = relay.wait_for(lambda r: len(r.opened) >= before + count, timeout=1800)
        took = time.monotonic() - start
        time.sleep(3)  # anything more that would come, such as a second delivery of a group
        opened = [o.alert["title"] for o in relay.opened[before:]]
        answers = s.proxy.take()
        failed = am_metric(s.am_port, "alertmanager_notifications_failed_total")
        requests = am_metric(s.am_port, "alertmanager_notification_requests_total")
        rss = rss_kib(s.receiver.pid)
    finally:
        s.stop()
    print("  burst of %d one-alert groups: %s on the phone after %.1f s; opened %d, distinct %d (each once: %s); "
          "alertmanager_notifications_failed_total %d (of %d requests); receiver's answer median %.1f ms, "
          "p99 %.1f ms, max %.1f ms; receiver RSS after it %d KiB (%.1f MB)"
          % (count, "all" if done else "NOT all", took, len(opened), len(set(opened)),
             "yes" if len(opened) == len(set(opened)) == count else "no", failed, requests,
             ms(statistics.median(answers)), ms(percentile(answers, 0.99)), ms(max(answers)), rss, rss / 1024))


def outage(tmp, env, relay, seconds):
    s = Setup(tmp, env, relay, "outage")
    steps = 10
    try:
        time.sleep(2)
        before = len(relay.opened)
        post(s.am_port, group_alerts("Outage", 1))
        relay.wait_for(lambda r: len(r.opened) > before, timeout=60)
        relay.script("deliver", times=None, status=503)
        for n in range(2, steps + 2):
            post(s.am_port, group_alerts("Outage", n))
            time.sleep(seconds / steps)
        relay.clear_scripts()
        back = time.monotonic()
        final = "[FIRING:%d] Outage" % (steps + 1)
        ok = relay.wait_for(lambda r: r.opened and r.opened[-1].alert["title"] == final, timeout=900)
        took = time.monotonic() - back
        time.sleep(10)
        titles = [o.alert["title"] for o in relay.opened[before:]]
        failed = am_metric(s.am_port, "alertmanager_notifications_failed_total")
    finally:
        s.stop()
    print("  relay outage of %d s while the group grew to %d alerts: the phone ends on %s (%s), %.1f s after the "
          "relay was back; states opened %s; final state opened %d time(s); alertmanager_notifications_failed_total %d"
          % (seconds, steps + 1, titles[-1] if titles else "nothing", "the final state" if ok and titles[-1] == final
             else "NOT the final state", took, titles, titles.count(final), failed))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--burst", type=int, default=1000, help="one-alert groups at once (0: none)")
    p.add_argument("--outage", type=float, default=0, help="seconds of relay outage during a growing group (0: none)")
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
        if args.runs:
            runs(tmp, env, relay, args.runs)
        if args.burst:
            burst(tmp, env, relay, args.burst)
        if args.outage:
            outage(tmp, env, relay, args.outage)
    finally:
        relay.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
