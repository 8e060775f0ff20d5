# SPDX-License-Identifier: Apache-2.0
"""One line per event on standard error (the journal), as key=value pairs that people
read and log tools parse: ts=... level=info msg="..." receiver=...."""

import datetime
import json
import logging
import sys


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
    """The libraries' own log records in the same form, one line each, no tracebacks."""

    def emit(self, record):
        fields = {"logger": record.name}
        if record.exc_info and record.exc_info[1] is not None:
            fields["error"] = "%s: %s" % (type(record.exc_info[1]).__name__, record.exc_info[1])
        level = {"WARNING": "warn", "CRITICAL": "error"}.get(record.levelname, record.levelname.lower())
        log(level, record.getMessage(), **fields)


def route_library_logs():
    root = logging.getLogger()
    root.handlers[:] = [_Handler()]
    root.setLevel(logging.WARNING)
