# SPDX-License-Identifier: Apache-2.0
"""nimbrel-outbox: the outbox of the command-line helpers (and of nimbrel-webhook) for
operators: deliver what is due (a systemd timer runs `drain`), list what waits, try an
entry again now, or drop it."""

import argparse
import json
import os
import sys
import time

from . import delivering, outbox, sending
from .durations import duration
from .webhook.logs import log

EPILOG = """\
The outbox is NIMBREL_OUTBOX, else outbox.db in the state directory: $STATE_DIRECTORY
(systemd's StateDirectory=), $XDG_STATE_HOME/nimbrel-link, or ~/.local/state/nimbrel-link.
nimbrel-send --outbox, nimbrel-run -o and the shipped Nagios, Icinga, Zabbix and systemd
wiring put there what the relay could not take at once; each entry goes through the
configuration it was sent with. Run it as the user who owns the outbox (sudo -u nagios ...).

drain exit status: 0 every waiting entry was delivered or waits for a later try; 1 an entry was
given up or refused for good during the run (the log says which), or the outbox cannot be
opened; 2 misuse.
"""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("nimbrel-outbox: %s (see nimbrel-outbox --help)\n" % message)
        sys.exit(2)


def parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--outbox", metavar="PATH", default=argparse.SUPPRESS,
                        help="the outbox's file (default: NIMBREL_OUTBOX, else in the state directory)")
    p = Parser(prog="nimbrel-outbox", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
               description="The outbox of nimbrel-link's helpers: deliver, list, retry, drop.", epilog=EPILOG)
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    d = sub.add_parser("drain", parents=[common], help="try every waiting entry once, then exit")
    d.add_argument("--max-age", type=duration, default=86400.0, metavar="DURATION",
                   help="give up on a state this long after it was put (default 24h)")
    d.add_argument("--program", metavar="PATH", help="the nimbrel-link program (default: from PATH)")
    ls = sub.add_parser("list", parents=[common], help="what waits, and what was given up or refused")
    ls.add_argument("--all", action="store_true", help="also what was delivered or dropped lately")
    ls.add_argument("--json", action="store_true", help="one JSON array")
    for name, what in (("retry", "make entries due now; those given up, refused or dropped start anew"),
                       ("drop", "deliver waiting entries no more")):
        c = sub.add_parser(name, parents=[common], help=what)
        c.add_argument("ids", nargs="*", type=int, metavar="ID")
        c.add_argument("--all", action="store_true", help="every entry")
    return p


def ago(seconds):
    seconds = max(0, int(seconds))
    for unit, size in (("d", 86400), ("h", 3600), ("m", 60)):
        if seconds >= size:
            return "%d%s" % (seconds // size, unit)
    return "%ds" % seconds


def show(entries, now):
    out = []
    for e in entries:
        head = "%d  %s  since %s  %d %s" % (e.id, e.status.replace("_", " "), ago(now - e.since), e.attempts,
                                           "try" if e.attempts == 1 else "tries")
        if e.status == outbox.PENDING:
            head += "  delivering" if e.claimed_by and e.claimed_until > now else \
                "  next %s" % ("now" if e.due <= now else "in " + ago(e.due - now))
        head += "  to %s" % (e.target or "all") + ("  topic %s" % e.topic if e.topic else "")
        out.append(head)
        out.append("   key %s: %s" % (e.key, e.title))
        if e.last_error:
            out.append("   last problem: %s" % e.last_error)
    return "\n".join(out) + "\n" if out else ""


def drain(box, args):
    """Tries every entry that waits, once (those that another process delivers right now
    excepted); the timer that runs it is the pace of the retries."""
    policy = outbox.Policy(max_age=args.max_age)
    prog = args.program or sending.program()
    owner = outbox.owner_id()
    lost = 0
    counts = {}
    for waiting in box.entries(statuses=(outbox.PENDING,)):
        e = box.claim_entry(waiting.id, owner, policy, any_time=True)
        if e is None:
            continue
        if e.status == outbox.GIVEN_UP:
            log("warn", "given up", id=e.id, key=e.key, title=e.title, to=e.target,
                age=ago(time.time() - e.since), attempts=e.attempts, last_error=e.last_error)
            counts["given_up"] = counts.get("given_up", 0) + 1
            lost += 1
            continue
        tried = delivering.deliver(e, prog)
        status = box.finish(e, owner, tried, policy)
        counts[status] = counts.get(status, 0) + 1
        fields = dict(id=e.id, key=e.key, title=e.title, to=e.target, attempt=e.attempts + 1)
        if status == outbox.DELIVERED:
            log("info", "delivered", phones=tried.taken, **fields)
        elif status == outbox.PENDING:
            log("info", "not taken yet; kept", problem="; ".join(tried.problems), **fields)
        elif status in (outbox.REFUSED, outbox.GIVEN_UP):
            lost += 1
            log("warn", "refused" if status == outbox.REFUSED else "given up",
                problem="; ".join(tried.refused or tried.problems), **fields)
        else:
            log("info", "a newer state came meanwhile; it goes at the next run", **fields)
    box.prune()
    waiting, oldest = box.stats()
    log("info", "drained", waiting=waiting, oldest=ago(oldest) if waiting else "", **counts)
    return 1 if lost else 0


def main():
    args = parser().parse_args()
    try:
        path = getattr(args, "outbox", None) or outbox.default_path()
        if not os.path.lexists(path) and args.command in ("drain", "list"):
            # No outbox yet: nothing ever waited, and nothing is made here for it.
            if args.command == "drain":
                log("info", "drained", waiting=0, outbox=path)
            else:
                sys.stdout.write("[]\n" if args.json else "nothing waits in %s\n" % path)
            return 0
        box = outbox.Outbox(path)
    except outbox.OutboxError as e:
        sys.stderr.write("nimbrel-outbox: %s\n" % e)
        return 1
    try:
        if args.command == "drain":
            return drain(box, args)
        now = time.time()
        if args.command == "list":
            entries = box.entries(outbox.STATUSES if args.all else (outbox.PENDING, outbox.GIVEN_UP, outbox.REFUSED))
            if args.json:
                sys.stdout.write(json.dumps([e.as_json(now) for e in entries], ensure_ascii=False) + "\n")
            elif entries:
                sys.stdout.write(show(entries, now))
            else:
                sys.stdout.write("nothing waits in %s\n" % path)
            return 0
        if bool(args.ids) == args.all:
            sys.stderr.write("nimbrel-outbox: %s wants entry numbers or --all (nimbrel-outbox list shows them)\n"
                             % args.command)
            return 2
        ids = None if args.all else args.ids
        if args.command == "retry":
            n = box.retry(ids)
            sys.stdout.write("%d %s due now\n" % (n, "entry" if n == 1 else "entries"))
        else:
            n = box.drop(ids)
            sys.stdout.write("%d %s dropped\n" % (n, "entry" if n == 1 else "entries"))
        if ids and n < len(set(ids)):
            sys.stderr.write("nimbrel-outbox: not every entry named was found in a state to %s\n" % args.command)
            return 1
        return 0
    except outbox.OutboxError as e:
        sys.stderr.write("nimbrel-outbox: %s\n" % e)
        return 1
    finally:
        box.close()
