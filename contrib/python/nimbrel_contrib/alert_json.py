# SPDX-License-Identifier: Apache-2.0
"""nimbrel-alert-json: FIELD=TEXT arguments to one alert as JSON on standard output.

Text that a caller does not control (a check's output, a commit message, a log line) must
not go on nimbrel-link's command line, where anything that begins with "--" is a flag.
"""

import os
import re
import select
import sys
import time

from . import alert, severity

USAGE = """\
usage: nimbrel-alert-json [--sev-map WORD=SEV]... [--keep-end] FIELD=TEXT|FIELD@FILE...

Writes one alert as JSON on standard output, for: ... | nimbrel-link send --stdin

  FIELD=TEXT   the field gets TEXT exactly as given: a leading "-", "--" or "@" is text
  FIELD@FILE   the field gets the content of FILE; FIELD@- reads standard input
               (at most 1 MiB, within 10 seconds)

fields: sev (or severity), title (or message), detail, service, source, topic, link,
        key (or dedupekey); a field given twice keeps the later value

sev takes sev1, sev2, sev3, 1, 2, 3 or a word that monitoring systems use:
%s
other words give sev2, with a warning on standard error
  --sev-map WORD=SEV  add or change a word (repeatable; WORD=SEV,WORD=SEV also works)

Text is made safe to show: bytes that are not UTF-8 become U+FFFD, terminal control
sequences are dropped, and fields other than detail are kept to one line of at most
200 characters. detail is cut to 16 KiB (keeping its start, or its end with --keep-end)
so that the alert stays well under nimbrel-link's size limit.

exit status: 0 written, 1 a FILE could not be read, 2 misuse
""" % severity.table()

READ_MAX = 1 << 20      # bytes read from one FILE or from stdin
STDIN_SECONDS = 10.0
_FIELD_ARG = re.compile(rb"^([A-Za-z_]+)([=@])(.*)$", re.S)


class Misuse(Exception):
    pass


def warn(text):
    sys.stderr.write("nimbrel-alert-json: %s\n" % text)


def read_stdin():
    """At most READ_MAX bytes of standard input, within STDIN_SECONDS."""
    fd = sys.stdin.fileno()
    chunks = []
    size = 0
    deadline = time.monotonic() + STDIN_SECONDS
    while size <= READ_MAX:
        left = deadline - time.monotonic()
        if left <= 0:
            warn("standard input did not end within %d seconds; using what arrived" % STDIN_SECONDS)
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)[:READ_MAX]


def read_source(path):
    if path == b"-":
        return read_stdin()
    with open(path, "rb") as f:
        return f.read(READ_MAX)


def parse(argv):
    """(fields, sev-map texts, keep_end) from the arguments, as bytes."""
    maps, keep_end, pairs = [], False, []
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg.startswith(b"--"):
            name, eq, value = arg.partition(b"=")
            if name == b"--help":
                sys.stdout.write(USAGE)
                sys.exit(0)
            if name == b"--keep-end" and not eq:
                keep_end = True
            elif name == b"--sev-map":
                if not eq:
                    if not args:
                        raise Misuse("--sev-map needs WORD=SEV")
                    value = args.pop(0)
                maps.append(value.decode("utf-8", "replace"))
            else:
                raise Misuse("unknown option %s" % arg.decode("utf-8", "replace"))
            continue
        m = _FIELD_ARG.match(arg)
        if not m:
            raise Misuse("%r is not FIELD=TEXT or FIELD@FILE" % arg.decode("utf-8", "replace"))
        value = read_source(m.group(3)) if m.group(2) == b"@" else m.group(3)
        pairs.append((m.group(1).decode(), value))
    try:
        fields = alert.fields_of(pairs)
    except KeyError as e:
        raise Misuse("no field called %r (fields: %s)" % (e.args[0], ", ".join(alert.ORDER))) from None
    return fields, maps, keep_end


def build(argv):
    """The JSON text for the given arguments (bytes, as on the command line)."""
    fields, maps, keep_end = parse(argv)
    try:
        words = severity.vocabulary(*maps)
    except ValueError as e:
        raise Misuse("--sev-map %s" % e) from None
    return alert.json_text(alert.make(fields, words, keep_end, warn=warn))


def main():
    argv = [os.fsencode(a) for a in sys.argv[1:]]
    try:
        out = build(argv)
    except Misuse as e:
        warn(str(e))
        sys.stderr.write("try: nimbrel-alert-json --help\n")
        return 2
    except OSError as e:
        warn("cannot read %s: %s" % (os.fsdecode(e.filename), e.strerror))
        return 1
    try:
        sys.stdout.buffer.write(out)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        return 1
    return 0
