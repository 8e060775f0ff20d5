# SPDX-License-Identifier: Apache-2.0
"""Runs at the same time never lose or corrupt the configuration."""

import json
import os
import random
import signal
import subprocess
import threading
import time

import pytest

from program import BIN, BUILD, ROOT, WINDOWS, assert_owner_only, config_bytes, environment, make_link, run, shown


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "conf" / "config.json"


def start(relay, cfg, *args):
    env = environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file)
    return subprocess.Popen([str(BIN), *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_parallel_enrolments_and_sends(relay, cfg):
    phone = relay.new_phone()
    senders = []
    for i in range(20):
        l = relay.add_link(phone=phone, name=f"s{i}", read_ago=5)
        senders.append(make_link(f"s{i}", relay=relay.base_url, id=l.id, write=l.write, pub=l.pub, lid=l.lid))
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes(senders))
    # Deliveries take a while, so enrolments land while sends wait on the relay.
    relay.script("deliver", times=None, delay=0.2)

    reads, failures, stop = [0], [], threading.Event()

    def reader():
        while not stop.is_set():
            try:
                json.loads(cfg.read_bytes())
                reads[0] += 1
            except Exception as e:  # a partial or missing file
                failures.append(repr(e))

    watcher = threading.Thread(target=reader)
    watcher.start()
    try:
        codes = [phone.new_code() for _ in range(20)]
        procs = [start(relay, cfg, "enroll", c, "--name", f"e{i}", "--relay", relay.base_url)
                 for i, c in enumerate(codes)]
        procs += [start(relay, cfg, "send", "--to", f"s{i}", "t") for i in range(20)]
        results = [(p.wait(timeout=60), p.stderr.read()) for p in procs]
    finally:
        stop.set()
        watcher.join()

    # An enrolment that waited over a second for the lock says so, and a send that could not
    # have it within its five seconds says that its delivery was not recorded: a slow
    # machine's due (forty runs at once under Wine on two busy cores), never a lost link.
    not_recorded = (f"warning: the delivery was not recorded: could not lock {shown(cfg.parent)} "
                    "within 5s \u2014 another nimbrel-link is still using the configuration\n").encode()
    assert [code for code, _ in results] == [0] * 40
    assert all(err in (b"", WAITING) for _, err in results[:20]), results[:20]
    assert all(err in (b"", not_recorded) for _, err in results[20:]), results[20:]
    assert failures == [] and reads[0] > 0
    links = json.loads(cfg.read_bytes())["links"]
    assert sorted(l["name"] for l in links) == sorted([f"s{i}" for i in range(20)] + [f"e{i}" for i in range(20)])
    said = {f"s{i}": err for i, (_, err) in enumerate(results[20:])}
    for l in links:
        if l["name"].startswith("s") and said[l["name"]] == b"":
            assert l["last_sent"] > 0 and l["phone_last_read"] > 0, l
    assert_owner_only(cfg)
    assert not cfg.with_name("config.json.new").exists()


def test_a_link_forgotten_during_a_send_stays_forgotten(relay, cfg):
    links = []
    for name in ("keep", "drop"):
        l = relay.add_link(name=name, read_ago=0)
        links.append(make_link(name, relay=relay.base_url, id=l.id, write=l.write, pub=l.pub, lid=l.lid))
    links.append(dict(links[0], name="twin"))  # another name for the same inbox
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes(links))
    relay.script("deliver", times=None, delay=0.5)
    sender = start(relay, cfg, "send", "t")
    assert relay.wait_for(lambda r: len(r.requests) >= 1, timeout=30)
    assert run("forget", "drop", env=environment(NIMBREL_LINK_CONFIG=cfg)).returncode == 0
    assert sender.wait(timeout=30) == 0
    saved = json.loads(cfg.read_bytes())["links"]
    assert [l["name"] for l in saved] == ["keep", "twin"]
    assert all(l.get("last_sent", 0) > 0 for l in saved)


class HeldLock:
    """The configuration's lock, held as another run would hold it, by lock-holder: a
    program of the build under test, so that it takes the very lock the program takes."""

    def __init__(self, cfg, **env):
        self.holder = subprocess.Popen([str(BUILD / "lock-holder"), shown(cfg)], env=environment(**env),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.holder.stdout.readline() == b"locked\n"

    def release(self):
        if self.holder.returncode is None:
            self.holder.stdin.close()
            assert self.holder.wait(timeout=30) == 0


def two_links(relay, cfg):
    links = []
    for name in ("a", "b"):
        l = relay.add_link(name=name, read_ago=0)
        links.append(make_link(name, relay=relay.base_url, id=l.id, write=l.write, pub=l.pub))
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes(links))


@pytest.fixture
def held(relay, cfg):
    """Two links of the relay in the file, the lock held; released at teardown."""
    two_links(relay, cfg)
    lock = HeldLock(cfg)
    yield lock
    lock.release()


WAITING = b"waiting for another nimbrel-link to finish with the configuration (at most 30s)\n"


