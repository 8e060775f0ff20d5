# SPDX-License-Identifier: Apache-2.0
"""The outbox: phone alerts kept on disk until the phones take them.

One entry per phone alert key (with the phones it goes to, its topic and the configuration
it goes through): a newer state replaces one that is still waiting, so an older state never
follows a newer one to the phone, and the entry remembers the state the phones last took,
so that the same state again is not delivered twice. Deliveries claim an entry before
they run, so that two processes never deliver the same key at once.

Everything here goes through the `Outbox` class; the SQLite file behind it (WAL, every
commit of news flushed to disk) is its own business, so another store could stand behind
the same methods.
"""

import errno
import json
import os
import pwd
import socket
import sqlite3
import time
from dataclasses import dataclass, field

FILE = "outbox.db"
SCHEMA = 1                 # PRAGMA user_version of the layout below
BUSY_MS = 10_000           # how long a write waits for another process's transaction
DAY = 86400.0

PENDING, DELIVERED, GIVEN_UP, REFUSED, DROPPED = "pending", "delivered", "given_up", "refused", "dropped"
STATUSES = (PENDING, DELIVERED, GIVEN_UP, REFUSED, DROPPED)

# What put() did with an item.
NEW, REPLACED, WAITING, ALREADY = "new", "replaced", "waiting", "already"

_LAYOUT = """
CREATE TABLE entry (
    id INTEGER PRIMARY KEY,
    config TEXT NOT NULL,            -- the configuration it goes through ('' for the default)
    target TEXT NOT NULL,            -- the phones: '' for all, else a name for send --to
    topic TEXT NOT NULL,
    key TEXT NOT NULL,               -- the phone alert's key
    status TEXT NOT NULL,
    state TEXT NOT NULL,             -- what the alert says, as compared
    version INTEGER NOT NULL,        -- counts the states put, so a delivery knows its own
    body BLOB NOT NULL,              -- the alert for nimbrel-link send --stdin
    title TEXT NOT NULL,
    phones TEXT NOT NULL,            -- JSON: the selections still to try
    taken INTEGER NOT NULL,          -- phones that took this state so far
    since REAL NOT NULL,             -- when this state was first put
    updated REAL NOT NULL,           -- when it was last put
    attempts INTEGER NOT NULL,
    due REAL NOT NULL,
    last_error TEXT NOT NULL,
    keep REAL NOT NULL,              -- how long a delivered state counts as on the phones
    delivered_state TEXT NOT NULL,
    delivered_at REAL NOT NULL,
    claimed_by TEXT NOT NULL,
    claimed_until REAL NOT NULL,
    forget_at REAL NOT NULL,
    UNIQUE (config, target, topic, key)
);
CREATE INDEX entry_due ON entry (due) WHERE status = 'pending';
CREATE INDEX entry_claimed ON entry (claimed_by) WHERE claimed_by != '';
CREATE INDEX entry_forget ON entry (forget_at) WHERE status != 'pending';
CREATE TABLE meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);
"""


class OutboxError(Exception):
    """The outbox cannot be opened, read or written; the text says which and why."""


@dataclass
class Put:
    """One state of a phone alert, to be delivered."""
    key: str
    state: str
    body: bytes
    title: str = ""
    target: str = ""
    topic: str = ""
    config: str = ""
    keep: float = 0.0   # the same state again within this many seconds of its delivery is not sent


@dataclass
class Policy:
    """When to try again: after base seconds, doubling to ceiling, until max_age after
    the state was first put; a claim lasts at most lease seconds."""
    base: float = 5.0
    ceiling: float = 120.0
    max_age: float = DAY
    lease: float = 600.0

    def next_due(self, now, attempts, since):
        wait = min(self.ceiling, self.base * 2 ** min(max(attempts - 1, 0), 30))
        return min(now + wait, since + self.max_age)


@dataclass
class Entry:
    id: int
    config: str
    target: str
    topic: str
    key: str
    status: str
    state: str
    version: int
    body: bytes
    title: str
    phones: list
    taken: int
    since: float
    updated: float
    attempts: int
    due: float
    last_error: str
    keep: float
    delivered_state: str
    delivered_at: float
    claimed_by: str
    claimed_until: float
    forget_at: float

    def as_json(self, now):
        """What `nimbrel-outbox list --json` shows of it."""
        out = {"id": self.id, "status": self.status, "key": self.key, "title": self.title,
               "to": self.target, "topic": self.topic, "config": self.config,
               "age": round(now - self.since, 3), "attempts": self.attempts}
        if self.status == PENDING:
            out["phones"] = self.phones
            out["due_in"] = round(max(0.0, self.due - now), 3)
            out["delivering"] = bool(self.claimed_by) and self.claimed_until > now
        if self.last_error:
            out["last_error"] = self.last_error
        if self.delivered_at:
            out["delivered_ago"] = round(now - self.delivered_at, 3)
        return out


