# SPDX-License-Identifier: Apache-2.0
"""The delivery worker: takes what is due from the outbox, a few entries at once, runs
nimbrel-link for the phones each still waits for, and records the outcome, so that a
state is tried again (a few seconds later, then doubling to the ceiling) until the phones
take it or it is too old to matter."""

import asyncio
import time

from .. import delivering, outbox
from . import runs
from .logs import log

POLL = 1.0        # seconds between looks at the outbox when nothing woke the worker
PRUNE = 60.0      # seconds between clearings of entries no longer remembered


class Worker:
    def __init__(self, receiver):
        self.r = receiver
        self.owner = outbox.owner_id()
        self.woken = asyncio.Event()
        self.running = set()      # deliveries under way
        self.unfinished = []      # (entry, attempt) whose outcome the outbox has yet to take
        self.stopping = False

    def wake(self):
        self.woken.set()

    async def run(self):
        s = self.r.settings
        pruned = 0.0
        failing = False
        try:
            await self.r.store.resume()
        except outbox.OutboxError:
            pass  # said below, when the outbox is looked at
        while not self.stopping:
            wait = POLL
            try:
                await self._record_unfinished()
                if time.monotonic() - pruned >= PRUNE:
                    pruned = time.monotonic()
                    await self.r.store.prune()
                free = s.deliveries - len(self.running)
                due = await self.r.store.next_due(self.owner) if free > 0 else None
                if due is not None and due <= time.time():
                    claimed = await self.r.store.claim(self.owner, s.policy, free)
                    for e in claimed:
                        if e.status == outbox.GIVEN_UP:
                            self._given_up(e, e.last_error)
                            continue
                        task = asyncio.ensure_future(self.deliver(e))
                        self.running.add(task)
                        task.add_done_callback(self._done)
                    if claimed:
                        continue  # more may be due
                elif due is not None:
                    wait = min(POLL, max(0.0, due - time.time()))
                if failing:
                    failing = False
                    log("info", "the outbox works again", outbox=self.r.store.path)
            except outbox.OutboxError as e:
                self.r.metrics.outbox_writable.set(0)
                if not failing:
                    failing = True
                    log("error", "the outbox cannot be used; deliveries wait", why=str(e))
            try:
                await asyncio.wait_for(self.woken.wait(), wait)
            except asyncio.TimeoutError:
                pass
            self.woken.clear()

    def _done(self, task):
        self.running.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log("error", "delivery failed unexpectedly", error=repr(task.exception()))
        self.wake()

    async def deliver(self, e):
        s = self.r.settings
        m = self.r.metrics
        env = delivering.run_env(e.config)
        total = outbox.Attempt()
        start = time.monotonic()
        for selection in e.phones:
            m.in_flight.inc()
            began = time.monotonic()
            try:
                result = await runs.send(s.program, e.body, selection, s.send_seconds, env)
            finally:
                m.in_flight.dec()
            m.delivered(time.monotonic() - began, result.taken)
            if result.before:
                self.r.enrolment.forget()  # the configuration may have changed under us
            names = None
            if delivering.needs_names(selection, result):
                known = await self.r.enrolment.current(fresh=True)
                names = known.names if known.readable else None
            total.merge(delivering.attempt_of(selection, result, names))
        await self._finish(e, total, time.monotonic() - start)

    async def _finish(self, e, attempt, seconds, again=False):
        try:
            status = await self.r.store.finish(e, self.owner, attempt, self.r.settings.policy)
        except outbox.OutboxError as err:
            if not again:  # said once; the worker's own line says when the outbox works again
                log("error", "cannot record a delivery in the outbox; will try again", key=e.key, why=str(err))
            self.unfinished.append((e, attempt, seconds))
            return
        self.r.metrics.outbox_writable.set(1)
        self._tell(e, attempt, status, seconds)

    async def _record_unfinished(self):
        todo, self.unfinished = self.unfinished, []
        for e, attempt, seconds in todo:
            await self._finish(e, attempt, seconds, again=True)

    def _tell(self, e, attempt, status, seconds):
        m = self.r.metrics
        s = self.r.settings
        if e.attempts:
            m.retries.inc()
        fields = dict(key=e.key, title=e.title, to=e.target, attempt=e.attempts + 1,
                      age="%.3fs" % (time.time() - e.since), duration="%.3fs" % seconds)
        if attempt.taken:
            m.last_success.set(time.time())
        if status == outbox.DELIVERED:
            m.deliveries.labels("delivered").inc()
            log("info", "delivered", phones=attempt.taken, **fields)
        elif status == outbox.PENDING:
            m.deliveries.labels("partial" if attempt.taken else "failed").inc()
            wait = s.policy.next_due(time.time(), e.attempts + 1, e.since) - time.time()
            log("warn", "not taken; will try again", retry_in="%.0fs" % max(0.0, wait),
                phones=attempt.taken, **fields)
        elif status == outbox.REFUSED:
            m.deliveries.labels("refused").inc()
            log("warn", "refused", **fields)
        elif status == outbox.GIVEN_UP:
            m.deliveries.labels("failed").inc()
            self._given_up(e, "; ".join(attempt.problems))
        else:  # a newer state came meanwhile, or an operator dropped it
            m.deliveries.labels("delivered" if attempt.taken and not attempt.remaining else "superseded").inc()
            log("info", "delivered; a newer state waits" if attempt.taken else "superseded by a newer state",
                phones=attempt.taken, **fields)
        for p in attempt.problems:
            log("warn", "phone problem", key=e.key, problem=p)

    def _given_up(self, e, why):
        self.r.metrics.given_up.inc()
        log("warn", "given up", key=e.key, title=e.title, to=e.target, attempts=e.attempts,
            age="%.0fs" % (time.time() - e.since), last_error=why or e.last_error)

    async def stop(self, grace):
        """Takes nothing more; lets deliveries under way finish within `grace` seconds, then
        ends the rest and lets go of their entries, which the next start delivers."""
        self.stopping = True
        self.wake()
        left = 0
        if self.running:
            done, pending = await asyncio.wait(set(self.running), timeout=grace)
            left = len(pending)
            for task in pending:
                task.cancel()
            if pending:
                await asyncio.wait(pending, timeout=10)
        await self._record_unfinished()
        try:
            await self.r.store.release(self.owner)
        except outbox.OutboxError:
            pass  # a claim of a process that has ended is free anyway
        return left
