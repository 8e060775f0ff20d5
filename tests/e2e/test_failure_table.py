# SPDX-License-Identifier: Apache-2.0
"""Every way the stand-in relay can fail, at each place among the links, over http and https,
directly and through a proxy: one table. Whatever fails, each phone on another relay gets the
alert exactly once, the failing phone at most once, and `send --json`, the bookkeeping and the
exit status name exactly the phones that did not get it.

The cells are independent (relays, proxy and configuration file of their own) and run side by
side, so that the stalls, each as long as the program's time limit, overlap."""

import collections
import concurrent.futures
import json
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Optional

import standin_relay
from program import BIN, WINDOWS, config_bytes, environment, make_link

TAKEN_UNREAD = "taken, but that phone has never collected anything \u2014 open Nimbrel on it once"


@dataclass(frozen=True)
class Mode:
    """What a fault is, as the table needs it."""
    lasting: bool = False  # the relay answers nothing after it: its later phones fail too
    acts: bool = False  # the relay took the alert before it failed
    taken: bool = False  # the relay's complete "200" headers came first: delivered, no receipt
    # The relay read none of the body: a client whose kept-alive connection ends before any of
    # the body has left may send the request again on a new one, which cannot put the alert
    # on the phone twice.
    unread: bool = False
    https_only: bool = False
    says: Optional[str] = None  # the problem's text, where the fault alone decides it


MODES = {
    "refuse": Mode(lasting=True),
    "tls-alert": Mode(lasting=True, https_only=True),
    "close-before-body": Mode(unread=True),
    "reset-before-body": Mode(unread=True),
    "close-after-body": Mode(acts=True),
    "reset-after-body": Mode(acts=True),
    "close-after-status": Mode(acts=True),
    "reset-after-status": Mode(acts=True),
    "close-in-headers": Mode(acts=True),
    "reset-in-headers": Mode(acts=True),
    "close-in-body": Mode(acts=True, taken=True),
    "reset-in-body": Mode(acts=True, taken=True),
    "stall": Mode(acts=True),
    "unavailable": Mode(says="the relay said 503 unavailable"),
}

# The links in stored order by relay (F fails, O and P do not), and the link that meets the
# fault: the run's first post with the failing relay's next phone right after it; a post on a
# kept-alive connection followed by another relay's (a failed transfer must not spoil the
# next); a new connection between other relays' posts with the failing relay's phone again
# later; the same between two posts to one relay, whose connection must serve them both; the
# run's last post, on the connection the failing relay kept open.
PLACES = [("FFO", 0), ("FFO", 1), ("OFPF", 1), ("OFOF", 1), ("OFPF", 3)]

# Under Wine a run of the program costs several times what a whole cell costs here, so the
# Windows build meets every fault at every place over https alone, directly and through the
# proxy (which that build may sign in to); plain http leaves out only TLS.
CELLS = [(mode, layout, at, scheme, route)
         for mode in MODES for layout, at in PLACES
         for scheme in ("http", "https") for route in ("direct", "proxy")
         if scheme == "https" or not (MODES[mode].https_only or WINDOWS)]

OK, TAKEN, FAILED = "ok", "taken", "failed"


def allowed(mode, layout, at):
    """Per link in stored order, the outcomes that tell the truth: (what the program says of
    the phone, how often the phone opened the alert)."""
    m = MODES[mode]
    out = []
    for i, letter in enumerate(layout):
        if letter != "F" or i < at:
            out.append({(OK, 1)})
        elif i == at and m.taken:
            out.append({(TAKEN, 1)})
        elif i == at:
            out.append({(FAILED, 1 if m.acts else 0)} | ({(OK, 1)} if m.unread else set()))
        else:
            out.append({(FAILED, 0)} if m.lasting else {(OK, 1)})
    return out


def host(letter):
    return "relay-%s.nimbrel.test" % letter.lower()


def run_cell(cell, tmp):
    """Runs one cell; gives what it got wrong (nothing when it holds)."""
    mode, layout, at, scheme, route = cell
    relays, proxy, release = {}, None, threading.Event()
    # An authority of the cell's own: one shared by the cells' threads once failed to issue a
    # certificate ("Already borrowed", from inside the certificate library).
    ca = standin_relay.CA()
    ca_file = ca.write(str(tmp / "ca.pem"))
    try:
        for letter in sorted(set(layout)):
            relays[letter] = standin_relay.Relay(https=scheme == "https", ca=ca,
                                                 extra_names=[host(letter)]).start()
        env = dict(NIMBREL_LINK_CONFIG=tmp / "config.json", SSL_CERT_FILE=ca_file)
        if route == "proxy":
            # The made-up names resolve only in the proxy: loopback itself is never proxied.
            proxy = standin_relay.Proxy({host(l): r.port for l, r in relays.items()}).start()
            env.update(HTTPS_PROXY=proxy.url, HTTP_PROXY=proxy.url)
        links, ids = [], []
        for i, letter in enumerate(layout):
            r = relays[letter]
            l = r.add_link(name="p%d" % i, read_ago=0)
            url = r.base_url if route == "direct" else r.url_for(host(letter))
            links.append(make_link("p%d" % i, relay=url, id=l.id, write=l.write, pub=l.pub, lid=l.lid))
            ids.append(l.id)
        (tmp / "config.json").write_bytes(config_bytes(links))
        failing = relays["F"]
        if MODES[mode].lasting and layout.index("F") == at:
            failing.go_away(mode)  # gone before the run: its first connection meets it
        else:
            failing.script("/i/" + ids[at], fault=mode, hold=release)

        title = "cell " + "/".join(map(str, cell))
        sent = subprocess.run([str(BIN), "send", "--json", title], stdin=subprocess.DEVNULL,
                              capture_output=True, env=environment(**env), timeout=120)
        status = subprocess.run([str(BIN), "status", "--json"], stdin=subprocess.DEVNULL,
                                capture_output=True, env=environment(**env), timeout=60)
        return judge(cell, ids, relays, sent, status)
    finally:
        release.set()
        for r in relays.values():
            r.stop()
        if proxy is not None:
            proxy.stop()


