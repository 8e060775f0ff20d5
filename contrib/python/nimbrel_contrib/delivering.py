# SPDX-License-Identifier: Apache-2.0
"""Delivering an entry of the outbox: a run of `nimbrel-link send --stdin --json` for each
selection of phones it still waits for, and what each run says about each phone: took it,
to be tried again, or refused for good. Only the phones that did not take a state are
tried again, by name (`send --to=NAME`), without touching those that did.

The webhook receiver runs these steps on its event loop, the command-line helpers in
plain calls; both read the runs' outcomes here.
"""

import hashlib
import json
import os
import subprocess
import time

from . import outbox as boxes
from . import sending

TAKEN_NOTE = ": taken, but "   # a phone took the alert; the rest of the text is a warning
STATUS_SECONDS = 10


def run_env(config, base=None):
    """The environment of a run through `config` ('' keeps nimbrel-link's own default)."""
    env = dict(os.environ if base is None else base)
    if config:
        env["NIMBREL_LINK_CONFIG"] = config
    else:
        env.pop("NIMBREL_LINK_CONFIG", None)
    return env


def retryable(problem):
    return any(t in problem for t in sending.TRANSIENT + sending.LATER)


def failures(result):
    """The problems of phones that did not take the alert (not the warnings of those that did)."""
    return [p for p in result.problems if TAKEN_NOTE not in p]


def needs_names(selection, result):
    """Whether telling the phones apart needs the names of the enrolled phones: a run for
    all of them where some took it, or some refused it for good."""
    if selection or result.before:
        return False
    failed = failures(result)
    return bool(failed) and (result.sent > 0 or not all(retryable(p) for p in failed))


def owner_of(problem, names):
    """The enrolled phone that a problem text is about ("NAME: ..."), the longest name first."""
    found = [n for n in names if problem.startswith(n + ": ")]
    return max(found, key=len) if found else None


def attempt_of(selection, result, names=None):
    """What one run for `selection` ('' all phones, else a name) means for the entry."""
    if result.before:
        # Nothing was tried: a configuration, a program or an input that is wrong. Only
        # the input cannot be mended by waiting; the rest an operator can mend.
        if result.misuse:
            return boxes.Attempt(refused=result.problems, problems=result.problems)
        return boxes.Attempt(remaining=[selection], problems=result.problems)
    failed = failures(result)
    if not failed:
        if result.sent:
            return boxes.Attempt(taken=result.sent)
        reason = result.reason(selection)  # --to that names no phone
        return boxes.Attempt(refused=[reason], problems=[reason])
    lasting = [p for p in failed if not retryable(p)]
    if selection or (not result.sent and not lasting):
        return boxes.Attempt(taken=result.sent, remaining=[selection] if len(lasting) < len(failed) else [],
                             refused=lasting, problems=failed)
    remaining = []
    for p in failed:
        if p in lasting:
            continue
        name = owner_of(p, names or [])
        if name is None:
            remaining = [selection]  # cannot tell the phones apart: all of them again
            break
        if name not in remaining:
            remaining.append(name)
    return boxes.Attempt(taken=result.sent, remaining=remaining, refused=lasting, problems=failed)


def names_from_status(returncode, stdout):
    """The names of the enrolled phones in `status --json`'s answer; None when unreadable."""
    if returncode != 0:
        return None
    try:
        links = json.loads(stdout).get("links") or []
        return [l["name"] for l in links if isinstance(l, dict) and isinstance(l.get("name"), str)]
    except (ValueError, AttributeError):
        return None


def phone_names(prog, env):
    try:
        r = subprocess.run([prog, "status", "--json"], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                           timeout=STATUS_SECONDS)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return names_from_status(r.returncode, r.stdout)


def deliver(entry, prog, send=sending.send):
    """Runs the entry's deliveries, one selection after another; the combined Attempt."""
    env = run_env(entry.config)
    combined = boxes.Attempt()
    for selection in entry.phones:
        result = send(entry.body, selection, prog, env=env)
        names = phone_names(prog, env) if needs_names(selection, result) else None
        combined.merge(attempt_of(selection, result, names))
    return combined


# ---------------------------------------------------------------- what an alert is


