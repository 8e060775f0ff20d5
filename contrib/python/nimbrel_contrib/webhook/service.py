# SPDX-License-Identifier: Apache-2.0
"""The HTTP service: notifications in, runs of `nimbrel-link send` out, answers that make
the sender do the right thing, and the probes and metrics that operators expect.

Built on aiohttp's low-level server, with a connection class of our own that drops a
client whose request head is not complete in time (aiohttp bounds the head's size but not
its time).
"""

import asyncio
import hashlib
import hmac
import json
import time
import urllib.parse
from dataclasses import dataclass, field

from aiohttp import web
from aiohttp.web_protocol import RequestHandler
from aiohttp.web_server import Server as _Server

from .. import sending
from . import notification as notes
from .logs import log
from .memory import Memory
from .metrics import Metrics

STATUS_SECONDS = 10  # a readiness probe's run of nimbrel-link status


@dataclass
class Settings:
    program: str
    token: bytes = b""
    rules: notes.Rules = field(default_factory=notes.Rules)
    per_alert: bool = False
    max_alerts: int = 50            # per-alert mode: the rest as one summary alert
    max_body: int = 1 << 20
    head_seconds: float = 10.0
    body_seconds: float = 10.0
    send_seconds: float = sending.SEND_SECONDS
    deliveries: int = 4             # runs of nimbrel-link at once
    repeat_interval: float = 4 * 3600.0
    grace_seconds: float = 60.0
    # Waits before the receiver itself tries again a notification of a sender that never
    # retries (Grafana), when a later try may deliver it.
    retry_waits: tuple = (5.0, 15.0, 30.0, 60.0)


class Receiver:
    """The state of one running service."""

    def __init__(self, settings):
        self.settings = settings
        self.memory = Memory(settings.repeat_interval)
        self.metrics = Metrics()
        self.slots = asyncio.Semaphore(settings.deliveries)
        self.tasks = set()       # deliveries in flight, which a shutdown waits for
        self.retries = set()     # retries waiting for their turn, which a shutdown drops
        self.stopping = False


# ---------------------------------------------------------------- connections


class Connection(RequestHandler):
    """One client connection. A request head must be complete within head_seconds of its
    first byte (or of the connection); a client that trickles it is dropped."""

    head_timer = None
    in_request = False
    head_seconds = 10.0

    def connection_made(self, transport):
        super().connection_made(transport)
        self._expect_head()

    def data_received(self, data):
        if not self.in_request and self.head_timer is None:
            self._expect_head()
        super().data_received(data)

    def connection_lost(self, exc):
        self._stop_timer()
        super().connection_lost(exc)

    def request_started(self):
        self.in_request = True
        self._stop_timer()

    def request_done(self):
        self.in_request = False

    def _expect_head(self):
        self._stop_timer()
        self.head_timer = self._loop.call_later(self.head_seconds, self._too_slow)

    def _stop_timer(self):
        if self.head_timer is not None:
            self.head_timer.cancel()
            self.head_timer = None

    def _too_slow(self):
        self.head_timer = None
        if not self.in_request:
            peer = self.transport.get_extra_info("peername") if self.transport else None
            log("warn", "request head not complete in time; connection dropped",
                client=peer[0] if peer else "", seconds=self.head_seconds)
            self.force_close()


class Server(_Server):
    head_seconds = 10.0

    def __call__(self):
        conn = Connection(self, loop=self._loop, **self._kwargs)
        conn.head_seconds = self.head_seconds
        return conn


# ---------------------------------------------------------------- answers


def answer(status, obj, close=False):
    resp = web.Response(status=status, text=json.dumps(obj, ensure_ascii=False) + "\n",
                        content_type="application/json")
    if status == 401:
        resp.headers["WWW-Authenticate"] = "Bearer"
    if close:
        resp.force_close()
    return resp


def refuse(receiver, request, status, error, why=None, close=False):
    log("warn", "request refused", client=request.remote or "", status=status, why=why or error)
    receiver.metrics.notifications.labels("rejected").inc()
    return answer(status, {"error": error}, close)


class TooLarge(Exception):
    pass


async def read_body(request, most):
    chunks, size = [], 0
    while True:
        chunk = await request.content.read(65536)
        if not chunk:
            return b"".join(chunks)
        size += len(chunk)
        if size > most:
            raise TooLarge
        chunks.append(chunk)


# ---------------------------------------------------------------- delivery


