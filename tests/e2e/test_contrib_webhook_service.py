# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook as a service: bad and slow clients are refused alone, idle ones closed at
a cap, deliveries run at once up to a bound, SIGTERM lets the deliveries in flight finish,
nothing stored is lost to a stop, a kill or a fault that an operator mends, the probes and
metrics say what operators need, and a wrong start says why in one line."""

import concurrent.futures
import contextlib
import json
import signal
import subprocess

import pytest

from contrib_support import helper, linked, tool  # noqa: F401
from program import replace_file
from webhook_support import am_alert, notification, raw_exchange, receiver_factory  # noqa: F401

GOOD = notification(am_alert("DiskFull", severity="critical"))
TOKEN = {"Authorization": "Bearer s3cret"}
HEAD = b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer s3cret\r\n"

# (body, headers, answer, error, what the log says)
REFUSED = [
    (b"not json", TOKEN, 400, "body is not JSON", "body of 8 bytes is not JSON"),
    (b"\xff\xfe", TOKEN, 400, "body is not JSON", "body of 2 bytes is not JSON"),
    (b'["alerts"]', TOKEN, 400, "no alerts list: not a notification", "JSON without an alerts list"),
    (b'{"alerts": {}}', TOKEN, 400, "no alerts list: not a notification", "JSON without an alerts list"),
    (b"x" * 2001, TOKEN, 413, "body over 2000 bytes", "body of 2001 bytes is over the limit of 2000"),
    (json.dumps(GOOD).encode(), {"Authorization": "Bearer wrong"}, 401, "bearer token missing or wrong", None),
    (json.dumps(GOOD).encode(), {}, 401, "bearer token missing or wrong", None),
]


def test_bad_requests_are_refused_logged_and_the_service_lives_on(linked, receiver_factory, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret\n")
    receiver = receiver_factory("--max-body", "2000", "--token-file", str(token), "--request-timeout", "2s")
    for body, headers, status, error, why in REFUSED:
        assert receiver.post(body, headers=headers) == (status, {"error": error}), body[:20]
    # Chunked bodies are read to the same limit; a length that lies, a connection that goes
    # away, a method that is not POST, bytes that are not HTTP: each handled alone.
    chunked = HEAD + b"Transfer-Encoding: chunked\r\n\r\n7d1\r\n" + b"x" * 2001 + b"\r\n0\r\n\r\n"
    assert raw_exchange(receiver.port, chunked).startswith(b"HTTP/1.1 413")
    lies = HEAD + b"Content-Length: 100\r\n\r\n{\"alerts\""
    assert raw_exchange(receiver.port, lies, half_close=True) == b""
    assert raw_exchange(receiver.port, lies).startswith(b"HTTP/1.1 408")
    assert raw_exchange(receiver.port, b"DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") \
        .startswith(b"HTTP/1.1 405")
    assert raw_exchange(receiver.port, b"\x16\x03\x01 not http\r\n\r\n").startswith(b"HTTP/1.0 400")
    assert receiver.get("/-/healthy") == (200, {"healthy": True})
    assert receiver.post(GOOD, headers=TOKEN) == (200, {"stored": 1, "already": 0})
    receiver.settle()
    assert len(linked.alerts()) == 1
    assert receiver.stop() == 0
    for _, _, status, _, why in REFUSED:
        if why:
            assert f'status={status} why="{why}' in receiver.log
    assert "s3cret" not in receiver.log
    assert 'msg="body not complete; connection closed"' in receiver.log


@pytest.mark.parametrize("stage,data", [
    ("head", b"POST / HTTP/1.1\r\nHost: x\r\n"),
    ("body", HEAD + b"Content-Length: 500\r\n\r\n{\"alerts\": ["),
])
def test_a_client_that_trickles_is_dropped(linked, receiver_factory, stage, data):
    receiver = receiver_factory("--request-timeout", "1s")
    # One byte every 0.3 s would hold the connection for ever if only gaps were timed.
    got = raw_exchange(receiver.port, data.replace(b"Authorization: Bearer s3cret\r\n", b""), trickle=0.3, timeout=60)
    assert got is not None, "the connection was still open after 60 s"
    if stage == "body":
        assert got.startswith(b"HTTP/1.1 408")
    assert receiver.post(GOOD)[0] == 200  # the service lives on


COUNTING = """#!/bin/sh
echo "start-$1" >> "$RUNS"
"$NIMBREL_LINK_PROGRAM" "$@"
status=$?
echo "end-$1" >> "$RUNS"
exit $status
"""


def test_concurrent_notifications_are_all_delivered_within_the_bound(linked, receiver_factory, tmp_path):
    # nimbrel-link behind a wrapper that notes when each run starts and ends.
    runs = tmp_path / "runs"
    wrapper = tmp_path / "counting"
    wrapper.write_text(COUNTING)
    wrapper.chmod(0o755)
    receiver = receiver_factory("--max-deliveries", "2", "--program", str(wrapper), RUNS=runs)
    linked.relay.script("deliver", times=None, delay=0.2, process=True)
    payloads = [notification(am_alert("A%d" % i)) for i in range(8)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(receiver.post, payloads))
    assert answers == [(200, {"stored": 1, "already": 0})] * 8
    receiver.settle()
    assert sorted(a["title"] for a in linked.alerts()) == sorted("[FIRING:1] A%d" % i for i in range(8))
    running, most = 0, 0
    sends = [event for event in runs.read_text().split() if event.endswith("-send")]
    for event in sends:
        running += 1 if event == "start-send" else -1
        most = max(most, running)
    assert sends.count("start-send") == 8
    assert most <= 2, runs.read_text()


def test_sigterm_lets_the_delivery_in_flight_finish(linked, receiver_factory):
    receiver = receiver_factory()
    linked.relay.script("deliver", times=1, delay=2, process=True)
    assert receiver.post(GOOD) == (200, {"stored": 1, "already": 0})
    assert linked.relay.wait_for(lambda relay: relay.find_requests("deliver"), timeout=30)
    receiver.proc.send_signal(signal.SIGTERM)
    assert receiver.proc.wait(timeout=90) == 0
    receiver.stop()
    log = receiver.log
    assert "msg=stopping deliveries_in_flight=1" in log
    assert log.index("msg=delivered") < log.index("msg=stopped waiting=0")
    assert len(linked.alerts()) == 1


def test_metrics_after_a_known_sequence(linked, receiver_factory):
    receiver = receiver_factory("--retry-base", "0.1s")
    group = notification(*[am_alert("Up", instance="h%d" % i) for i in range(3)])
    receiver.post(group)                                       # stored: 3 alerts
    receiver.settle()
    receiver.post(group)                                       # duplicate
    receiver.post(b"{}")                                       # rejected
    linked.relay.script("deliver", times=1, status=503)
    receiver.post(notification(am_alert("Other"), truncated=4))  # stored; 4 left out by the sender
    receiver.settle()                                          # taken at the second try
    expected = {("notifications", "stored"): 2, ("notifications", "duplicate"): 1,
                ("notifications", "rejected"): 1, ("notifications", "retry"): 0, ("notifications", "refused"): 0,
                ("alerts", "stored"): 4, ("alerts", "duplicate"): 3, ("alerts", "truncated"): 4,
                ("deliveries", "delivered"): 2, ("deliveries", "failed"): 1, ("deliveries", "refused"): 0}
    got = {(kind, outcome): receiver.metric(f"nimbrel_webhook_{kind}_total", outcome=outcome)
           for kind, outcome in expected}
    assert got == expected
    singles = {"nimbrel_webhook_delivery_retries_total": 1, "nimbrel_webhook_given_up_total": 0,
               "nimbrel_webhook_outbox_depth": 0, "nimbrel_webhook_outbox_oldest_seconds": 0,
               "nimbrel_webhook_outbox_writable": 1, "nimbrel_webhook_deliveries_in_flight": 0,
               "nimbrel_webhook_answer_seconds_count": 4}
    assert {name: receiver.metric(name) for name in singles} == singles
    assert receiver.metric("nimbrel_webhook_delivery_seconds_count", taken="true") == 2
    assert receiver.metric("nimbrel_webhook_delivery_seconds_count", taken="false") == 1
    assert receiver.metric("nimbrel_webhook_last_success_timestamp_seconds") > 1.7e9
    assert receiver.metric("process_resident_memory_bytes") > 0


def test_ready_only_with_a_readable_configuration_a_phone_and_a_writable_outbox(linked, receiver_factory):
    receiver = receiver_factory()
    assert receiver.get("/-/ready") == (200, {"ready": True, "phones": 1})
    good = linked.cfg.read_bytes()
    # Changed as another nimbrel-link would change it: in one step.
    replace_file(linked.cfg, '{"links": [')
    status, answer = receiver.get("/-/ready")
    assert status == 503 and "is not valid JSON" in answer["why"] and '{"links"' not in answer["why"]
    replace_file(linked.cfg, '{"links": []}\n')
    assert receiver.get("/-/ready") == (503, {"ready": False, "why": "no phone enrolled yet"})
    replace_file(linked.cfg, good)
    with immutable(str(linked.outbox) + "-wal"):
        status, answer = receiver.get("/-/ready")
        assert status == 503 and answer["why"].startswith("the outbox cannot be written: the outbox ")
        assert receiver.metric("nimbrel_webhook_outbox_writable") == 0
    assert receiver.get("/-/ready") == (200, {"ready": True, "phones": 1})
    assert receiver.get("/-/healthy") == (200, {"healthy": True})


@contextlib.contextmanager
def immutable(path):
    """The file cannot be written, by root either, until the block ends."""
    chattr = tool("chattr", "e2fsprogs")
    if subprocess.run([chattr, "+i", path], capture_output=True).returncode != 0:
        pytest.skip("chattr +i does not work on this file system")
    try:
        yield
    finally:
        subprocess.run([chattr, "-i", path], check=True)


def test_what_an_operator_can_mend_answers_503_and_goes_once_it_is_mended(linked, receiver_factory):
    receiver = receiver_factory("--retry-base", "0.2s", "--retry-ceiling", "0.2s")
    good = linked.cfg.read_bytes()
    # A configuration that cannot be read: stored even so (Grafana never sends it again).
    replace_file(linked.cfg, '{"links": [')
    status, answer = receiver.post(GOOD)
    assert status == 503 and answer["stored"] == 1 and "is not valid JSON" in answer["error"]
    assert receiver.post(GOOD)[1]["already"] == 1  # the sender's retry
    receiver.logged('msg="not taken; will try again"')
    replace_file(linked.cfg, good)
    receiver.settle()
    assert [a["title"] for a in linked.alerts()] == ["[FIRING:1] DiskFull"]
    # An outbox that cannot be written: nothing stored, and the sender tries again.
    other = notification(am_alert("Other"))
    with immutable(str(linked.outbox) + "-wal"):
        status, answer = receiver.post(other)
        assert status == 503 and answer["error"].startswith("cannot store the notification: the outbox ")
    assert receiver.post(other) == (200, {"stored": 1, "already": 0})
    receiver.settle()
    assert [a["title"] for a in linked.alerts()] == ["[FIRING:1] DiskFull", "[FIRING:1] Other"]
    assert receiver.metric("nimbrel_webhook_notifications_total", outcome="retry") == 3


# (arguments, the one line on standard error)
WRONG_STARTS = [
    (["--token-file", "/nonexistent/token"],
     "nimbrel-webhook: cannot read the token file /nonexistent/token: No such file or directory"),
    (["--token-file", "/dev/null"], "nimbrel-webhook: the token file /dev/null is empty"),
    (["--bogus"], "nimbrel-webhook: unrecognized arguments: --bogus (see nimbrel-webhook --help)"),
    (["--listen", "nowhere"], "nimbrel-webhook: argument --listen: want HOST:PORT, such as 127.0.0.1:9797 or "
                              "[::1]:9797 (see nimbrel-webhook --help)"),
    (["--severity-map", "p1=sev9"], "nimbrel-webhook: --severity-map wants WORD=sev1|sev2|sev3, not 'p1=sev9'"),
    (["--repeat-interval", "soon"], "nimbrel-webhook: argument --repeat-interval: want a duration such as 90s, 5m "
                                    "or 4h (see nimbrel-webhook --help)"),
    (["--outbox", "/dev/null/outbox.db"],
     "nimbrel-webhook: cannot open the outbox /dev/null/outbox.db: Not a directory"),
    (["--outbox", "/etc/hostname"], "nimbrel-webhook: the outbox /etc/hostname: file is not a database"),
]


@pytest.mark.parametrize("args,line", WRONG_STARTS)
def test_a_wrong_start_says_why_in_one_line(linked, args, line):
    r = subprocess.run([helper("nimbrel-webhook"), *args], capture_output=True, env=linked.env(), timeout=60)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (2 if "argument" in line or "unrec" in line else 1, b"",
                                                           line + "\n")