def digest(*parts):
    return hashlib.sha256(json.dumps(parts, separators=(",", ":"), ensure_ascii=False)
                          .encode("utf-8", "surrogateescape")).hexdigest()


def _usable(*values):
    """The first value that is text and says something (as nimbrel-link reads a member:
    empty, and exactly "1", say nothing)."""
    for v in values:
        if isinstance(v, str) and v and v != "1":
            return v
    return ""


def identity(body):
    """(key, topic, title) of an alert given as JSON for `send --stdin`, as nimbrel-link
    will read them; None when the body is not a JSON object."""
    try:
        data = json.loads(body.decode("utf-8", "replace").lstrip("\ufeff"))
    except ValueError:
        return None
    if not isinstance(data, dict):
        return None
    members = {k.lower(): v for k, v in data.items() if isinstance(k, str)}
    title = _usable(members.get("title"), members.get("message"))
    key = _usable(members.get("key"), members.get("dedupekey"))
    if not key:
        key = _usable(members.get("service")) + "|" + title
    return key, _usable(members.get("topic")), title


# ---------------------------------------------------------------- the helpers' outbox


class Kept:
    """What became of an alert that a helper put in the outbox: taken, refused for good
    (reason), or kept there for `nimbrel-outbox drain` (reason: why it could not go now)."""

    def __init__(self, status, reason=""):
        self.status, self.reason = status, reason

    @property
    def taken(self):
        return self.status in (boxes.DELIVERED, boxes.REPLACED)

    @property
    def kept(self):
        return self.status == boxes.PENDING


def send_kept(body, to, path, waits=None, prog=None, sleep=time.sleep, policy=None, env=None):
    """Puts one alert (JSON for send --stdin) in the outbox at `path`, replacing an older
    state of its key that still waits there, and delivers it now, trying phones again
    after each wait; what the relay cannot take within them stays in the outbox. Gives a
    Kept, or None when the body is no alert (nimbrel-link is then to say why).
    OutboxError when the outbox cannot be opened or written."""
    env = os.environ if env is None else env
    ident = identity(body)
    if ident is None:
        return None
    key, topic, title = ident
    prog = prog or sending.program()
    waits = sending.retry_waits() if waits is None else waits
    policy = policy or boxes.Policy()
    if not title:
        return None  # no title: nimbrel-link refuses it, and says so
    box = boxes.Outbox(path)
    try:
        config = env.get("NIMBREL_LINK_CONFIG", "")
        ((_, entry_id, ours),) = box.put([boxes.Put(key=key, state=digest(body.decode("utf-8", "replace")),
                                                    body=body, title=title, target=to, topic=topic, config=config)])
        owner = boxes.owner_id()
        status, reason = boxes.PENDING, "another run is delivering it"
        for _ in range(20):  # newer states that other runs put meanwhile, delivered in turn
            entry = box.claim_entry(entry_id, owner, policy)
            if entry is None or entry.status != boxes.PENDING:
                break
            tried = _deliver_with_waits(box, entry, prog, waits, sleep)
            finished = box.finish(entry, owner, tried, policy)
            if entry.version == ours:
                status = finished
                reason = "; ".join(tried.refused or tried.problems) or sending.Outcome().reason(to)
            elif entry.version > ours:
                status = boxes.REPLACED
        if status == boxes.PENDING:
            fresh = box.entries(statuses=boxes.STATUSES, ids=[entry_id])
            if fresh and fresh[0].version != ours:
                status = boxes.REPLACED
        return Kept(status, reason)
    finally:
        box.close()


def _deliver_with_waits(box, entry, prog, waits, sleep):
    total = boxes.Attempt()
    for n in range(len(waits) + 1):
        tried = deliver(entry, prog)
        total.taken += tried.taken
        total.refused += tried.refused
        total.problems = tried.problems
        total.remaining = tried.remaining
        if not tried.remaining or n == len(waits):
            break
        sleep(waits[n])
        fresh = box.entries(statuses=boxes.STATUSES, ids=[entry.id])
        if not fresh or fresh[0].version != entry.version or fresh[0].status != boxes.PENDING:
            break  # a newer state came, or an operator dropped it: no more of this one
        entry.phones = tried.remaining
    return total
