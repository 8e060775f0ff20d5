# SPDX-License-Identifier: Apache-2.0
"""One line per event on standard error (the journal), as key=value pairs that people
read and log tools parse: ts=... level=info msg="..." receiver=...."""

import datetime
import json
import logging
import sys
import time

REPEAT_SECONDS = 60.0  # a library's message said again within this is counted, not written


def _value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return "%g" % v if isinstance(v, float) else str(v)
    v = str(v)
    if v and not any(c in v for c in ' ="\\') and v.isprintable():
        return v
    return json.dumps(v, ensure_ascii=False)


def line(level, msg, **fields):
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")
    parts = ["ts=" + now, "level=" + level, "msg=" + _value(msg)]
    parts += ["%s=%s" % (k, _value(v)) for k, v in fields.items()]
    return " ".join(parts)


def log(level, msg, **fields):
    try:
        sys.stderr.write(line(level, msg, **fields) + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass  # a log that cannot be written stops nothing


class _Handler(logging.Handler):
    """The libraries' own log records in the same form, one line each, no tracebacks; a
    message that comes again and again (asyncio's "accept() out of system resource", one
    for every failed accept) at most once a minute, with how often it came meanwhile."""

    def __init__(self):
        super().__init__()
        self.said = {}  # message -> [when last written, times since]

    def emit(self, record):
        text = record.getMessage()
        now = time.monotonic()
        said = self.said.get(text)
        if said is not None and now - said[0] < REPEAT_SECONDS:
            said[1] += 1
            return
        if len(self.said) > 1000:
            self.said.clear()
        self.said[text] = [now, 0]
        fields = {"logger": record.name}
        if said is not None and said[1]:
            fields["repeated"] = said[1]
        if record.exc_info and record.exc_info[1] is not None:
            fields["error"] = "%s: %s" % (type(record.exc_info[1]).__name__, record.exc_info[1])
        level = {"WARNING": "warn", "CRITICAL": "error"}.get(record.levelname, record.levelname.lower())
        log(level, text, **fields)


def route_library_logs():
    root = logging.getLogger()
    root.handlers[:] = [_Handler()]
    root.setLevel(logging.WARNING)
