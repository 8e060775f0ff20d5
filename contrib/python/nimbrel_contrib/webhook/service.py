# SPDX-License-Identifier: Apache-2.0
"""The HTTP service: notifications in, stored in the outbox and answered at once, with
answers that make the sender do the right thing; the delivery worker takes them to the
phones from there. Also the probes and metrics that operators expect.

Built on aiohttp's low-level server, with a connection class of our own that drops a
client whose request head is not complete in time (aiohttp bounds the head's size but not
its time) and that keeps the number of open connections under a cap.
"""

import asyncio
import hmac
import json
import os
import time
import urllib.parse
from dataclasses import dataclass, field

from aiohttp import web
from aiohttp.web_protocol import RequestHandler
from aiohttp.web_server import Server as _Server

from .. import outbox, sending
from . import notification as notes
from .enrolment import Check
from .logs import log
from .metrics import Metrics
from .store import Store
from .worker import Worker

CAP_LOG_SECONDS = 60.0  # at most one line a minute about the connection cap


@dataclass
class Settings:
    program: str
    outbox_path: str = ""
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
    max_connections: int = 4096
    policy: outbox.Policy = field(default_factory=outbox.Policy)


class Receiver:
    """The state of one running service."""

    def __init__(self, settings):
        self.settings = settings
        self.metrics = Metrics()
        self.store = Store(settings.outbox_path)
        self.enrolment = Check(settings.program)
        self.worker = Worker(self)
        self.cap = Cap(settings.max_connections, self.metrics)
        self.config = os.environ.get("NIMBREL_LINK_CONFIG", "")
        self.stopping = False


# ---------------------------------------------------------------- connections


class Cap:
    """At most `most` client connections. At the cap, a new connection closes the one that
    has been idle longest (a kept-alive connection between requests); when every one is in
    a request, the new one is closed instead. One log line a minute says it happens."""

    def __init__(self, most, metrics):
        self.most = most
        self.metrics = metrics
        self.open = {}          # connection -> None, oldest first
        self.closed = {"idle": 0, "new": 0}
        self.logged = None

    def admit(self, conn):
        if len(self.open) >= self.most:
            idle = next((c for c in self.open if not c.in_request), None)
            which = "idle" if idle is not None else "new"
            self.closed[which] += 1
            self.metrics.connections_closed.labels(which).inc()
            self._tell()
            if idle is None:
                return False
            self.leave(idle)
            idle.force_close()
        self.open[conn] = None
        self.metrics.connections.set(len(self.open))
        return True

    def leave(self, conn):
        if self.open.pop(conn, 0) is None:
            self.metrics.connections.set(len(self.open))

    def _tell(self):
        now = time.monotonic()
        if self.logged is not None and now - self.logged < CAP_LOG_SECONDS:
            return
        self.logged = now
        log("warn", "connection cap reached; closing connections", most=self.most,
            idle_closed=self.closed["idle"], new_closed=self.closed["new"],
            per="the first time" if sum(self.closed.values()) == 1 else "since the last such line")
        self.closed = {"idle": 0, "new": 0}


class Connection(RequestHandler):
    """One client connection. A request head must be complete within head_seconds of its
    first byte (or of the connection); a client that trickles it is dropped."""

    head_timer = None
    in_request = False
    head_seconds = 10.0
    cap = None

    def connection_made(self, transport):
        super().connection_made(transport)
        if self.cap is not None and not self.cap.admit(self):
            self.force_close()
            return
        self._expect_head()

    def data_received(self, data):
        if not self.in_request and self.head_timer is None and self.transport is not None:
            self._expect_head()
        super().data_received(data)

    def connection_lost(self, exc):
        self._stop_timer()
        if self.cap is not None:
            self.cap.leave(self)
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
    cap = None

    def __call__(self):
        conn = Connection(self, loop=self._loop, **self._kwargs)
        conn.head_seconds = self.head_seconds
        conn.cap = self.cap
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


# ---------------------------------------------------------------- what goes in the outbox


