# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook's command line, and the life of the service: listen, serve, and on
SIGTERM stop taking notifications, finish the deliveries in flight, and go."""

import argparse
import asyncio
import os
import re
import shutil
import signal
import socket
import sys


from .. import severity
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
am|FINGERPRINT, and only the alerts that changed since they were delivered are sent.

Severity words (label --severity-label; --severity-map adds words):
%s
other words give sev2, with a warning in the log.

Answers: 200 a phone took it, or it was delivered before; 503 nothing taken and a
later try may work (relay not reached, relay busy, no phone enrolled yet; for Grafana,
which never tries again, the receiver does, after --retry-waits); 422 nothing
taken, and a retry will not help (machine revoked, no phone of that name); 400 not a
notification; 401 token missing or wrong; 413 body over --max-body; 408 body too slow.
GET /-/healthy (the process is up), /-/ready (configuration readable, a phone
enrolled), /metrics (Prometheus).

Environment: NIMBREL_LINK_CONFIG names the configuration that nimbrel-link uses.
""" % severity.table()


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("nimbrel-webhook: %s (see nimbrel-webhook --help)\n" % message)
        sys.exit(2)


def listen_address(value):
    host, sep, port = value.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError("want HOST:PORT, such as 127.0.0.1:9797 or [::1]:9797")
    return host.strip("[]") or "127.0.0.1", int(port)


def duration(value):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s|m|h|d)?", value.strip())
    if not m:
        raise argparse.ArgumentTypeError("want a duration such as 90s, 5m or 4h")
    return float(m.group(1)) * {"ms": 0.001, "s": 1, None: 1, "m": 60, "h": 3600, "d": 86400}[m.group(2)]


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
    p.add_argument("--token-file", metavar="PATH",
                   help="demand 'Authorization: Bearer TOKEN', the token read from PATH")
    p.add_argument("--per-alert", action="store_true",
                   help="one phone alert for each alert of a notification, not one for the group")
    p.add_argument("--repeat-interval", type=duration, default=4 * 3600.0, metavar="DURATION",
                   help="how long a delivery is remembered, so that it is not sent again "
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
    p.add_argument("--request-timeout", type=duration, default=10.0, metavar="DURATION",
                   help="time for a request's head, and again for its body (default 10s)")
    p.add_argument("--retry-waits", type=waits, default=(5.0, 15.0, 30.0, 60.0), metavar="DURATION,...",
                   help="for senders that never try again (Grafana): waits before the receiver tries a "
                        "notification again itself when a later try may deliver it (default 5s,15s,30s,60s; "
                        "none: no retries)")
    p.add_argument("--shutdown-grace", type=duration, default=60.0, metavar="DURATION",
                   help="on SIGTERM, how long deliveries in flight may take to finish (default 60s)")
    p.add_argument("--program", metavar="PATH", help="the nimbrel-link program (default: from PATH)")
    return p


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
    rules = notes.Rules(severity_label=args.severity_label, words=words,
                        unknown=lambda w: log("warn", "severity word not known; sending sev2", word=w))

    program = args.program or os.environ.get("NIMBREL_LINK_PROGRAM") or shutil.which("nimbrel-link") \
        or "/usr/bin/nimbrel-link"
    return service.Settings(program=program, token=token, rules=rules, per_alert=args.per_alert,
                            max_alerts=args.max_alerts, max_body=args.max_body,
                            head_seconds=args.request_timeout, body_seconds=args.request_timeout,
                            deliveries=args.max_deliveries, repeat_interval=args.repeat_interval,
                            grace_seconds=args.shutdown_grace, retry_waits=args.retry_waits)


async def serve(settings, host, port):
    receiver = service.Receiver(settings)
    loop = asyncio.get_running_loop()

    async def handler(request):
        return await service.handle(receiver, request)

    server = service.Server(handler, loop=loop, access_log=None, keepalive_timeout=60.0, lingering_time=2.0)
    server.head_seconds = settings.head_seconds
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        listener = await loop.create_server(server, host, port, family=family, reuse_address=True)
    except OSError as e:
        log("error", "cannot listen", address="%s:%d" % (host, port), why=e.strerror or str(e))
        return 1
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    bound = listener.sockets[0].getsockname()[1]
    shown = "[%s]" % host if ":" in host else host
    if not settings.token and not (host in ("::1", "localhost") or host.startswith("127.")):
        log("warn", "listening beyond loopback without --token-file")
    log("info", "listening", address="http://%s:%d/" % (shown, bound),
        mode="per-alert" if settings.per_alert else "per-notification")
    await stop.wait()
    receiver.stopping = True
    listener.close()
    log("info", "stopping", deliveries_in_flight=len(receiver.tasks), retries_dropped=len(receiver.retries))
    for retry in list(receiver.retries):
        retry.cancel()
    if receiver.tasks:
        done, pending = await asyncio.wait(set(receiver.tasks), timeout=settings.grace_seconds)
        if pending:
            log("warn", "deliveries still running at the end of the grace time", left=len(pending))
    await server.shutdown(5.0)
    log("info", "stopped")
    return 0


def main():
    args = parser().parse_args()
    settings = settings_of(args)
    route_library_logs()
    host, port = args.listen
    try:
        return asyncio.run(serve(settings, host, port))
    except KeyboardInterrupt:
        return 0
    finally:
        # Stopped: a second SIGTERM while Python winds down changes nothing.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
