# SPDX-License-Identifier: Apache-2.0
"""What the receiver's configuration holds: can it be read, and which phones are enrolled.

`nimbrel-link status --json` says it with authority, but a run for every notification
would cost more than the answer may take; and each delivery rewrites the file (its
bookkeeping), so the file changes all the time. So the answer is kept while the file
stays as it was; when it changed, the receiver reads it itself (a quick look that sees
a file it cannot open or parse, and the names in it), and asks nimbrel-link only when
that look finds something wrong, or a minute has passed."""

import asyncio
import codecs
import json
import os
import time
from dataclasses import dataclass, field

from . import runs

STATUS_SECONDS = 10
KEEP = 60.0          # seconds before nimbrel-link is asked again, whatever the file does
KEEP_BAD = 2.0       # ... and after a failure, which an operator may be mending right now
QUICK_MOST = 1 << 20 # a larger file is left to nimbrel-link


@dataclass
class Enrolment:
    readable: bool
    why: str = ""                            # why no phone can be reached, when none can
    names: list = field(default_factory=list)
    path: str = ""

    @property
    def ok(self):
        return self.readable and bool(self.names)

    def knows(self, name):
        """Whether `send --to=NAME` selects a phone (names compared without regard to case)."""
        return any(n == name or n.lower() == name.lower() or n.casefold() == name.casefold() for n in self.names)


def signature(path):
    """What changes when the file is written or replaced, or who may read it changes."""
    out = []
    for p in (path, os.path.dirname(path) or "."):
        try:
            st = os.stat(p)
            out.append((st.st_ino, st.st_size, st.st_mtime_ns, st.st_mode, st.st_uid, st.st_gid)
                       if p == path else (st.st_mode, st.st_uid, st.st_gid))
        except OSError as e:
            out.append(e.errno)
    return tuple(out)


def quick_names(path):
    """The phones' names when the file reads and parses as a configuration; else None."""
    try:
        with open(path, "rb") as f:
            raw = f.read(QUICK_MOST + 1)
    except OSError:
        return None
    if len(raw) > QUICK_MOST:
        return None
    if raw.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        text = raw.decode("utf-16", "replace")
    else:
        text = raw.decode("utf-8", "replace").lstrip("\ufeff")
    try:
        links = json.loads(text).get("links")
    except (ValueError, AttributeError):
        return None
    if not isinstance(links, list):
        return None
    names = [l.get("name") for l in links if isinstance(l, dict)]
    return names if all(isinstance(n, str) for n in names) else None


class Check:
    def __init__(self, program, clock=time.monotonic):
        self.program = program
        self.clock = clock
        self.last = None          # (Enrolment, signature, when nimbrel-link said it)
        self.running = None       # the run under way, which every caller waits for

    def forget(self):
        self.last = None

    async def current(self, fresh=False):
        if not fresh and self.last is not None:
            known, sig, when = self.last
            age = self.clock() - when
            if known.ok and known.path and age < KEEP:
                now = signature(known.path)
                if now == sig:
                    return known
                names = quick_names(known.path)
                if names:
                    known = Enrolment(True, "", names, known.path)
                    self.last = (known, now, when)
                    return known
            elif not known.ok and age < KEEP_BAD:
                return known
        if self.running is None:
            self.running = asyncio.ensure_future(self._ask())
        running = self.running
        try:
            return await asyncio.shield(running)
        finally:
            if running.done() and self.running is running:
                self.running = None

    async def _ask(self):
        known = await self._status()
        if known.path and os.environ.get("NIMBREL_LINK_CONFIG"):
            # The file as this process names it (status may show it otherwise).
            known.path = os.path.abspath(os.environ["NIMBREL_LINK_CONFIG"])
        self.last = (known, signature(known.path) if known.path else None, self.clock())
        return known

    async def _status(self):
        try:
            code, out, err = await runs.run([self.program, "status", "--json"], None, STATUS_SECONDS)
        except asyncio.TimeoutError:
            return Enrolment(False, "nimbrel-link status did not finish in time")
        except OSError as e:
            return Enrolment(False, "cannot run %s: %s" % (self.program, e.strerror))
        if code != 0:
            return Enrolment(False, err.decode("utf-8", "replace").strip() or "nimbrel-link status exit status %d"
                             % code)
        try:
            answer = json.loads(out)
            links = answer.get("links") or []
            path = answer.get("config") if isinstance(answer.get("config"), str) else ""
        except (ValueError, AttributeError):
            return Enrolment(False, "nimbrel-link status gave no JSON")
        names = [l["name"] for l in links if isinstance(l, dict) and isinstance(l.get("name"), str)]
        return Enrolment(True, "" if names else "no phone enrolled yet", names, path)
