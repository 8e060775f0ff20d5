# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook's command line, and the life of the service: open the outbox, listen,
serve, deliver, and on SIGTERM stop taking notifications, let the deliveries in flight
finish, and go."""

import argparse
import asyncio
import os
import resource
import shutil
import signal
import socket
import sys

from .. import outbox, severity
from ..durations import duration
from . import notification as notes
from . import service
from .logs import log, route_library_logs

USAGE_EPILOG = """\
Point a webhook at http://ADDRESS:PORT/ (any path). Query parameters: to=NAME sends to one
phone only (nimbrel-link send --to), topic=T files the alerts under a topic.

Each notification becomes one alert on the phones, keyed by its group: titled
"[FIRING:N] NAME LABELS" or "[RESOLVED] NAME LABELS", its alerts listed in the detail
(as many as fit, then "... and N more", counting those that the sender left out),
severity the highest of the firing alerts (all resolved: sev3), link the group's
runbook_url, else the first alert's Grafana panel or dashboard URL or generatorURL, else
Alertmanager's silence page. With --per-alert each alert goes on its own, keyed
am|FINGERPRINT.

Every phone alert goes through the outbox (--outbox): one entry per key, where a newer
state replaces one not yet delivered, and a state the phones took within
--repeat-interval is not sent again. The delivery worker tries what the phones did not
take again, after --retry-base, doubling to --retry-ceiling, until --max-age; only the
phones that did not take it.

Severity words (label --severity-label; --severity-map adds words):
%s
other words give sev2, with a warning in the log.

Answers: 200 stored in the outbox (or that state waits there already, or the phones
have it); 503 it cannot be stored, or the configuration cannot be read or holds no
phone yet (stored even so, and delivered once that is mended); 422 ?to= names no
enrolled phone; 400 not a notification; 401 token missing or wrong; 413 body over
--max-body; 408 body too slow. GET /-/healthy (the process is up), /-/ready
(configuration readable, a phone enrolled, the outbox writable), /metrics (Prometheus).

