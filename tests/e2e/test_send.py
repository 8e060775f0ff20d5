# SPDX-License-Identifier: Apache-2.0
"""send and test: what the phone opens is what the flags and stdin asked for."""

import json
import os
import socket
import subprocess
import time

import pytest

from program import BIN, config_bytes, environment, make_link, posix_only, run, shown

HOST = socket.gethostname() or "a server"
NEVER = "taken, but that phone has never collected anything \u2014 open Nimbrel on it once"


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "conf" / "config.json"


def store(cfg, relay, *specs):
    """Links for (name, read_ago) pairs made on the relay, written to the configuration."""
    links = []
    for name, read_ago in specs:
        l = relay.add_link(name=name, read_ago=read_ago)
        links.append(make_link(name, relay=relay.base_url, id=l.id, write=l.write, pub=l.pub, lid=l.lid))
    cfg.parent.mkdir(exist_ok=True)
    cfg.write_bytes(config_bytes(links))
    return links


def send(relay, cfg, *args, stdin=None):
    return run(*args, env=environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file), stdin=stdin)


def alert_json(**members):
    order = ["sev", "service", "title", "detail", "source", "topic", "link", "key", "at"]
    return json.dumps({k: members[k] for k in order if k in members}, separators=(",", ":"),
                      ensure_ascii=False).encode()


def opened_as(relay, expected):
    """The last opened alert has exactly the expected JSON text, with its own time."""
    raw = relay.opened[-1].raw
    at = json.loads(raw)["at"]
    assert abs(at - time.time() * 1000) < 60_000
    assert raw == alert_json(**expected, at=at)


PRESET = dict(sev="sev3", service="nimbrel", title="This is what an alert looks like",
              detail=f"Sent by Nimbrel Link on {HOST}.", source=HOST,
              key="nimbrel|This is what an alert looks like")

CASES = [
    (["send", "disk full"], None, dict(sev="sev2", title="disk full", source=HOST, key="|disk full")),
    (["send", "--sev1", "--service", "db", "t", "d", "extra"], None,
     dict(sev="sev1", service="db", title="t", detail="d", source=HOST, key="db|t")),
    (["send", "--sev3", "--sev1", "t"], None, dict(sev="sev3", title="t", source=HOST, key="|t")),
    (["send", "--sev1", "--sev3", "--sev2", "t"], None, dict(sev="sev3", title="t", source=HOST, key="|t")),
    (["send", "--sev", "sev1", "--sev3", "t"], None, dict(sev="sev1", title="t", source=HOST, key="|t")),
    (["send", "--sev", "SEV1", "t"], None, dict(sev="sev2", title="t", source=HOST, key="|t")),
    (["send", "--sev", "1", "--sev3", "t"], None, dict(sev="sev3", title="t", source=HOST, key="|t")),
    (["send", "--topic", "--link", "u", "t"], None, dict(sev="sev2", title="t", source=HOST, link="u", key="|t")),
    (["send", "--source", "me", "--key", "k", "--topic", "ops", "1"], None,
     dict(sev="sev2", title="1", source="me", topic="ops", key="k")),
    (["send", "--stdin"], b'{"Severity":"sev3","Message":"m"}', dict(sev="sev3", title="m", source=HOST, key="|m")),
    (["send", "--stdin"], b'{"title":"x","sev":"1","SEVERITY":"sev1","dedupe_key":"no"}',
     dict(sev="sev1", title="x", source=HOST, key="|x")),
    (["send", "--stdin", "pos"], b'{"title":"from stdin","detail":"d"}',
     dict(sev="sev2", title="pos", detail="d", source=HOST, key="|pos")),
    (["send", "--stdin"],
     b'{"Title":"t","Detail":"1","Topic":"1","Service":"1","Key":"1","DedupeKey":"dk","Link":"1","Source":"1"}',
     dict(sev="sev2", title="t", detail="1", source=HOST, key="dk")),
    (["send", "--stdin", "--service", "", "--sev2", "t"], b' null ', dict(sev="sev2", title="t", source=HOST, key="|t")),
    (["send", "--stdin", "--service", "", "--source", "flag"],
     '{"service":"s","title":"<b>\u2028 caf\u00e9","source":"in","link":"https://x/?a=1&b=2","sev":"sev1"}'.encode(),
     dict(sev="sev1", service="s", title="\\u003cb\\u003e\\u2028 caf\u00e9", source="flag",
          link="https://x/?a=1\\u0026b=2", key="s|\\u003cb\\u003e\\u2028 caf\u00e9")),
    (["test"], None, PRESET),
    (["test", "--sev1"], None, PRESET),
    (["test", "--sev", "sev1"], None, {**PRESET, "sev": "sev1"}),
    (["test", "--service", "db", "other title"], None, {**PRESET, "service": "db", "key": "db|" + PRESET["title"]}),
]