def judge(cell, ids, relays, sent, status):
    mode, layout, at, scheme, route = cell
    names = ["p%d" % i for i in range(len(layout))]
    wrong = []
    if sent.returncode != 0 or sent.stderr:
        wrong.append("exit status %d, stdout %r, stderr %r" % (sent.returncode, sent.stdout, sent.stderr))
    try:
        result = json.loads(sent.stdout)
        stored = json.loads(status.stdout)["links"]
    except ValueError:
        return wrong + ["no JSON: %r / %r" % (sent.stdout, status.stdout)]

    # What the program says of each phone: `problems` names each phone at most once, in
    # stored order; a phone it names is one that failed, unless it was taken without a receipt.
    problems = [p.partition(": ")[::2] for p in result["problems"]]
    said = dict(problems)
    if [n for n, _ in problems] != [n for n in names if n in said]:
        wrong.append("problems out of order or repeated: %s" % result["problems"])
    kinds = [OK if n not in said else TAKEN if said[n] == TAKEN_UNREAD else FAILED for n in names]
    says = MODES[mode].says
    wrong += ["%s: %r, expected %r" % (n, said[n], says)
              for n, kind in zip(names, kinds) if says and kind == FAILED and said[n] != says]

    # The file and the counts say the same: a delivery's time, or the problem, never both.
    if len(stored) != len(names):
        wrong.append("%d links stored" % len(stored))
    for n, kind, link in zip(names, kinds, stored):
        if kind == FAILED:
            good = "last_sent" not in link and link.get("last_error") == said[n]
        else:
            good = link.get("last_sent", 0) > 0 and "last_error" not in link
        if link["name"] != n or not good:
            wrong.append("stored %s, but the result says %s" % (
                {k: v for k, v in link.items() if k in ("name", "last_sent", "last_error")}, kind))
    delivered = sum(kind != FAILED for kind in kinds)
    if (result["ok"], result["sent"]) != (True, delivered):
        wrong.append("ok %r, sent %r, for %d delivered" % (result["ok"], result["sent"], delivered))

    # And it is the truth: what each phone opened, and only this alert.
    opened = collections.Counter(o.link_id for r in relays.values() for o in r.opened)
    titles = {o.alert["title"] for r in relays.values() for o in r.opened}
    got = [(kind, opened[i]) for kind, i in zip(kinds, ids)]
    for n, outcome, fine in zip(names, got, allowed(mode, layout, at)):
        if outcome not in fine:
            wrong.append("%s: said %s%s, opened %d times; expected one of %s" % (
                n, outcome[0], " (%r)" % said[n] if n in said else "", outcome[1], sorted(fine)))
    if titles != {"cell " + "/".join(map(str, cell))}:
        wrong.append("phones opened %s" % titles)

    # One connection to each relay serves all its posts, whatever failed on another; only the
    # proxy's forwarding of http makes one for each request.
    if scheme == "https" or route == "direct":
        more = {l: r.connections for l, r in relays.items() if l != "F" and r.connections != 1}
        if more:
            wrong.append("connections to the relays that did not fail: %s" % more)
    return wrong


def test_every_failure_names_exactly_the_phones_it_failed(tmp_path):
    # The stalls all at once, since they only wait; the other cells a few at a time beside
    # them, which keeps two cores busy without crowding them. Under Wine one run of the
    # program alone keeps a core busy for a while: two at a time there, so that no run waits
    # for a core anywhere near the program's time limit.
    stalls = [c for c in CELLS if c[0] == "stall"]
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(stalls)) as waiting, \
            concurrent.futures.ThreadPoolExecutor(2 if WINDOWS else 4) as working:
        futures = {}
        for n, cell in enumerate(stalls + [c for c in CELLS if c not in stalls]):
            tmp = tmp_path / ("cell%03d" % n)
            tmp.mkdir()
            futures[cell] = (waiting if cell in stalls else working).submit(run_cell, cell, tmp)
        wrong = []
        for cell, future in futures.items():
            try:
                complaints = future.result()
            except Exception as e:  # a hang guard that struck, a relay that did not start
                complaints = ["%s: %s" % (type(e).__name__, e)]
            wrong += ["%s: %s" % ("/".join(map(str, cell)), c) for c in complaints]
    print("%d cells in %.1f s" % (len(CELLS), time.monotonic() - started))
    assert not wrong, "%d of %d cells failed:\n%s" % (
        len({w.split(": ", 1)[0] for w in wrong}), len(CELLS), "\n".join(wrong))