Environment: NIMBREL_LINK_CONFIG names the configuration that nimbrel-link uses;
NIMBREL_OUTBOX the outbox, unless --outbox does.
""" % severity.table()

# asyncio accepts as many connections in one turn of its loop as the backlog it was given,
# and they hold descriptors for a few turns before the cap sees them: a few each turn, so
# that the cap acts before the limit on open files is reached...
ACCEPTS_PER_TURN = 16
# ... while the kernel queues a burst of connections for them (listen() again, after the
# loop took its number from the first one).
LISTEN_BACKLOG = 1024
# Descriptors kept for other things than client connections: the outbox's files, the
# pipes of the runs of nimbrel-link, the log; and the accepts of a few turns past the cap.
RESERVED_FILES = 64 + 4 * ACCEPTS_PER_TURN


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("nimbrel-webhook: %s (see nimbrel-webhook --help)\n" % message)
        sys.exit(2)


def listen_address(value):
    host, sep, port = value.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError("want HOST:PORT, such as 127.0.0.1:9797 or [::1]:9797")
    return host.strip("[]") or "127.0.0.1", int(port)


def waits(value):
    if value.strip() == "none":
        return ()
    return tuple(duration(w) for w in value.split(","))


def positive(value):
    if not value.isdigit() or int(value) < 1:
        raise argparse.ArgumentTypeError("want a whole number, 1 or more")
    return int(value)


def parser():
    p = Parser(prog="nimbrel-webhook", formatter_class=argparse.RawDescriptionHelpFormatter,
               description="Alertmanager and Grafana webhooks to nimbrel-link.", epilog=USAGE_EPILOG)
    p.add_argument("--listen", type=listen_address, default=("127.0.0.1", 9797), metavar="HOST:PORT",
                   help="where to listen (default 127.0.0.1:9797; port 0 picks one)")
    p.add_argument("--reuse-port", action="store_true",
                   help="share the address with other receivers on this host (SO_REUSEPORT); give them the "
                        "same --outbox")
    p.add_argument("--outbox", metavar="PATH",
                   help="the outbox's file (default: NIMBREL_OUTBOX, else outbox.db in the state directory: "
                        "$STATE_DIRECTORY, $XDG_STATE_HOME/nimbrel-link or ~/.local/state/nimbrel-link)")
    p.add_argument("--token-file", metavar="PATH",
                   help="demand 'Authorization: Bearer TOKEN', the token read from PATH")
    p.add_argument("--per-alert", action="store_true",
                   help="one phone alert for each alert of a notification, not one for the group")
    p.add_argument("--repeat-interval", type=duration, default=4 * 3600.0, metavar="DURATION",
                   help="how long a delivered state is remembered, so that the same state is not sent again "
                        "(default 4h; set it to Alertmanager's repeat_interval)")
    p.add_argument("--severity-label", default="severity", metavar="NAME",
                   help="label that holds the severity (default severity)")
    p.add_argument("--severity-map", action="append", default=[], metavar="WORD=SEV,...",
                   help="severity words, such as p1=sev1,ticket=sev3 (repeatable)")
    p.add_argument("--max-body", type=positive, default=1 << 20, metavar="BYTES",
                   help="largest body taken (default 1 MiB)")
    p.add_argument("--max-alerts", type=positive, default=50, metavar="N",
                   help="with --per-alert: alerts sent from one notification, the rest as one summary (default 50)")
    p.add_argument("--max-deliveries", type=positive, default=4, metavar="N",
                   help="runs of nimbrel-link at once (default 4)")
    p.add_argument("--max-connections", type=positive, default=4096, metavar="N",
                   help="client connections open at once (default 4096, and below the limit on open files); "
                        "past it the longest idle one is closed")
    p.add_argument("--request-timeout", type=duration, default=10.0, metavar="DURATION",
                   help="time for a request's head, and again for its body (default 10s)")
    p.add_argument("--retry-base", type=duration, metavar="DURATION",
                   help="wait before a state is tried again the first time, doubled at each further try "
                        "(default 5s)")
    p.add_argument("--retry-ceiling", type=duration, metavar="DURATION",
                   help="longest wait between tries (default 2m)")
    p.add_argument("--max-age", type=duration, default=86400.0, metavar="DURATION",
                   help="give up on a state that no phone took this long after it came (default 24h)")
    p.add_argument("--retry-waits", type=waits, metavar="DURATION,...", help=argparse.SUPPRESS)
    p.add_argument("--shutdown-grace", type=duration, default=60.0, metavar="DURATION",
                   help="on SIGTERM, how long deliveries in flight may take to finish (default 60s)")
    p.add_argument("--program", metavar="PATH", help="the nimbrel-link program (default: from PATH)")
    return p


def policy_of(args):
    """The retry policy; the waits of earlier versions (--retry-waits) give its base and
    ceiling when the new options are not given."""
    base, ceiling = 5.0, 120.0
    if args.retry_waits:
        base, ceiling = args.retry_waits[0], max(args.retry_waits)
        log("warn", "--retry-waits is replaced by --retry-base and --retry-ceiling; taken as those",
            retry_base="%gs" % base, retry_ceiling="%gs" % ceiling)
    base = args.retry_base if args.retry_base is not None else base
    ceiling = args.retry_ceiling if args.retry_ceiling is not None else ceiling
    return outbox.Policy(base=base, ceiling=max(base, ceiling), max_age=args.max_age)


def settings_of(args):
    try:
        words = severity.vocabulary(*args.severity_map)
    except ValueError as e:
        raise SystemExit("nimbrel-webhook: --severity-map %s" % e)
    token = b""
    if args.token_file:
        try:
            with open(args.token_file, "rb") as f:
                token = f.read(4096).strip()
        except OSError as e:
            raise SystemExit("nimbrel-webhook: cannot read the token file %s: %s" % (args.token_file, e.strerror))
        if not token:
            raise SystemExit("nimbrel-webhook: the token file %s is empty" % args.token_file)
    try:
        path = args.outbox or outbox.default_path()
        outbox.Outbox(path).close()  # a start that cannot keep notifications says so at once
    except outbox.OutboxError as e:
        raise SystemExit("nimbrel-webhook: %s" % e)
    rules = notes.Rules(severity_label=args.severity_label, words=words,
                        unknown=lambda w: log("warn", "severity word not known; sending sev2", word=w))

    program = args.program or os.environ.get("NIMBREL_LINK_PROGRAM") or shutil.which("nimbrel-link") \
        or "/usr/bin/nimbrel-link"
    return service.Settings(program=program, outbox_path=path, token=token, rules=rules, per_alert=args.per_alert,
                            max_alerts=args.max_alerts, max_body=args.max_body,
                            head_seconds=args.request_timeout, body_seconds=args.request_timeout,
                            deliveries=args.max_deliveries, repeat_interval=args.repeat_interval,
                            grace_seconds=args.shutdown_grace, max_connections=args.max_connections,
                            policy=policy_of(args))


def connection_room(wanted, deliveries):
    """The connection cap that the limit on open files allows: the soft limit is raised to
    the hard one first (systemd's LimitNOFILE= sets both; a shell's ulimit may not)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = wanted + RESERVED_FILES + 8 * deliveries
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard) and soft < want:
        target = want if hard == resource.RLIM_INFINITY else min(hard, want)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
            soft = target
        except (ValueError, OSError):
            pass
    if soft == resource.RLIM_INFINITY:
        return wanted
    room = max(1, soft - RESERVED_FILES - 8 * deliveries)
    if room < wanted:
        log("warn", "connection cap lowered to fit the limit on open files", max_connections=room, wanted=wanted,
            open_files=soft)
    return min(wanted, room)


