# SPDX-License-Identifier: Apache-2.0
"""nimbrel-send: one alert as JSON on standard input to `nimbrel-link send --stdin`, tried
again when the relay cannot be reached, for monitoring systems that run a command per
notification and keep its exit status and error output in their own log. With --outbox,
what the relay cannot take now waits in the outbox for `nimbrel-outbox drain`."""

import sys

from . import delivering, outbox, sending

USAGE = """\
usage: ... | nimbrel-send [--to=PHONE] [--outbox[=PATH]]

Reads one alert as JSON on standard input (as nimbrel-alert-json writes it) and runs
nimbrel-link send --stdin with it. A relay that cannot be reached or answers 5xx is tried
again after each wait of NIMBREL_RETRY_WAITS (seconds, default "10 30"); other failures
will not mend by waiting. Silent when a phone took the alert.

--outbox     the alert goes through the outbox (NIMBREL_OUTBOX, else outbox.db in the
             state directory: $STATE_DIRECTORY, $XDG_STATE_HOME/nimbrel-link or
             ~/.local/state/nimbrel-link): it replaces an older state of its key that
             still waits there, and when the relay cannot take it within the retries it
             stays there, for nimbrel-outbox drain to deliver later (exit status 0)
--outbox=PATH  the same, with the outbox at PATH

exit status: 0 a phone took it (or, with --outbox, the outbox keeps it); 1 none did, the
reason on standard error; 2 misuse
"""

STDIN_MAX = 61440


def main():
    to, box = "", None
    for arg in sys.argv[1:]:
        name, eq, value = arg.partition("=")
        if arg in ("-h", "--help"):
            sys.stdout.write(USAGE)
            return 0
        if name == "--to" and eq:
            to = value
        elif arg == "--outbox":
            box = ""
        elif name == "--outbox" and eq and value:
            box = value
        else:
            sys.stderr.write("nimbrel-send: unknown argument %s\n%s" % (arg, USAGE))
            return 2
    body = sys.stdin.buffer.read(STDIN_MAX + 1)
    if box is not None:
        try:
            kept = delivering.send_kept(body, to, box or outbox.default_path())
        except outbox.OutboxError as e:
            sys.stderr.write("nimbrel-send: cannot keep the alert in the outbox: %s\n" % e)
            kept = None
        if kept is not None:
            if kept.taken:
                return 0
            if kept.kept:
                sys.stderr.write("nimbrel-send: kept in the outbox for nimbrel-outbox drain: %s\n" % kept.reason)
                return 0
            sys.stderr.write("nimbrel-send: not taken: %s\n" % kept.reason)
            return 1
    result = sending.send_with_retries(body, to)
    if result.taken:
        return 0
    sys.stderr.write("nimbrel-send: not taken: %s\n" % result.reason(to))
    return 2 if result.misuse else 1
