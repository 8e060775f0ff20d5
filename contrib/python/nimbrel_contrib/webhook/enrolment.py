# SPDX-License-Identifier: Apache-2.0
"""What the receiver's configuration holds, as `nimbrel-link status --json` tells it: can
it be read, and which phones are enrolled. Kept while the owner and mode of the file and
of its directory stay as they were, so that a notification costs no run of nimbrel-link
(each delivery rewrites the file's bookkeeping, so its contents and times change all the
time); asked again in the background after a minute, and at once when a delivery failed
before it reached any phone."""

import asyncio
import json
import os
import time
from dataclasses import dataclass, field

from . import runs

STATUS_SECONDS = 10
KEEP_GOOD = 60.0     # seconds an answer stands while the file seems unchanged
KEEP_BAD = 2.0       # ... and a failure, which an operator may be mending right now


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


def _signature(path):
    """What changes when who may read the file changes (a save by root makes it root's)."""
    out = []
    for p in (path, os.path.dirname(path) or "."):
        try:
            st = os.stat(p)
            out.append((st.st_mode, st.st_uid, st.st_gid))
        except OSError as e:
            out.append(e.errno)
    return tuple(out)


class Check:
    def __init__(self, program, clock=time.monotonic):
        self.program = program
        self.clock = clock
        self.last = None          # (Enrolment, signature, when)
        self.running = None       # the run under way, which every caller waits for

    def forget(self):
        self.last = None

    async def current(self, fresh=False):
        if not fresh and self.last is not None:
            known, signature, when = self.last
            same = not known.path or _signature(known.path) == signature
            age = self.clock() - when
            if same and known.ok and age < KEEP_GOOD:
                return known
            if same and known.ok:
                # Still good as far as can be seen: answer with it, and ask again meanwhile.
                if self.running is None:
                    self.running = asyncio.ensure_future(self._ask())
                    self.running.add_done_callback(self._asked)
                return known
            if same and age < KEEP_BAD:
                return known
        if self.running is None:
            self.running = asyncio.ensure_future(self._ask())
        running = self.running
        try:
            return await asyncio.shield(running)
        finally:
            if running.done() and self.running is running:
                self.running = None

    def _asked(self, task):
        if self.running is task:
            self.running = None

    async def _ask(self):
        known = await self._status()
        self.last = (known, _signature(known.path) if known.path else None, self.clock())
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
