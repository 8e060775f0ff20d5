# SPDX-License-Identifier: Apache-2.0
"""status and forget, against configuration files written by the tests."""

import json
import os
import socket
import time

import pytest

from program import assert_owner_only, config_bytes, environment, make_link, run, shown

HOST = socket.gethostname() or "a server"


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "conf" / "config.json"


def write(cfg, links):
    cfg.parent.mkdir(exist_ok=True)
    cfg.write_bytes(config_bytes(links))


def run_in(cfg, *args):
    return run(*args, env=environment(NIMBREL_LINK_CONFIG=cfg))


def header(cfg):
    return f"Nimbrel Link 1.0.0 on {HOST}\nconfig: {shown(cfg)}\n\n"


# --- status ---

def test_status_text_report(cfg):
    now = int(time.time())
    links = [
        make_link("alpha"),                                                     # never sent
        make_link("Zeta", last_sent=now - 120),                                 # never collected
        make_link("alp", last_sent=now - 3 * 3600, phone_last_read=now - 604790),
        make_link("\u00c5ngstr\u00f6m-\u00fc", last_sent=now - 30, phone_last_read=now - 604810,
                  last_error="the relay said 500"),
        make_link("a-very-long-phone-name-indeed", last_sent=-5, phone_last_read=-7),
        make_link("future", last_sent=now + 1000, phone_last_read=now + 1000),
        make_link("handmade", phone_last_read=now - 3700),
        make_link("exactly-twenty-chars", last_sent=now - 2 * 86400, phone_last_read=now - 86400),
    ]
    write(cfg, links)
    before = cfg.read_bytes()
    r = run_in(cfg, "status")
    dot = " \u00b7 "
    expected = header(cfg) + "".join([
        "  Zeta                 last sent 2m ago" + dot + "that phone has never collected anything\n",
        "  a-very-long-phone-name-indeed never sent\n",
        "  alp                  last sent 3h ago" + dot + "collected 6d ago\n",
        "  alpha                never sent\n",
        "  exactly-twenty-chars last sent 2d ago" + dot + "collected 1d ago\n",
        "  future               last sent just now" + dot + "collected just now\n",
        "  handmade             never sent" + dot + "collected 1h ago\n",
        "  \u00c5ngstr\u00f6m-\u00fc           last sent just now" + dot + "not collected since 7d ago\n",
        "                       last problem: the relay said 500\n",
    ])
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode().splitlines() == expected.splitlines()
    assert r.stdout == expected.encode()
    assert cfg.read_bytes() == before  # the report never writes


def test_status_json_report(cfg):
    # The time of the last failure is the program's own bookkeeping, not part of the report.
    links = [make_link("b", last_sent=5, last_error="x<y", last_error_at=7), make_link("a")]
    write(cfg, links)
    r = run_in(cfg, "status", "--json")
    assert (r.returncode, r.stderr) == (0, b"")
    assert b'"write"' not in r.stdout
    report = json.loads(r.stdout)
    assert list(report) == ["config", "links", "version"]
    assert report["config"] == shown(cfg) and report["version"] == "1.0.0"
    assert [l["name"] for l in report["links"]] == ["b", "a"]  # stored order
    assert list(report["links"][0]) == ["name", "relay", "id", "pub", "lid", "enrolled", "last_sent",
                                        "last_error"]
    assert r.stdout.endswith(b"\n  \"version\": \"1.0.0\"\n}\n")
    assert b'"last_error": "x\\u003cy"' in r.stdout and b"last_error_at" not in r.stdout


@pytest.mark.parametrize("content, links_json", [
    (None, "null"), (b"{}", "null"), (b'{"links":null}', "null"), (b'{"links":[]}', "[]"),
])
def test_status_without_links(cfg, content, links_json):
    if content is not None:
        cfg.parent.mkdir()
        cfg.write_bytes(content)
    r = run_in(cfg, "status")
    assert r.returncode == 1
    assert r.stdout == (header(cfg) + "No phone enrolled. On the phone: Alerts -> Add a server, then\n"
                        "  nimbrel-link enroll NB-XXXX-XXXX\n").encode()
    r = run_in(cfg, "status", "--json=1", "ignored")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == (f'{{\n  "config": {json.dumps(shown(cfg))},\n  "links": {links_json},\n  "version": "1.0.0"\n}}\n').encode()
    assert content is not None or not cfg.parent.exists()