@pytest.mark.parametrize("args, stdin, expected", CASES)
def test_the_phone_opens_what_was_asked_for(relay, cfg, args, stdin, expected):
    store(cfg, relay, ("phone", 0))
    r = send(relay, cfg, *args, stdin=stdin)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", b"")
    raw = relay.opened[-1].raw
    at = json.loads(raw)["at"]
    assert abs(at - time.time() * 1000) < 60_000
    # Escapes stand in the expectations where the plaintext must carry them.
    want = alert_json(**expected, at=at).replace(b"\\\\u", b"\\u")
    assert raw == want


def test_delivery_request_and_bookkeeping(relay, cfg):
    (stored,) = store(cfg, relay, ("phone", 30))
    before = int(time.time())
    r = send(relay, cfg, "send", "t")
    assert r.returncode == 0
    (req,) = relay.requests
    assert req.path == f"/relay/i/{stored['id']}"
    assert req.header("Authorization") == f"Bearer {stored['write']}"
    assert req.header("Content-Type") == "application/octet-stream"
    (l,) = json.loads(cfg.read_bytes())["links"]
    assert before <= l["last_sent"] <= time.time()
    assert before - 30 <= l["phone_last_read"] <= time.time() - 29
    assert "last_error" not in l


@pytest.mark.parametrize("read_ago, problem, last_read_ago", [
    (-1, NEVER, None),
    (-99, NEVER, None),
    (0, None, 0),
    (604800, None, 604800),
    (604801, "taken, but that phone last collected anything 7d ago \u2014 check it is still set up", 604801),
    (86400 * 400, "taken, but that phone last collected anything 400d ago \u2014 check it is still set up", 86400 * 400),
    (None, NEVER, None),               # no read_ago member
    (b"", NEVER, None),                # an empty answer
    (b"not json", NEVER, None),
    (b'{"read_ago":"5"}', NEVER, None),
    (b'{"READ_AGO":7}', None, 7),
])
def test_what_the_receipt_says(relay, cfg, read_ago, problem, last_read_ago):
    (stored,) = store(cfg, relay, ("p", 0))
    relay.set_read_ago(stored["id"], read_ago)
    r = send(relay, cfg, "send", "t")
    assert (r.returncode, r.stdout) == (0, b"sent to 1 phone(s)\n")
    assert r.stderr == (f"warning: p: {problem}\n".encode() if problem else b"")
    (l,) = json.loads(cfg.read_bytes())["links"]
    if last_read_ago is None:
        assert "phone_last_read" not in l
    else:
        assert abs(l["phone_last_read"] - (time.time() - last_read_ago)) < 5