@pytest.mark.parametrize("args, stdout, names", [
    (["forget", "a"], b'Forgotten "a" here. Revoke it on the phone as well (Alerts -> that server -> Revoke):\n'
                      b"until you do, this machine's credential still exists.\n", ["b"]),
    (["enroll", "{code}", "--name", "c", "--relay", "{relay}"],
     b'Linked as "c". 3 phone(s) reachable from this machine.\nTry it:  nimbrel-link test\n', ["a", "b", "c"]),
])
def test_an_operator_run_waits_for_the_lock_and_says_so(relay, cfg, held, args, stdout, names):
    args = [a.format(code=relay.new_phone().new_code(), relay=relay.base_url) for a in args]
    p = start(relay, cfg, *args)
    assert p.stderr.readline() == WAITING  # said once, after a short while
    r = run("status", env=environment(NIMBREL_LINK_CONFIG=cfg))  # readers never wait
    assert r.returncode == 0
    held.release()
    assert p.wait(timeout=30) == 0
    assert (p.stdout.read(), p.stderr.read()) == (stdout, b"")
    assert [l["name"] for l in json.loads(cfg.read_bytes())["links"]] == names


def test_a_killed_holder_lets_the_next_run_in(relay, cfg, held):
    held.holder.kill()
    held.holder.wait(timeout=30)
    r = run("forget", "a", env=environment(NIMBREL_LINK_CONFIG=cfg), timeout=60)
    assert r.returncode == 0, r.stderr
    assert [l["name"] for l in json.loads(cfg.read_bytes())["links"]] == ["b"]
    # Whatever the dead holder left, nothing stays beside the file once the run is over.
    assert sorted(p.name for p in cfg.parent.iterdir()) == ["config.json"]


@pytest.fixture(scope="module")
def other_prefix():
    """A second Wine prefix: a wineserver of its own, so named objects of its own, as another
    Windows session has (a scheduled task in session 0, a second remote desktop); the same
    files, since both see this machine's root as drive Z:."""
    prefix = BUILD.parent / "wine-home-other" / "prefix"
    env = environment(NIMBREL_WINEPREFIX=prefix)
    subprocess.run([str(ROOT / "tools" / "wine-run"), "--init"], env=env, check=True, timeout=900)
    yield prefix
    subprocess.run([str(ROOT / "tools" / "wine-run"), "--stop"], env=env, timeout=120)


@pytest.mark.skipif(not WINDOWS, reason="Windows only: named objects apart, files shared")
def test_the_lock_reaches_a_run_whose_named_objects_are_apart(relay, cfg, other_prefix):
    two_links(relay, cfg)
    lock = HeldLock(cfg, NIMBREL_WINEPREFIX=other_prefix)
    try:
        p = start(relay, cfg, "forget", "a")
        assert p.stderr.readline() == WAITING
    finally:
        lock.release()
    assert p.wait(timeout=60) == 0
    assert [l["name"] for l in json.loads(cfg.read_bytes())["links"]] == ["b"]


def test_a_delivery_is_a_success_even_when_it_cannot_be_recorded(relay, cfg, held):
    # Another run keeps the file past send's patience: the alert went out all the same, so
    # the exit status and the JSON result say so, and a retry would only send it twice.
    before = cfg.read_bytes()
    text = start(relay, cfg, "send", "--to", "a", "disk full")
    as_json = start(relay, cfg, "send", "--to", "a", "--json", "disk full")
    assert text.wait(timeout=30) == 0 and as_json.wait(timeout=30) == 0
    assert text.stdout.read() == b"sent to 1 phone(s)\n"
    assert text.stderr.read() == (
        f"warning: the delivery was not recorded: could not lock {shown(cfg.parent)} within 5s \u2014 "
        "another nimbrel-link is still using the configuration\n").encode()
    result = json.loads(as_json.stdout.read())
    assert (result["ok"], result["sent"], result["problems"]) == (True, 1, [])
    assert as_json.stderr.read() == b""
    assert len(relay.opened) == 2
    # When no phone took it, the warning does not speak of a delivery.
    relay.script("deliver", status=500)
    failed = start(relay, cfg, "send", "--to", "b", "disk full")
    assert failed.wait(timeout=30) == 1
    assert failed.stderr.read() == (
        f"b: the relay said 500\nwarning: the attempt was not recorded: could not lock "
        f"{shown(cfg.parent)} within 5s \u2014 another nimbrel-link is still using the configuration\n").encode()
    assert cfg.read_bytes() == before


def test_killed_in_the_middle_of_saves(tmp_path):
    cfg = tmp_path / "conf" / "config.json"
    cfg.parent.mkdir()
    # A file big enough that a torn write would show, written in another layout than the
    # program's, so that every run saves it anew (an unchanged file is not rewritten).
    links = [make_link(f"phone-{i}", last_error="x" * 200) for i in range(300)]
    original = json.dumps({"links": links}, indent=1).encode()
    saved = config_bytes(links)
    env = environment(NIMBREL_LINK_CONFIG=cfg)

    def fresh():
        cfg.write_bytes(original)
        cfg.chmod(0o600)

    # Kill times spread over one whole run, however fast this build starts.
    fresh()
    started = time.monotonic()
    assert subprocess.run([str(BIN), "send", "--to", "nobody", "t"], env=env, capture_output=True).returncode == 1
    whole_run = time.monotonic() - started
    assert cfg.read_bytes() == saved
    rng = random.Random(7)
    seen = {original: 0, saved: 0}
    for _ in range(150):
        fresh()
        p = subprocess.Popen([str(BIN), "send", "--to", "nobody", "t"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, whole_run * 1.3))
        p.send_signal(signal.SIGKILL)
        p.wait()
        now = cfg.read_bytes()
        assert now in seen  # the old file or the new one, whole, never a part
        seen[now] += 1
        assert_owner_only(cfg)
    # How many runs got as far as their rename depends on the machine's speed: it is shown,
    # not judged.
    print(f"{seen[saved]} of 150 runs were killed after their rename")