def phone_alerts(receiver, n, to, topic):
    """The outbox entries of a notification: one for the group, or one per alert (and one
    for the alerts past --max-alerts), each with the state it is compared by."""
    s = receiver.settings
    common = dict(target=to, topic=topic, config=receiver.config, keep=s.repeat_interval)
    if not s.per_alert:
        if not n.alerts:
            return []
        fields = notes.for_group(n, s.rules, topic)
        return [outbox.Put(key=fields["key"], state=notes.group_state(n), body=notes.built(fields),
                           title=fields["title"], **common)]
    items = []
    for a in n.alerts[:s.max_alerts]:
        fields = notes.for_alert(a, s.rules, topic)
        items.append(outbox.Put(key=fields["key"], state=notes.alert_state(a), body=notes.built(fields),
                                title=fields["title"], **common))
    rest = len(n.alerts) - s.max_alerts + n.truncated if len(n.alerts) > s.max_alerts else n.truncated
    if rest > 0:
        fields = notes.for_the_rest(n, rest, topic)
        items.append(outbox.Put(key=fields["key"], state=notes.rest_state(rest), body=notes.built(fields),
                                title=fields["title"], **common))
    return items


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
            return await metrics(receiver)
        return answer(404 if path.startswith("/-/") else 405, {"error": "POST a notification here"})
    if request.method != "POST":
        return answer(405, {"error": "POST a notification here"})
    start = time.monotonic()
    try:
        return await notify(receiver, request)
    finally:
        receiver.metrics.answers.observe(time.monotonic() - start)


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
    return await store(receiver, n, to, topic, time.monotonic())


async def store(receiver, n, to, topic, start):
    """Puts the notification's phone alerts in the outbox and answers: 200 once they are
    stored; 503 when they cannot be, or when the configuration cannot be read or holds no
    phone (they are stored even so, and go once an operator mends it); 422 when `?to=`
    names no enrolled phone."""
    m = receiver.metrics
    enrolment = await receiver.enrolment.current()
    done = dict(receiver=n.receiver, group_key=n.group_key, status=n.status or "", alerts=len(n.alerts),
                truncated=n.truncated, to=to)
    if to and enrolment.readable and not enrolment.knows(to):
        enrolment = await receiver.enrolment.current(fresh=True)  # enrolled a moment ago?
    if to and enrolment.readable and enrolment.names and not enrolment.knows(to):
        why = sending.Outcome().reason(to)
        m.notifications.labels("refused").inc()
        log("warn", "notification", answer=422, why=why, duration="%.3fs" % (time.monotonic() - start), **done)
        return answer(422, {"error": why})
    items = phone_alerts(receiver, n, to, topic)
    try:
        results = await receiver.store.put(items) if items else []
    except outbox.OutboxError as e:
        m.outbox_writable.set(0)
        m.notifications.labels("retry").inc()
        log("error", "notification", answer=503, why="cannot store it: %s" % e,
            duration="%.3fs" % (time.monotonic() - start), **done)
        return answer(503, {"error": "cannot store the notification: %s" % e})
    m.outbox_writable.set(1)
    stored = sum(1 for what, _, _ in results if what in (outbox.NEW, outbox.REPLACED))
    already = len(results) - stored
    receiver.worker.wake()
    # The alerts each entry stands for: the whole group, or one alert each (the summary
    # of those past --max-alerts is counted as truncated).
    most = receiver.settings.max_alerts
    weights = [len(n.alerts)] if not receiver.settings.per_alert else \
        [1] * min(len(n.alerts), most) + [max(0, len(n.alerts) - most)]
    for (what, _, _), weight in zip(results, weights):
        m.alerts.labels("stored" if what in (outbox.NEW, outbox.REPLACED) else "duplicate").inc(weight)
    m.alerts.labels("truncated").inc(n.truncated)
    body = {"stored": stored, "already": already}
    status = 200
    if not enrolment.ok:
        status = 503
        body["error"] = "stored, but no phone can be reached yet: %s" % enrolment.why
    m.notifications.labels("retry" if status == 503 else "stored" if stored else "duplicate").inc()
    log("info" if status == 200 else "warn", "notification", stored=stored, already=already, answer=status,
        duration="%.3fs" % (time.monotonic() - start), **done, **({"why": enrolment.why} if status != 200 else {}))
    return answer(status, body)


async def ready(receiver):
    """Ready: the configuration can be read and holds a phone, and the outbox takes writes."""
    enrolment = await receiver.enrolment.current(fresh=True)
    if not enrolment.ok:
        return answer(503, {"ready": False, "why": enrolment.why})
    try:
        await receiver.store.probe()
    except outbox.OutboxError as e:
        receiver.metrics.outbox_writable.set(0)
        return answer(503, {"ready": False, "why": "the outbox cannot be written: %s" % e})
    receiver.metrics.outbox_writable.set(1)
    return answer(200, {"ready": True, "phones": len(enrolment.names)})


async def metrics(receiver):
    m = receiver.metrics
    try:
        depth, oldest = await receiver.store.stats()
        m.depth.set(depth)
        m.oldest.set(oldest)
    except outbox.OutboxError:
        m.outbox_writable.set(0)
    data, kind = m.exposition()
    return web.Response(body=data, headers={"Content-Type": kind})