def test_one_phone_fails_and_one_takes_it(relay, cfg):
    links = store(cfg, relay, ("a", 0), ("b", 0), ("c", 0))
    links[1]["write"] = "revoked"
    links[2]["pub"] = "BAD"
    cfg.write_bytes(config_bytes(links))
    r = send(relay, cfg, "send", "t")
    assert (r.returncode, r.stdout) == (0, b"sent to 1 phone(s)\n")
    lines = r.stderr.decode().splitlines()
    assert lines[0] == "warning: b: this machine was revoked from that phone \u2014 enrol it again"
    assert lines[1].startswith("warning: c: the stored key is not a P-256 point: ")
    assert len(lines) == 2
    saved = json.loads(cfg.read_bytes())["links"]
    assert [l.get("last_error", "") for l in saved] == ["", lines[0][len("warning: b: "):],
                                                        lines[1][len("warning: c: "):]]
    # A later success empties the error; the failed one keeps its earlier success.
    saved[1]["write"] = relay.link(links[1]["id"]).write
    cfg.write_bytes(config_bytes(saved))
    assert send(relay, cfg, "send", "--to", "B", "t").returncode == 0
    assert "last_error" not in json.loads(cfg.read_bytes())["links"][1]


def test_nobody_takes_it(relay, cfg):
    links = store(cfg, relay, ("a", 0), ("b", 0))
    for l in links:
        l["write"] = "revoked"
    cfg.write_bytes(config_bytes(links))
    revoked = "this machine was revoked from that phone \u2014 enrol it again"
    r = send(relay, cfg, "send", "t")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == f"a: {revoked}\nb: {revoked}\n".encode()
    r = send(relay, cfg, "send", "--json", "t")
    assert (r.returncode, r.stderr) == (1, b"")
    result = json.loads(r.stdout)
    assert r.stdout == (b'{"alert":' + alert_json(sev="sev2", title="t", source=HOST, key="|t",
                                                   at=result["alert"]["at"]) +
                        f',"ok":false,"problems":["a: {revoked}","b: {revoked}"],"sent":0}}\n'.encode())


def test_json_result_on_success(relay, cfg):
    store(cfg, relay, ("a", 0), ("b", -1))
    r = send(relay, cfg, "send", "--json", "--sev1", "t & co")
    assert (r.returncode, r.stderr) == (0, b"")
    at = json.loads(r.stdout)["alert"]["at"]
    assert r.stdout == (b'{"alert":' + alert_json(sev="sev1", title="t \\u0026 co", source=HOST,
                                                   key="|t \\u0026 co", at=at).replace(b"\\\\u", b"\\u") +
                        f',"ok":true,"problems":["b: {NEVER}"],"sent":2}}\n'.encode())


def test_to_selects_by_name_without_regard_to_case(relay, cfg):
    store(cfg, relay, ("Prod", 0), ("web", 0), ("PROD", 0))
    r = send(relay, cfg, "send", "--to", "prod", "t")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 2 phone(s)\n", b"")
    assert [o.name for o in relay.opened] == ["Prod", "PROD"]


@pytest.mark.parametrize("to, json_flag", [(["--to", "nobody"], False), (["--to"], False),
                                            (["--to", "nobody"], True)])
def test_to_matching_no_phone(relay, cfg, to, json_flag):
    store(cfg, relay, ("a", 0))
    cfg.write_bytes(cfg.read_bytes().replace(b"\n", b""))  # any rewrite will show
    r = send(relay, cfg, "send", "t", *(["--json"] if json_flag else []), *to)
    assert r.returncode == 1 and r.stderr == b"" and relay.requests == []
    if json_flag:
        assert json.loads(r.stdout)["problems"] == [] and r.stdout.endswith(b',"ok":false,"problems":[],"sent":0}\n')
    else:
        assert r.stdout == b""
    assert cfg.read_bytes().endswith(b"\n}\n")  # written all the same


