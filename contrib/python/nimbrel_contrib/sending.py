# SPDX-License-Identifier: Apache-2.0
"""Running `nimbrel-link send --stdin --json` and reading what became of the alert: taken,
worth another try later, or refused for good."""

import json
import os
import shutil
import subprocess
import time
from dataclasses import dataclass, field

# Problem texts after which a try a few seconds later may succeed: the relay could not be
# reached or had trouble.
TRANSIENT = ("could not reach the relay", "the relay said 5", "did not finish within")
# ... and those that may mend later, but not within seconds: the phone has taken too many
# alerts this hour, or this machine has no usable configuration yet (which an operator can
# mend without touching the sender).
LATER = ("alerts in the last hour", "no phone enrolled yet", "is not valid JSON")
UNREACHABLE = "could not reach the relay"
SEND_SECONDS = 120  # nimbrel-link bounds each relay call to 10 s; this bounds the whole run


@dataclass
class Outcome:
    sent: int = 0                # phones that took the alert
    problems: list = field(default_factory=list)
    transient: bool = False      # another try in a few seconds may succeed
    later: bool = False          # another try in a few minutes may succeed
    misuse: bool = False         # nimbrel-link refused the input itself (exit status 2)
    before: bool = False         # the run ended before it tried any phone

    @property
    def taken(self):
        return self.sent > 0

    @property
    def retryable(self):
        return not self.taken and (self.transient or self.later)

    @property
    def unreachable(self):
        return any(UNREACHABLE in p for p in self.problems)

    def reason(self, to=""):
        """One line on why nothing was taken."""
        if self.problems:
            return "; ".join(self.problems)
        if to:
            return 'no enrolled phone is named "%s" (nimbrel-link status lists them)' % to
        return "no phone took it"


def program():
    return os.environ.get("NIMBREL_LINK_PROGRAM") or shutil.which("nimbrel-link") or "/usr/bin/nimbrel-link"


def command(prog, to=""):
    cmd = [prog, "send", "--stdin", "--json"]
    if to:
        cmd.append("--to=" + to)  # the = form: a name that begins with -- stays a name
    return cmd


def outcome(returncode, stdout, stderr):
    """What a finished run of `send --stdin --json` says."""
    result = None
    try:
        result = json.loads(stdout)
    except ValueError:
        pass
    if not isinstance(result, dict):
        # Nothing on standard output: the run failed before sending, and says why on stderr.
        why = stderr.decode("utf-8", "replace").strip() or "nimbrel-link exit status %d" % returncode
        problems = [line for line in why.split("\n") if line]
        return Outcome(problems=problems, transient=_any(problems, TRANSIENT), later=_any(problems, LATER),
                       misuse=returncode == 2, before=True)
    sent = result.get("sent") if isinstance(result.get("sent"), int) else 0
    problems = [p for p in result.get("problems") or [] if isinstance(p, str)]
    if returncode == 0 and sent == 0:
        sent = 1  # exit 0 means at least one phone took it, whatever the JSON says
    failed = returncode != 0
    return Outcome(sent=0 if failed else sent, problems=problems,
                   transient=failed and _any(problems, TRANSIENT), later=failed and _any(problems, LATER))


def _any(problems, texts):
    return any(t in p for p in problems for t in texts)


def send(body, to="", prog=None, timeout=SEND_SECONDS, env=None):
    """One run, waited for."""
    prog = prog or program()
    try:
        r = subprocess.run(command(prog, to), input=body, capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return Outcome(problems=["nimbrel-link did not finish within %d s" % timeout], transient=True)
    except OSError as e:
        return Outcome(problems=["cannot run %s: %s" % (prog, e.strerror)], before=True)
    return outcome(r.returncode, r.stdout, r.stderr)


def retry_waits(default="10 30"):
    """Seconds to wait before each further try, from NIMBREL_RETRY_WAITS."""
    waits = []
    for w in os.environ.get("NIMBREL_RETRY_WAITS", default).split():
        try:
            waits.append(max(0.0, float(w)))
        except ValueError:
            pass
    return waits


def send_with_retries(body, to="", tries=None, waits=None, prog=None, sleep=time.sleep):
    """Runs until a phone takes the alert, a failure that waiting will not mend, or the
    tries (default: one more than the waits) are spent."""
    waits = retry_waits() if waits is None else waits
    tries = len(waits) + 1 if tries is None else tries
    for attempt in range(tries):
        result = send(body, to, prog)
        if result.taken or not result.transient or attempt == tries - 1:
            return result
        sleep(waits[min(attempt, len(waits) - 1)] if waits else 10)
    return result
