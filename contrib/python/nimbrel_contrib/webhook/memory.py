# SPDX-License-Identifier: Apache-2.0
"""What was delivered lately, so that a notification sent again (a retry, a repeat from a
second Alertmanager of a pair, a group that grew) puts nothing on the phones twice."""

import asyncio
import collections
import contextlib
import time


class Memory:
    """Keys of delivered phone alerts, each kept for `keep` seconds; at most `most` of them
    (past that the oldest go first)."""

    def __init__(self, keep, most=100_000, clock=time.monotonic):
        self.keep = keep
        self.most = most
        self.clock = clock
        self._until = collections.OrderedDict()  # key -> when it is forgotten, oldest first
        self._busy = {}                          # key -> [lock, users]

    def __len__(self):
        self._expire()
        return len(self._until)

    def delivered(self, key):
        self._expire()
        return key in self._until

    def remember(self, key):
        self._until.pop(key, None)
        self._until[key] = self.clock() + self.keep
        while len(self._until) > self.most:
            self._until.popitem(last=False)

    def _expire(self):
        now = self.clock()
        while self._until:
            key, until = next(iter(self._until.items()))
            if until > now:
                break
            self._until.popitem(last=False)

    @contextlib.asynccontextmanager
    async def claim(self, key):
        """One delivery of a key at a time: a copy of a notification that arrives while
        the first is being delivered waits for it, then finds it delivered."""
        entry = self._busy.setdefault(key, [asyncio.Lock(), 0])
        entry[1] += 1
        try:
            async with entry[0]:
                yield
        finally:
            entry[1] -= 1
            if not entry[1]:
                del self._busy[key]
