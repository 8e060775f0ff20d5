# SPDX-License-Identifier: Apache-2.0
"""nimbrel-run: runs a command for cron (or anything else that does not watch exit
statuses) and puts one alert on the phones when it fails.

Silent when the command succeeds. When it fails: one alert with its exit status and the last
lines of its output; if the alert cannot be sent, the output is printed after all, so that
cron's mail still arrives. The exit status is always the command's own.
"""

import hashlib
import os
import shlex
import signal
import socket
import subprocess
import sys

from . import alert, delivering, outbox, sending

USAGE = """\
usage: nimbrel-run [-s SEV] [-n NAME] [-t PHONE] [-k KEY] [-r TRIES] [-b] [-o] -- COMMAND [ARG...]

  -s SEV      severity of the alert: sev1, sev2 (default), sev3 or a word such as critical
  -n NAME     the job's name: the title says "NAME failed", and it is the alert's
              service (default: the title names the command, the service is cron)
  -t PHONE    send to that enrolled phone only
  -k KEY      what counts as the same alert (default: cron|HOST|NAME, or
              cron|HOST|COMMAND without -n)
  -r TRIES    tries when the relay cannot be reached (default 3; waits of 10 s, then 30 s)
  -b          back to normal: when the command succeeds after a failure that reached the
              phones, send a sev3 alert under the same key, so the phone sees the failure end
  -o          through the outbox: an alert that the relay cannot take within the tries
              stays there for nimbrel-outbox drain (which a timer or cron runs), replacing
              an older one of the same job that still waits; the output is then not printed

The command's output (standard output and error together) is kept, the last 1 MiB of it;
the alert carries its last 40 lines. Exit status: the command's; 128+N when signal N
ended it; 127 when it could not be started; 2 for a wrong use of nimbrel-run itself.

Environment: NIMBREL_LINK_CONFIG (the configuration; cron gives a minimal environment),
NIMBREL_LINK_PROGRAM (default: nimbrel-link from PATH), NIMBREL_RETRY_WAITS (seconds
between tries, default "10 30"), NIMBREL_RUN_STATE (where -b keeps the jobs that failed;
default $XDG_STATE_HOME/nimbrel-link/run, else ~/.local/state/nimbrel-link/run),
NIMBREL_OUTBOX (the outbox for -o; default outbox.db in $XDG_STATE_HOME/nimbrel-link,
else ~/.local/state/nimbrel-link).
"""

KEEP = 1 << 20
TAIL_LINES = 40


class Misuse(Exception):
    pass


def parse(argv):
    opts = {"s": "sev2", "n": "", "t": "", "k": "", "r": "3", "b": False, "o": False}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--":
            i += 1
            break
        if a in ("-h", "--help"):
            sys.stdout.write(USAGE)
            sys.exit(0)
        if a in ("-b", "-o"):
            opts[a[1]] = True
            i += 1
            continue
        if len(a) >= 2 and a[0] == "-" and a[1] in opts and a[1] not in "bo":
            if len(a) > 2:
                opts[a[1]] = a[2:]
                i += 1
            elif i + 1 < len(argv):
                opts[a[1]] = argv[i + 1]
                i += 2
            else:
                raise Misuse("%s needs a value" % a)
            continue
        if a.startswith("-"):
            raise Misuse("unknown option %s" % a)
        break  # the command, without a "--" before it
    command = argv[i:]
    if not command:
        raise Misuse("no command to run")
    if not opts["r"].isdigit() or int(opts["r"]) < 1:
        raise Misuse("-r wants a number of tries, 1 or more")
    return opts, command


def run(command):
    """Runs the command; gives (exit status, kept output, bytes of output in all)."""
    try:
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as e:
        status = 127 if isinstance(e, FileNotFoundError) else 126
        text = "nimbrel-run: cannot run %s: %s\n" % (command[0], e.strerror)
        return status, text.encode(), len(text)

    def forward(signum, _frame):
        try:
            child.send_signal(signum)
        except OSError:
            pass

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)
    kept = bytearray()
    total = 0
    fd = child.stdout.fileno()
    while True:
        try:
            chunk = os.read(fd, 65536)
        except InterruptedError:
            continue
        if not chunk:
            break
        total += len(chunk)
        kept += chunk
        if len(kept) > KEEP:
            del kept[:len(kept) - KEEP]
    child.stdout.close()
    code = child.wait()
    return (128 - code if code < 0 else code), bytes(kept), total


