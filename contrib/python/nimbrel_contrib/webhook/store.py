# SPDX-License-Identifier: Apache-2.0
"""The outbox as the service uses it: on a thread of its own, so that the event loop never
waits on the disk, and with the notifications that arrive together stored in one commit
(one flush to disk for a burst, not one each)."""

import asyncio
import concurrent.futures

from .. import outbox


class Store:
    def __init__(self, path):
        self.path = path
        self.box = None
        self.pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="outbox")
        self._waiting = []   # (items, future) for the next commit
        self._committing = False

    async def _run(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self.pool, fn, *args)

    async def open(self):
        self.box = await self._run(outbox.Outbox, self.path)

    async def close(self):
        if self.box is not None:
            await self._run(self.box.close)
        self.pool.shutdown(wait=True)

    async def put(self, items):
        """Stores the items with whatever else arrives meanwhile; outbox.Outbox.put's answer."""
        future = asyncio.get_running_loop().create_future()
        self._waiting.append((items, future))
        if not self._committing:
            self._committing = True
            asyncio.ensure_future(self._commit())
        return await future

    async def _commit(self):
        try:
            while self._waiting:
                batch, self._waiting = self._waiting, []
                try:
                    results = await self._run(self.box.put, [it for items, _ in batch for it in items])
                except outbox.OutboxError as e:
                    for _, future in batch:
                        if not future.done():
                            future.set_exception(e)
                    continue
                at = 0
                for items, future in batch:
                    if not future.done():
                        future.set_result(results[at:at + len(items)])
                    at += len(items)
        finally:
            self._committing = False

    async def claim(self, owner, policy, most):
        return await self._run(self.box.claim, owner, policy, most)

    async def finish(self, entry, owner, attempt, policy):
        return await self._run(self.box.finish, entry, owner, attempt, policy)

    async def release(self, owner):
        return await self._run(self.box.release, owner)

    async def stats(self):
        return await self._run(self.box.stats)

    async def next_due(self, owner):
        return await self._run(self.box.next_due, owner)

    async def probe(self):
        return await self._run(self.box.probe)

    async def resume(self):
        return await self._run(self.box.resume)

    async def prune(self):
        return await self._run(self.box.prune)