@pytest.mark.parametrize("args", [["status"], ["status", "--json"]])
def test_status_with_a_damaged_file(cfg, args):
    cfg.parent.mkdir()
    cfg.write_bytes(b'{"links": [')
    r = run_in(cfg, *args)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(f"{shown(cfg)} is not valid JSON: ".encode()) and r.stderr.endswith(b"\n")
    assert r.stderr.count(b"\n") == 1


@pytest.mark.parametrize("args", [["--json=0"], ["--json=true"], ["json"], ["--JSON"]])
def test_status_text_mode_switches(cfg, args):
    write(cfg, [make_link("a")])
    r = run_in(cfg, "status", *args)
    assert r.stdout.startswith(b"Nimbrel Link 1.0.0 on ")


# --- forget ---

def forgotten(name):
    return (f"Forgotten \"{name}\" here. Revoke it on the phone as well (Alerts -> that server -> Revoke):\n"
            "until you do, this machine's credential still exists.\n").encode()


@pytest.mark.parametrize("stored, typed, removed", [
    (["prod", "web"], "PROD", 0),
    (["Prod", "web"], "prod", 0),
    (["web", "k8s", "db"], "\u212a8S", 1),    # Kelvin sign folds with k
    (["a", "a", "b"], "A", 0),                # only the first of two equal names
    (["--json", "x"], "--json", 0),           # dashes make no flag here
    (["one", "two", "three"], "two", 1),      # the middle one; the others keep their order
])
def test_forget_removes_the_first_match(cfg, stored, typed, removed):
    links = [make_link(n, id=f"id{i}") for i, n in enumerate(stored)]
    write(cfg, links)
    r = run_in(cfg, "forget", typed, "ignored")
    assert (r.returncode, r.stdout, r.stderr) == (0, forgotten(stored[removed]), b"")
    assert cfg.read_bytes() == config_bytes(links[:removed] + links[removed + 1:])
    assert_owner_only(cfg)


def test_forget_twice_removes_both_of_a_name(cfg):
    links = [make_link("a", id="1"), make_link("b"), make_link("A", id="2")]
    write(cfg, links)
    assert run_in(cfg, "forget", "a").stdout == forgotten("a")
    assert run_in(cfg, "forget", "a").stdout == forgotten("A")
    assert cfg.read_bytes() == config_bytes([links[1]])
    r = run_in(cfg, "forget", "b")
    assert r.returncode == 0
    assert cfg.read_bytes() == b'{\n  "links": []\n}\n'


@pytest.mark.parametrize("typed", ["strasse", "STRASSE", "nope", "", "stra\u00dfe\n"])
def test_forget_without_a_match_leaves_the_file_alone(cfg, typed):
    write(cfg, [make_link("stra\u00dfe")])
    os.utime(cfg, (1_000_000_000, 1_000_000_000))
    before = cfg.read_bytes()
    r = run_in(cfg, "forget", typed)
    assert r.returncode == 1 and r.stdout == b""
    quoted = json.dumps(typed, ensure_ascii=False)  # same as the program's quoting for these
    assert r.stderr == f"no phone called {quoted} \u2014 see: nimbrel-link status\n".encode()
    assert cfg.read_bytes() == before and cfg.stat().st_mtime == 1_000_000_000
    assert not cfg.with_name("config.json.new").exists()


def test_forget_without_a_name_does_not_read_the_file(cfg):
    cfg.parent.mkdir()
    cfg.write_bytes(b"damaged")
    r = run_in(cfg, "forget")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"which one? nimbrel-link forget NAME   (see: nimbrel-link status)\n"
    r = run_in(cfg, "forget", "x")
    assert r.returncode == 1 and r.stderr.startswith(f"{shown(cfg)} is not valid JSON: ".encode())


def test_forget_with_a_failed_save_keeps_the_old_file(cfg):
    write(cfg, [make_link("a"), make_link("b")])
    before = cfg.read_bytes()
    cfg.with_name("config.json.new").mkdir()  # the temporary file cannot be made
    r = run_in(cfg, "forget", "a")
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(b"remove ") and b"config.json.new" in r.stderr and r.stderr.endswith(b"\n")
    assert cfg.read_bytes() == before