def listening_socket(host, port, reuse_port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind((host, port))
        sock.setblocking(False)
        sock.listen(LISTEN_BACKLOG)
    except OSError:
        sock.close()
        raise
    return sock


async def serve(settings, host, port, reuse_port=False):
    receiver = service.Receiver(settings)
    try:
        await receiver.store.open()
    except outbox.OutboxError as e:
        log("error", "cannot open the outbox", why=str(e))
        return 1
    loop = asyncio.get_running_loop()

    async def handler(request):
        return await service.handle(receiver, request)

    server = service.Server(handler, loop=loop, access_log=None, keepalive_timeout=60.0, lingering_time=2.0)
    server.head_seconds = settings.head_seconds
    server.cap = receiver.cap
    try:
        sock = listening_socket(host, port, reuse_port)
        listener = await loop.create_server(server, sock=sock, backlog=ACCEPTS_PER_TURN)
        sock.listen(LISTEN_BACKLOG)
    except OSError as e:
        log("error", "cannot listen", address="%s:%d" % (host, port), why=e.strerror or str(e))
        await receiver.store.close()
        return 1
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    bound = listener.sockets[0].getsockname()[1]
    shown = "[%s]" % host if ":" in host else host
    if not settings.token and not (host in ("::1", "localhost") or host.startswith("127.")):
        log("warn", "listening beyond loopback without --token-file")
    waiting, oldest = await receiver.store.stats()
    enrolment = await receiver.enrolment.current()
    if not enrolment.ok:
        log("warn", "no phone can be reached yet; notifications are stored and answered 503 until then",
            why=enrolment.why)
    log("info", "listening", address="http://%s:%d/" % (shown, bound),
        mode="per-alert" if settings.per_alert else "per-notification", outbox=settings.outbox_path,
        waiting=waiting, oldest="%.0fs" % oldest)
    worker = asyncio.ensure_future(receiver.worker.run())
    await stop.wait()
    receiver.stopping = True
    listener.close()
    log("info", "stopping", deliveries_in_flight=len(receiver.worker.running))
    left = await receiver.worker.stop(settings.grace_seconds)
    if left:
        log("warn", "deliveries still running at the end of the grace time; they go again at the next start",
            left=left)
    await worker
    await server.shutdown(5.0)
    waiting, _ = await receiver.store.stats()
    await receiver.store.close()
    log("info", "stopped", waiting=waiting)
    return 0


def main():
    args = parser().parse_args()
    route_library_logs()
    settings = settings_of(args)
    settings.max_connections = connection_room(settings.max_connections, settings.deliveries)
    host, port = args.listen
    try:
        return asyncio.run(serve(settings, host, port, args.reuse_port))
    except KeyboardInterrupt:
        return 0
    finally:
        # Stopped: a second SIGTERM while Python winds down changes nothing.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