@pytest.mark.parametrize("stdin, message", [
    (b"[1]", "stdin is not valid JSON: expected an object, found an array"),
    (b'"text"', "stdin is not valid JSON: expected an object, found a string"),
    (b'{"title": 5}', "stdin is not valid JSON: cannot read Title: expected a string, found a number"),
    (b'{"title": "a"} {}', "stdin is not valid JSON: "),
    (b"", "--stdin was given but stdin was empty"),
    (b" \n\t\r\n", "--stdin was given but stdin was empty"),
    # A byte order mark alone, or UTF-16 white space, is empty too (what Windows tools pipe).
    (b"\xef\xbb\xbf", "--stdin was given but stdin was empty"),
    (b"\xef\xbb\xbf \r\n", "--stdin was given but stdin was empty"),
    (b"\xff\xfe", "--stdin was given but stdin was empty"),
    (b"\xff\xfe" + " \r\n\u3000".encode("utf-16-le"), "--stdin was given but stdin was empty"),
    (b"\xfe\xff" + "\t".encode("utf-16-be"), "--stdin was given but stdin was empty"),
    (b'{"title":"' + b"x" * 70000 + b'"}', "stdin is not valid JSON: "),
])
def test_stdin_refusals(relay, cfg, stdin, message):
    store(cfg, relay, ("a", 0))
    before = cfg.read_bytes()
    r = send(relay, cfg, "send", "--stdin", "--json", stdin=stdin)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.startswith(message.encode()) and r.stderr.endswith(b"\n") and r.stderr.count(b"\n") == 1
    assert relay.requests == [] and cfg.read_bytes() == before


def test_stdin_at_the_size_limit(relay, cfg):
    store(cfg, relay, ("a", 0))
    body = b'{"title":"t"}'.ljust(61440)
    r = send(relay, cfg, "send", "--stdin", stdin=body + b"bytes beyond the limit are never read")
    assert r.returncode == 0
    assert json.loads(relay.opened[-1].raw)["title"] == "t"


def test_stdin_that_never_ends(relay, cfg):
    store(cfg, relay, ("a", 0))
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b'{"title":"complete but never closed"}')
        started = time.monotonic()
        r = send(relay, cfg, "send", "--stdin", stdin=read_end)
        took = time.monotonic() - started
    finally:
        os.close(read_end)
        os.close(write_end)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == ("nothing arrived on stdin within 2s \u2014 if you meant the flags, drop --stdin\n").encode()
    assert took < 30  # it gave up rather than waiting for the writer


def test_no_phone_enrolled_reads_no_stdin(relay, cfg):
    read_end, write_end = os.pipe()
    try:
        for args in (["send", "t"], ["send", "--stdin"], ["test"]):
            r = send(relay, cfg, *args, stdin=read_end)
            assert (r.returncode, r.stdout) == (1, b"")
            assert r.stderr == "no phone enrolled yet \u2014 run: nimbrel-link enroll NB-XXXX-XXXX\n".encode()
    finally:
        os.close(read_end)
        os.close(write_end)
    assert not cfg.exists()


@pytest.mark.parametrize("args", [["send"], ["send", "--service", "db"], ["send", "--verbose", "disk"],
                                  ["send", ""]])