@dataclass
class Delivery:
    """What became of one notification."""
    sent: int = 0          # phone alerts that a phone took
    already: int = 0       # phone alerts delivered before
    failed: int = 0        # phone alerts that no phone took
    not_tried: int = 0     # phone alerts left after a relay that could not be reached
    retry: bool = False    # a later try may deliver what is missing
    problems: list = field(default_factory=list)

    def status(self):
        missing = self.failed + self.not_tried
        if not missing:
            return 200
        if self.retry:
            return 503
        return 200 if self.sent or self.already else 422

    def outcome(self):
        status = self.status()
        if status == 503:
            return "retry"
        if status == 422:
            return "refused"
        return "delivered" if self.sent else "duplicate"

    def body(self):
        out = {"sent": self.sent, "already": self.already, "failed": self.failed + self.not_tried}
        if self.problems:
            out["problems"] = self.problems
        return out


async def run_send(receiver, body, to):
    """One run of nimbrel-link send --stdin --json, within the bound on runs at once."""
    s = receiver.settings
    async with receiver.slots:
        receiver.metrics.in_flight.inc()
        start = time.monotonic()
        try:
            result = await _run(s.program, sending.command(s.program, to), body, s.send_seconds)
        finally:
            receiver.metrics.in_flight.dec()
        receiver.metrics.delivered(time.monotonic() - start, result.taken)
        return result


async def _run(program, cmd, body, seconds):
    try:
        proc = await asyncio.create_subprocess_exec(*cmd, stdin=asyncio.subprocess.PIPE,
                                                    stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.PIPE)
    except OSError as e:
        return sending.Outcome(problems=["cannot run %s: %s" % (program, e.strerror)])
    try:
        out, err = await asyncio.wait_for(proc.communicate(body), seconds)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        return sending.Outcome(problems=["nimbrel-link did not finish within %d s" % seconds], transient=True)
    return sending.outcome(proc.returncode, out, err)


def digest(body):
    return hashlib.sha256(body).hexdigest()


async def deliver_one(receiver, d, key, fields, to):
    """Delivers one phone alert unless it was delivered before; gives the outcome, or
    None when it was delivered before."""
    async with receiver.memory.claim(key):
        if receiver.memory.delivered(key):
            d.already += 1
            return None
        result = await run_send(receiver, notes.built(fields), to)
        if result.taken:
            receiver.memory.remember(key)
            d.sent += 1
        else:
            d.failed += 1
            d.retry = d.retry or result.retryable
        d.problems += result.problems if result.problems or result.taken else [result.reason(to)]
        return result


async def deliver(receiver, n, to, topic):
    """Puts the notification on the phones and logs what became of it."""
    s = receiver.settings
    start = time.monotonic()
    d = Delivery()
    if not s.per_alert:
        fields = notes.for_group(n, s.rules, topic)
        if n.alerts:
            await deliver_one(receiver, d, ("group", to, topic, digest(notes.built(fields))), fields, to)
        counted = {"delivered": d.sent, "duplicate": d.already, "failed": d.failed}
        for outcome, phone_alerts in counted.items():
            if phone_alerts:
                receiver.metrics.alerts.labels(outcome).inc(len(n.alerts))
    else:
        items = [(("alert", to, topic, a.fingerprint, a.status, a.starts_at), notes.for_alert(a, s.rules, topic))
                 for a in n.alerts[:s.max_alerts]]
        rest = len(n.alerts) - s.max_alerts + n.truncated if len(n.alerts) > s.max_alerts else n.truncated
        if rest > 0:
            fields = notes.for_the_rest(n, rest, topic)
            items.append((("rest", to, topic, digest(notes.built(fields))), fields))
        unreachable = False
        for key, fields in items:
            if unreachable:
                d.not_tried += 1  # the relay cannot be reached: the sender's retry brings the rest
                continue
            before = (d.sent, d.already)
            result = await deliver_one(receiver, d, key, fields, to)
            unreachable = bool(result and not result.taken and result.unreachable)
            outcome = "delivered" if d.sent > before[0] else "duplicate" if d.already > before[1] else "failed"
            receiver.metrics.alerts.labels(outcome).inc()
        receiver.metrics.alerts.labels("not_tried").inc(d.not_tried)
        if d.not_tried:
            d.retry = True
    receiver.metrics.alerts.labels("truncated").inc(n.truncated)
    status = d.status()
    receiver.metrics.notifications.labels(d.outcome()).inc()
    level = "info" if status == 200 and not d.failed else "warn"
    log(level, "notification", receiver=n.receiver, group_key=n.group_key, status=n.status or "",
        alerts=len(n.alerts), truncated=n.truncated, sent=d.sent, already=d.already,
        failed=d.failed + d.not_tried, answer=status, to=to, duration="%.3fs" % (time.monotonic() - start))
    for p in d.problems:
        log("warn", "phone problem", group_key=n.group_key, problem=p)
    return status, d.body()


# ---------------------------------------------------------------- requests


async def handle(receiver, request):
    conn = request.protocol
    if isinstance(conn, Connection):
        conn.request_started()
    try:
        return await route(receiver, request)
    finally:
        if isinstance(conn, Connection):
            conn.request_done()