@dataclass
class Attempt:
    """What became of a run of deliveries of one entry: phones that took it, selections
    to try again, refusals that no retry mends, and every problem told."""
    taken: int = 0
    remaining: list = field(default_factory=list)
    refused: list = field(default_factory=list)
    problems: list = field(default_factory=list)

    def merge(self, other):
        self.taken += other.taken
        self.remaining += [s for s in other.remaining if s not in self.remaining]
        self.refused += other.refused
        self.problems += other.problems


# ---------------------------------------------------------------- where it lives


def default_path(env=None):
    """NIMBREL_OUTBOX; else outbox.db in systemd's StateDirectory= of the unit; else in
    $XDG_STATE_HOME/nimbrel-link, else in ~/.local/state/nimbrel-link."""
    env = os.environ if env is None else env
    if env.get("NIMBREL_OUTBOX"):
        return env["NIMBREL_OUTBOX"]
    state = env.get("STATE_DIRECTORY", "").split(":")[0]
    if os.path.isabs(state):
        return os.path.join(state, FILE)
    xdg = env.get("XDG_STATE_HOME", "")
    if os.path.isabs(xdg):
        return os.path.join(xdg, "nimbrel-link", FILE)
    home = env.get("HOME", "")
    if not os.path.isabs(home):
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir
        except KeyError:
            home = ""
    if not os.path.isabs(home):
        raise OutboxError("no place for the outbox: set NIMBREL_OUTBOX to its path")
    return os.path.join(home, ".local", "state", "nimbrel-link", FILE)


# ---------------------------------------------------------------- who holds a claim