def describe(name, status):
    if status > 128 and status - 128 < signal.NSIG:
        try:
            sig = signal.Signals(status - 128).name
        except ValueError:
            sig = "signal %d" % (status - 128)
        return "%s was killed by %s" % (name, sig)
    if status == 127:
        return "%s could not be started" % name
    return "%s failed with exit status %d" % (name, status)


def job_name(opts, command):
    return opts["n"] or os.path.basename(command[0])


def job_key(opts, command):
    return opts["k"] or "cron|%s|%s" % (socket.gethostname(), opts["n"] or shlex.join(command))


def failure_alert(opts, command, status, output, total):
    lines = output.decode("utf-8", "replace").rstrip("\n").split("\n")
    tail = "\n".join(lines[-TAIL_LINES:]) if output else "(no output)"
    if total > len(output) or len(lines) > TAIL_LINES:
        tail = "\u2026\n" + tail
    detail = b"$ " + os.fsencode(shlex.join(command)) + b"\n" + tail.encode("utf-8", "surrogateescape")
    fields = {"sev": opts["s"], "service": opts["n"] or "cron", "title": describe(job_name(opts, command), status),
              "key": job_key(opts, command), "detail": detail}
    return alert.json_text(alert.make(fields, keep_end=True, warn=_warn))


def recovery_alert(opts, command):
    fields = {"sev": "sev3", "service": opts["n"] or "cron", "title": "%s back to normal" % job_name(opts, command),
              "key": job_key(opts, command), "detail": "$ " + shlex.join(command) + "\nsucceeded"}
    return alert.json_text(alert.make(fields))


def _warn(text):
    sys.stderr.write("nimbrel-run: %s\n" % text)


def state_file(opts, command):
    """Where -b marks a job whose failure reached the phones: one file per key."""
    base = os.environ.get("NIMBREL_RUN_STATE")
    if not base:
        home = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
        base = os.path.join(home, "nimbrel-link", "run")
    name = hashlib.sha256(job_key(opts, command).encode("utf-8", "surrogateescape")).hexdigest()[:32]
    return os.path.join(base, name)


def mark_failed(path):
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        with open(path, "w") as f:
            f.write("failed\n")
    except OSError as e:
        _warn("cannot note the failure for -b in %s: %s" % (path, e.strerror))


class Sent:
    """What became of an alert: taken, kept in the outbox for later, or neither (why)."""

    def __init__(self, taken, kept=False, reason=""):
        self.taken, self.kept, self.reason = taken, kept, reason


def send(opts, body, tries):
    to = opts["t"]
    if opts["o"]:
        known = sending.retry_waits()
        waits = [known[min(i, len(known) - 1)] if known else 10.0 for i in range(tries - 1)]
        try:
            kept = delivering.send_kept(body, to, outbox.default_path(), waits=waits)
        except outbox.OutboxError as e:
            _warn("cannot keep the alert in the outbox: %s" % e)
            kept = None
        if kept is not None:
            return Sent(kept.taken, kept.kept, kept.reason)
    result = sending.send_with_retries(body, to, tries)
    return Sent(result.taken, reason=result.reason(to))


def main():
    argv = [os.fsdecode(a) for a in sys.argv[1:]]
    try:
        opts, command = parse(argv)
    except Misuse as e:
        sys.stderr.write("nimbrel-run: %s\n%s" % (e, USAGE))
        return 2
    status, output, total = run(command)
    tries = int(opts["r"])
    if status == 0:
        if opts["b"]:
            path = state_file(opts, command)
            if os.path.exists(path):
                sent = send(opts, recovery_alert(opts, command), tries)
                if sent.taken or sent.kept:
                    os.unlink(path)
                else:
                    _warn("the back-to-normal alert was not sent: %s" % sent.reason)
        return 0
    sent = send(opts, failure_alert(opts, command, status, output, total), tries)
    if sent.taken or sent.kept:
        if opts["b"]:
            mark_failed(state_file(opts, command))
        if sent.kept:
            _warn("%s; the alert waits in the outbox until the relay takes it: %s"
                  % (describe(job_name(opts, command), status), sent.reason))
        return status
    # The alert did not go: let cron mail what happened instead.
    out = sys.stdout.buffer
    if total > len(output):
        out.write(b"[first %d bytes of output not kept]\n" % (total - len(output)))
    out.write(output)
    out.flush()
    sys.stderr.write("nimbrel-run: %s; the alert was not sent: %s\n"
                     % (describe(job_name(opts, command), status), sent.reason))
    return status