async def route(receiver, request):
    path = request.path
    if request.method in ("GET", "HEAD"):
        if path in ("/-/healthy", "/healthz"):
            return answer(200, {"healthy": True})
        if path == "/-/ready":
            return await ready(receiver)
        if path == "/metrics":
            data, kind = receiver.metrics.exposition()
            return web.Response(body=data, headers={"Content-Type": kind})
        return answer(404 if path.startswith("/-/") else 405, {"error": "POST a notification here"})
    if request.method != "POST":
        return answer(405, {"error": "POST a notification here"})
    return await notify(receiver, request)


async def notify(receiver, request):
    s = receiver.settings
    if receiver.stopping:
        return answer(503, {"error": "shutting down"}, close=True)
    if s.token:
        given = request.headers.get("Authorization", "").encode("utf-8", "replace")
        if not hmac.compare_digest(given, b"Bearer " + s.token):
            return refuse(receiver, request, 401, "bearer token missing or wrong", close=True)
    if request.content_length is not None and request.content_length > s.max_body:
        return refuse(receiver, request, 413, "body over %d bytes" % s.max_body,
                      "body of %d bytes is over the limit of %d" % (request.content_length, s.max_body), close=True)
    try:
        raw = await asyncio.wait_for(read_body(request, s.max_body), s.body_seconds)
    except TooLarge:
        return refuse(receiver, request, 413, "body over %d bytes" % s.max_body,
                      "body over the limit of %d" % s.max_body, close=True)
    except asyncio.TimeoutError:
        return refuse(receiver, request, 408, "body not complete in time",
                      "body not complete within %g s" % s.body_seconds, close=True)
    except Exception as e:  # the client went away or sent a broken body
        log("warn", "body not complete; connection closed", client=request.remote or "", why=str(e) or type(e).__name__)
        request.protocol.force_close()
        return answer(400, {"error": "body not complete"}, close=True)
    try:
        payload = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return refuse(receiver, request, 400, "body is not JSON", "body of %d bytes is not JSON (%s)" % (len(raw), e))
    try:
        n = notes.parse(payload)
    except notes.NotANotification as e:
        return refuse(receiver, request, 400, str(e), "JSON without an alerts list")
    query = urllib.parse.parse_qs(request.query_string)
    to = query.get("to", [""])[-1]
    topic = query.get("topic", [""])[-1]
    status, body = await delivery(receiver, n, to, topic)
    if status == 503 and not retries_itself(payload) and s.retry_waits:
        retry = asyncio.ensure_future(retry_later(receiver, n, to, topic))
        receiver.retries.add(retry)
        retry.add_done_callback(receiver.retries.discard)
        body["retry"] = "nimbrel-webhook tries again in %g s" % s.retry_waits[0]
    return answer(status, body)


def delivery(receiver, n, to, topic):
    """The delivery goes on, and is counted and remembered, even if the sender hangs up."""
    task = asyncio.ensure_future(deliver(receiver, n, to, topic))
    receiver.tasks.add(task)
    task.add_done_callback(receiver.tasks.discard)
    return asyncio.shield(task)


def retries_itself(payload):
    """Alertmanager tries a notification again after a 5xx; Grafana's alerting (whose
    notifications carry orgId) does not."""
    return "orgId" not in payload


async def retry_later(receiver, n, to, topic):
    """Tries a notification again after each wait, until it is delivered or a retry cannot
    mend what is missing. What was delivered meanwhile (by the sender's next notification)
    is remembered, and not sent again."""
    for wait in receiver.settings.retry_waits:
        await asyncio.sleep(wait)
        if receiver.stopping:
            return
        log("info", "trying a notification again", receiver=n.receiver, group_key=n.group_key, after="%gs" % wait)
        status, _ = await delivery(receiver, n, to, topic)
        if status != 503:
            return
    log("warn", "notification given up after the receiver's retries", receiver=n.receiver, group_key=n.group_key)


async def ready(receiver):
    """Ready: the configuration can be read and holds at least one phone."""
    s = receiver.settings
    cmd = [s.program, "status", "--json"]
    try:
        proc = await asyncio.create_subprocess_exec(*cmd, stdin=asyncio.subprocess.DEVNULL,
                                                    stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), STATUS_SECONDS)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        return answer(503, {"ready": False, "why": "nimbrel-link status did not finish in time"})
    except OSError as e:
        return answer(503, {"ready": False, "why": "cannot run %s: %s" % (s.program, e.strerror)})
    if proc.returncode != 0:
        why = err.decode("utf-8", "replace").strip() or "nimbrel-link status exit status %d" % proc.returncode
        return answer(503, {"ready": False, "why": why})
    try:
        links = json.loads(out).get("links") or []
    except (ValueError, AttributeError):
        links = []
    if not links:
        return answer(503, {"ready": False, "why": "no phone enrolled yet"})
    return answer(200, {"ready": True, "phones": len(links)})