def test_no_title(relay, cfg, args):
    store(cfg, relay, ("a", 0))
    os.utime(cfg, (1_000_000_000, 1_000_000_000))
    r = send(relay, cfg, *args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b'what happened? nimbrel-link send --sev2 "Acks are slow"\n'
    assert cfg.stat().st_mtime == 1_000_000_000 and relay.requests == []


def test_a_damaged_configuration(relay, cfg):
    cfg.parent.mkdir()
    cfg.write_bytes(b"{")
    r = send(relay, cfg, "send", "t")
    assert r.returncode == 1 and r.stderr.startswith(f"{shown(cfg)} is not valid JSON: ".encode())
    assert cfg.read_bytes() == b"{"


def test_oversized_alert_is_refused_before_the_key(relay, cfg):
    links = store(cfg, relay, ("a", 0))
    links[0]["pub"] = "not base64 !"
    cfg.write_bytes(config_bytes(links))
    r = send(relay, cfg, "send", "t", "<" * 20000)
    assert r.returncode == 1
    assert r.stderr.startswith(b"a: too large (1200") and r.stderr.endswith(b" bytes): send a summary and a link, not the log\n")


def test_one_connection_for_many_phones(relay, cfg):
    store(cfg, relay, *[(f"p{i}", 0) for i in range(10)])
    r = send(relay, cfg, "send", "t")
    assert r.stdout == b"sent to 10 phone(s)\n"
    assert relay.connections == 1


def test_posts_in_link_order_over_one_connection_per_relay(relay_factory, relay, cfg):
    # Links alternate between six relays, more than a client keeps connections open to by
    # default. The posts go in the order of the links in the file (a dead relay holds back
    # no phone stored ahead of its later links), each relay is still reached over one
    # connection, and the warnings and the bookkeeping follow the same order.
    relays = [relay] + [relay_factory(https=True, ca=relay.ca) for _ in range(5)]
    names = [f"{r}{n}" for n in (1, 2) for r in "abcdef"] + ["a3"]
    failing = {"b1", "e2"}
    links = []
    for name in names:
        r = relays["abcdef".index(name[0])]
        l = r.add_link(name=name, read_ago=-1 if name == "a3" else 5)
        write = "revoked" if name in failing else l.write
        links.append(make_link(name, relay=r.base_url, id=l.id, write=write, pub=l.pub, lid=l.lid))
    cfg.parent.mkdir(exist_ok=True)
    cfg.write_bytes(config_bytes(links))
    r = send(relay, cfg, "send", "t")
    revoked = "this machine was revoked from that phone \u2014 enrol it again"
    assert (r.returncode, r.stdout) == (0, b"sent to 11 phone(s)\n")
    assert r.stderr.decode() == f"warning: b1: {revoked}\nwarning: e2: {revoked}\nwarning: a3: {NEVER}\n"
    assert [x.connections for x in relays] == [1] * 6
    name_of = {l["id"]: l["name"] for l in links}
    posted = sorted((q.time, name_of[q.path.rsplit("/", 1)[1]]) for x in relays for q in x.requests)
    assert [name for _, name in posted] == names
    assert [[o.name for o in x.opened] for x in relays] == [
        ["a1", "a2", "a3"], ["b2"], ["c1", "c2"], ["d1", "d2"], ["e1"], ["f1", "f2"]]
    saved = json.loads(cfg.read_bytes())["links"]
    assert [l["name"] for l in saved] == names
    assert [l.get("last_error", "") for l in saved] == [revoked if n in failing else "" for n in names]
    assert ["last_sent" in l for l in saved] == [n not in failing for n in names]


def test_a_post_is_never_sent_twice(relay, cfg):
    # The relay takes b's alert on the connection that served a, then closes it without an
    # answer. The alert may have arrived; it must not arrive a second time.
    links = store(cfg, relay, ("a", 0), ("b", 0), ("c", 0))
    relay.script(match="/i/" + links[1]["id"], drop=True, process=True)
    r = send(relay, cfg, "send", "t")
    assert (r.returncode, r.stdout) == (0, b"sent to 2 phone(s)\n")
    assert r.stderr == b"warning: b: could not reach the relay: Empty reply from server\n"
    assert [o.name for o in relay.opened] == ["a", "b", "c"]
    assert [q.path.rsplit("/", 1)[1] for q in relay.requests] == [l["id"] for l in links]
    saved = json.loads(cfg.read_bytes())["links"]
    assert [l.get("last_error", "") for l in saved] == [
        "", "could not reach the relay: Empty reply from server", ""]


@posix_only("the owner-only access list is not kept under Wine, so the file is always saved there")
def test_a_run_that_changes_nothing_leaves_an_owner_only_file_alone(relay, cfg):
    # Nothing to record: the file is saved only to make it its owner's alone again; after
    # that it is left as it is (no new file, no wait for the disk).
    store(cfg, relay, ("a", 0))
    cfg.chmod(0o644)
    before = cfg.read_bytes()
    assert send(relay, cfg, "send", "--to", "nobody", "t").returncode == 1
    assert (cfg.read_bytes(), cfg.stat().st_mode & 0o777) == (before, 0o600)
    inode = cfg.stat().st_ino
    assert send(relay, cfg, "send", "--to", "nobody", "t").returncode == 1
    assert (cfg.read_bytes(), cfg.stat().st_ino) == (before, inode)