def _start_time(pid):
    """The process's start time in clock ticks since boot, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(b")") + 2:].split()
    return fields[19].decode() if len(fields) > 19 else None


HOST = socket.gethostname()


def owner_id():
    """This process, as a claim names it: host, PID and start time (a PID used again by
    another process is not taken for us)."""
    return "%s:%d:%s" % (HOST, os.getpid(), _start_time(os.getpid()) or "0")


def alive(owner):
    """False only when the owner is a process of this host that has ended; a process of
    another host is trusted until its lease ends."""
    parts = owner.split(":")
    if len(parts) < 3:
        return False
    host, pid, start = ":".join(parts[:-2]), parts[-2], parts[-1]
    if host != HOST:
        return True
    try:
        return _start_time(int(pid)) == start
    except ValueError:
        return False


# ---------------------------------------------------------------- the store


class Outbox:
    """The outbox in one SQLite file. Use it from one thread (each process or thread opens
    its own); every method is one transaction."""

    def __init__(self, path, clock=time.time):
        self.path = path
        self.clock = clock
        self.db = None
        try:
            self._open()
        except sqlite3.Error as e:
            self.close()
            raise OutboxError("the outbox %s: %s" % (path, e)) from None
        except OSError as e:
            self.close()
            raise OutboxError("cannot open the outbox %s: %s" % (path, e.strerror)) from None

    def _open(self):
        directory = os.path.dirname(os.path.abspath(self.path))
        if not os.path.isdir(directory):
            if os.path.lexists(directory):
                raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
            os.makedirs(directory, mode=0o700, exist_ok=True)
        # Created for its owner alone; SQLite gives its -wal and -shm files the same mode.
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        os.close(fd)
        self.db = sqlite3.connect(self.path, isolation_level=None, timeout=BUSY_MS / 1000)
        self.db.execute("PRAGMA busy_timeout = %d" % BUSY_MS)
        if self.db.execute("PRAGMA journal_mode = WAL").fetchone()[0].lower() != "wal":
            raise sqlite3.OperationalError("cannot use write-ahead logging")
        self.db.execute("PRAGMA synchronous = FULL")
        version = self.db.execute("PRAGMA user_version").fetchone()[0]
        if version == 0:
            with self._write():
                if self.db.execute("PRAGMA user_version").fetchone()[0] == 0:
                    for statement in _LAYOUT.split(";"):
                        if statement.strip():
                            self.db.execute(statement)
                    self.db.execute("PRAGMA user_version = %d" % SCHEMA)
        elif version > SCHEMA:
            raise sqlite3.DatabaseError("written by a newer version (layout %d; this one knows %d)"
                                        % (version, SCHEMA))

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None

    # -- transactions

    class _Tx:
        def __init__(self, box, durable):
            self.box, self.durable = box, durable

        def __enter__(self):
            db = self.box.db
            if not self.durable:
                # Claims need not survive a crash (a dead owner's claim is free anyway):
                # no flush for them.
                db.execute("PRAGMA synchronous = NORMAL")
            db.execute("BEGIN IMMEDIATE")
            return db

        def __exit__(self, kind, value, tb):
            db = self.box.db
            try:
                if kind is None:
                    db.execute("COMMIT")
                else:
                    db.execute("ROLLBACK")
            finally:
                if not self.durable:
                    db.execute("PRAGMA synchronous = FULL")
            return False

    def _write(self, durable=True):
        return Outbox._Tx(self, durable)

    def _call(self, fn, *args):
        try:
            return fn(*args)
        except sqlite3.Error as e:
            try:
                if self.db is not None and self.db.in_transaction:
                    self.db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            raise OutboxError("the outbox %s: %s" % (self.path, e)) from None

    @staticmethod
    def _entry(row):
        values = list(row)
        values[10] = json.loads(values[10])  # phones
        return Entry(*values)

    _COLUMNS = ("id, config, target, topic, key, status, state, version, body, title, phones, taken, since, "
                "updated, attempts, due, last_error, keep, delivered_state, delivered_at, claimed_by, "
                "claimed_until, forget_at")

    def _select(self, where, args=()):
        return [self._entry(r) for r in self.db.execute(
            "SELECT %s FROM entry WHERE %s" % (self._COLUMNS, where), args)]

    # -- putting states

    def put(self, items):
        """Stores states, each in one step with the others: gives for each what became of
        it (NEW, REPLACED, WAITING: that state waits already, ALREADY: the phones have it),
        the entry's id and the version of its state."""
        return self._call(self._put, items)

    def _put(self, items):
        now = self.clock()
        out = []
        with self._write() as db:
            for it in items:
                config = os.path.abspath(it.config) if it.config else ""
                rows = self._select("config = ? AND target = ? AND topic = ? AND key = ?",
                                    (config, it.target, it.topic, it.key))
                if not rows:
                    cur = db.execute(
                        "INSERT INTO entry (config, target, topic, key, status, state, version, body, title, phones,"
                        " taken, since, updated, attempts, due, last_error, keep, delivered_state, delivered_at,"
                        " claimed_by, claimed_until, forget_at)"
                        " VALUES (?, ?, ?, ?, 'pending', ?, 1, ?, ?, ?, 0, ?, ?, 0, ?, '', ?, '', 0, '', 0, 0)",
                        (config, it.target, it.topic, it.key, it.state, it.body, it.title,
                         json.dumps([it.target]), now, now, now, it.keep))
                    out.append((NEW, cur.lastrowid, 1))
                    continue
                e = rows[0]
                remembered = e.delivered_state == it.state and now - e.delivered_at < it.keep
                if e.status == PENDING and e.state == it.state:
                    # The same state again: the latest words, the same delivery.
                    db.execute("UPDATE entry SET body = ?, title = ?, updated = ?, keep = ? WHERE id = ?",
                               (it.body, it.title, now, it.keep, e.id))
                    out.append((WAITING, e.id, e.version))
                elif e.status == PENDING and remembered and not e.taken and e.phones == [e.target] \
                        and not (e.claimed_by and e.claimed_until > now):
                    # Back to what the phones show, before any of them took (or is being
                    # given) the state between.
                    db.execute("UPDATE entry SET status = 'delivered', state = ?, version = version + 1, body = ?,"
                               " title = ?, phones = '[]', updated = ?, last_error = '', forget_at = ? WHERE id = ?",
                               (it.state, it.body, it.title, now, e.delivered_at + max(it.keep, DAY), e.id))
                    out.append((ALREADY, e.id, e.version + 1))
                elif e.status != PENDING and remembered:
                    out.append((ALREADY, e.id, e.version))
                else:
                    db.execute("UPDATE entry SET status = 'pending', state = ?, version = version + 1, body = ?,"
                               " title = ?, phones = ?, taken = 0, since = ?, updated = ?, attempts = 0, due = ?,"
                               " last_error = '', keep = ?, forget_at = 0 WHERE id = ?",
                               (it.state, it.body, it.title, json.dumps([e.target]), now, now, now, it.keep, e.id))
                    out.append((REPLACED if e.status == PENDING else NEW, e.id, e.version + 1))
        return out

    # -- delivering

    def claim(self, owner, policy, most=1):
        """Up to `most` entries that are due and that no live process delivers, claimed
        for `owner`; first gives up on those past policy.max_age (returned as well, with
        the status GIVEN_UP: they are not to be delivered)."""
        return self._call(self._claim, owner, policy, most, None)

    def claim_entry(self, entry_id, owner, policy, any_time=False):
        """That entry, claimed for owner, when it waits, is due (or any_time) and nobody
        delivers it; given up (status GIVEN_UP, not claimed) when past policy.max_age; else
        None."""
        got = self._call(self._claim, owner, policy, 1, entry_id, any_time)
        return got[0] if got else None

    def _claim(self, owner, policy, most, entry_id, any_time=False):
        now = self.clock()
        with self._write(durable=False) as db:
            for (holder,) in db.execute("SELECT DISTINCT claimed_by FROM entry WHERE claimed_by != ''").fetchall():
                if holder != owner and not alive(holder):
                    db.execute("UPDATE entry SET claimed_by = '', claimed_until = 0 WHERE claimed_by = ?", (holder,))
            free = "(claimed_by = '' OR claimed_until < ?)"
            only = " AND id = ?" if entry_id is not None else ""
            args = (now,) + ((entry_id,) if entry_id is not None else ())
            old = self._select("status = 'pending' AND since <= ? AND %s%s" % (free, only),
                               (now - policy.max_age,) + args)
            for e in old:
                db.execute("UPDATE entry SET status = 'given_up', claimed_by = '', claimed_until = 0,"
                           " forget_at = ? WHERE id = ?", (now + 7 * DAY, e.id))
                e.status = GIVEN_UP
            due = self._select("status = 'pending' AND due <= ? AND %s%s ORDER BY due, id LIMIT ?" % (free, only),
                               (float("inf") if any_time else now,) + args + (most,))
            for e in due:
                db.execute("UPDATE entry SET claimed_by = ?, claimed_until = ? WHERE id = ?",
                           (owner, now + policy.lease, e.id))
                e.claimed_by, e.claimed_until = owner, now + policy.lease
        return old + due

    def finish(self, entry, owner, attempt, policy):
        """Records what became of a claimed entry's delivery and lets go of the claim.
        Gives DELIVERED, REFUSED, GIVEN_UP, PENDING (to be tried again) or REPLACED (a newer
        state came meanwhile; it waits its turn)."""
        return self._call(self._finish, entry, owner, attempt, policy)

    def _finish(self, entry, owner, attempt, policy):
        now = self.clock()
        with self._write() as db:
            rows = self._select("id = ?", (entry.id,))
            if not rows:
                return DROPPED
            e = rows[0]
            if e.claimed_by != owner:
                return REPLACED  # our claim ran out and another process has the entry now
            problems = "; ".join(attempt.problems)
            taken = e.taken + attempt.taken if e.version == entry.version else attempt.taken
            if attempt.taken:
                # The relay is there again: what waits for it need not wait its turn.
                db.execute("UPDATE entry SET due = ? WHERE status = 'pending' AND due > ? AND attempts > 0"
                           " AND config = ? AND id != ?", (now, now, e.config, e.id))
            if e.version != entry.version or e.status != PENDING:
                if attempt.taken and not attempt.remaining:
                    db.execute("UPDATE entry SET delivered_state = ?, delivered_at = ? WHERE id = ?",
                               (entry.state, now, e.id))
                    if e.status == PENDING and e.state == entry.state and not e.taken:
                        db.execute("UPDATE entry SET status = 'delivered', phones = '[]', forget_at = ? WHERE id = ?",
                                   (now + max(e.keep, DAY), e.id))
                        status = DELIVERED
                    else:
                        status = REPLACED if e.status == PENDING else e.status
                else:
                    status = REPLACED if e.status == PENDING else e.status
                db.execute("UPDATE entry SET claimed_by = '', claimed_until = 0 WHERE id = ?", (e.id,))
                return status
            attempts = e.attempts + 1
            if not attempt.remaining:
                status = DELIVERED if taken else REFUSED
                db.execute("UPDATE entry SET status = ?, phones = '[]', taken = ?, attempts = ?, last_error = ?,"
                           " delivered_state = CASE WHEN ? THEN state ELSE delivered_state END,"
                           " delivered_at = CASE WHEN ? THEN ? ELSE delivered_at END,"
                           " forget_at = ?, claimed_by = '', claimed_until = 0 WHERE id = ?",
                           (status, taken, attempts, problems if attempt.refused else "", bool(taken), bool(taken),
                            now, now + (max(e.keep, DAY) if taken else 7 * DAY), e.id))
                return status
            if now >= e.since + policy.max_age:
                db.execute("UPDATE entry SET status = 'given_up', phones = ?, taken = ?, attempts = ?, last_error = ?,"
                           " forget_at = ?, claimed_by = '', claimed_until = 0 WHERE id = ?",
                           (json.dumps(attempt.remaining), taken, attempts, problems, now + 7 * DAY, e.id))
                return GIVEN_UP
            db.execute("UPDATE entry SET phones = ?, taken = ?, attempts = ?, last_error = ?, due = ?,"
                       " claimed_by = '', claimed_until = 0 WHERE id = ?",
                       (json.dumps(attempt.remaining), taken, attempts, problems,
                        policy.next_due(now, attempts, e.since), e.id))
            return PENDING

    def release(self, owner):
        """Lets go of every claim of owner (a process that stops with deliveries unfinished)."""
        return self._call(self._release, owner)

    def _release(self, owner):
        with self._write(durable=False) as db:
            return db.execute("UPDATE entry SET claimed_by = '', claimed_until = 0 WHERE claimed_by = ?",
                              (owner,)).rowcount

    # -- what operators see and do

    def entries(self, statuses=(PENDING, GIVEN_UP, REFUSED), ids=None):
        return self._call(self._entries, statuses, ids)

    def _entries(self, statuses, ids):
        where = "status IN (%s)" % ",".join("?" * len(statuses))
        args = tuple(statuses)
        if ids is not None:
            where += " AND id IN (%s)" % ",".join("?" * len(ids))
            args += tuple(ids)
        return self._select(where + " ORDER BY id", args)

    def retry(self, ids=None):
        """Makes entries due now: those waiting, and those given up or refused (as new).
        Gives how many."""
        return self._call(self._retry, ids)

    def _retry(self, ids):
        now = self.clock()
        only, args = self._only(ids)
        with self._write() as db:
            n = db.execute("UPDATE entry SET due = ? WHERE status = 'pending'" + only, (now,) + args).rowcount
            n += db.execute("UPDATE entry SET status = 'pending', phones = json_array(target), taken = 0, since = ?,"
                            " attempts = 0, due = ?, forget_at = 0 WHERE status IN ('given_up', 'refused', 'dropped')"
                            + only, (now, now) + args).rowcount
        return n

    def resume(self):
        """Makes every waiting entry due now (a service that starts tries everything once,
        whatever pause its last run had set). Gives how many."""
        def resume():
            now = self.clock()
            with self._write(durable=False) as db:
                return db.execute("UPDATE entry SET due = ? WHERE status = 'pending' AND due > ?", (now, now)).rowcount
        return self._call(resume)

    def drop(self, ids=None):
        """Entries that wait are delivered no more. Gives how many."""
        return self._call(self._drop, ids)

    def _drop(self, ids):
        now = self.clock()
        only, args = self._only(ids)
        with self._write() as db:
            return db.execute("UPDATE entry SET status = 'dropped', forget_at = ? WHERE status = 'pending'" + only,
                              (now + 7 * DAY,) + args).rowcount

    @staticmethod
    def _only(ids):
        if ids is None:
            return "", ()
        return " AND id IN (%s)" % ",".join("?" * len(ids)), tuple(ids)

    # -- what the service watches

    def stats(self):
        """(entries waiting, seconds since the oldest waiting state was put; 0 when none)."""
        return self._call(self._stats)

    def _stats(self):
        count, oldest = self.db.execute("SELECT count(*), min(since) FROM entry WHERE status = 'pending'").fetchone()
        return count, (max(0.0, self.clock() - oldest) if oldest is not None else 0.0)

    def next_due(self, owner=""):
        """When the next waiting entry that `owner` does not deliver falls due (None: none
        waits). Another process may be delivering it: claim() tells."""
        return self._call(lambda: self.db.execute(
            "SELECT min(due) FROM entry WHERE status = 'pending' AND (claimed_by = '' OR claimed_by != ?)",
            (owner,)).fetchone()[0])

    def changed(self):
        """A number that changes when another connection has written."""
        return self._call(lambda: self.db.execute("PRAGMA data_version").fetchone()[0])

    def probe(self):
        """Writes, to show that the outbox can be written; OutboxError when it cannot."""
        def write():
            with self._write() as db:
                db.execute("INSERT OR REPLACE INTO meta (name, value) VALUES ('probe', ?)", (repr(self.clock()),))
        self._call(write)

    def prune(self):
        """Forgets entries that are done and no longer remembered. Gives how many."""
        def prune():
            with self._write(durable=False) as db:
                return db.execute("DELETE FROM entry WHERE status != 'pending' AND forget_at <= ?"
                                  " AND claimed_by = ''", (self.clock(),)).rowcount
        return self._call(prune)
