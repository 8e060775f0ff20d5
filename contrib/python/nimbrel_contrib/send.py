# SPDX-License-Identifier: Apache-2.0
"""nimbrel-send: one alert as JSON on standard input to `nimbrel-link send --stdin`, tried
again when the relay cannot be reached, for monitoring systems that run a command per
notification and keep its exit status and error output in their own log."""

import sys

from . import sending

USAGE = """\
usage: ... | nimbrel-send [--to=PHONE]

Reads one alert as JSON on standard input (as nimbrel-alert-json writes it) and runs
nimbrel-link send --stdin with it. A relay that cannot be reached or answers 5xx is tried
again after each wait of NIMBREL_RETRY_WAITS (seconds, default "10 30"); other failures
will not mend by waiting. Silent when a phone took the alert.

exit status: 0 a phone took it; 1 none did, the reason on standard error; 2 misuse
"""

STDIN_MAX = 61440


def main():
    to = ""
    for arg in sys.argv[1:]:
        name, eq, value = arg.partition("=")
        if arg in ("-h", "--help"):
            sys.stdout.write(USAGE)
            return 0
        if name == "--to" and eq:
            to = value
        else:
            sys.stderr.write("nimbrel-send: unknown argument %s\n%s" % (arg, USAGE))
            return 2
    body = sys.stdin.buffer.read(STDIN_MAX + 1)
    result = sending.send_with_retries(body, to)
    if result.taken:
        return 0
    sys.stderr.write("nimbrel-send: not taken: %s\n" % result.reason(to))
    return 2 if result.misuse else 1

