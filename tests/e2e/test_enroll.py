# SPDX-License-Identifier: Apache-2.0
"""enroll and enrol against the stand-in relay over HTTPS."""

import concurrent.futures
import json
import socket
import threading

import pytest

from program import assert_owner_only, config_bytes, environment, make_link, run, shown

HOST = socket.gethostname() or "a server"
DEFAULT_HOST = "relay.nimbrel.example"  # the build's default relay host
MADE_NO_SENSE = b"the relay's answer made no sense \xe2\x80\x94 try again\n"


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "home" / "conf" / "config.json"


def enrol(relay, cfg, *args, **env):
    return run(*args, env=environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file, **env))


def linked(name, count):
    return f'Linked as "{name}". {count} phone(s) reachable from this machine.\nTry it:  nimbrel-link test\n'.encode()


def stored(cfg):
    return json.loads(cfg.read_bytes())["links"]


def test_first_enrolment_creates_the_file(relay, phone, cfg):
    code = phone.new_code()
    r = enrol(relay, cfg, "enroll", code, "ignored", "--name", "prod-ny-3", "--relay", relay.base_url + "//")
    assert (r.returncode, r.stdout, r.stderr) == (0, linked("prod-ny-3", 1), b"")
    (req,) = relay.requests
    assert req.path == "/relay/link"
    assert req.body == json.dumps({"code": code, "name": "prod-ny-3"}, separators=(",", ":")).encode()
    assert req.header("Content-Type") == "application/json"
    assert req.header("User-Agent") == "nimbrel-link/1.0.0"
    assert req.header("Authorization") is None
    (l,) = stored(cfg)
    link = relay.link(l["id"])
    assert list(l) == ["name", "relay", "id", "write", "pub", "lid", "enrolled"]
    assert l["relay"] == relay.base_url + "//"  # stored as given
    assert (l["write"], l["pub"], l["lid"]) == (link.write, link.pub, link.lid)
    for made in (cfg, cfg.parent, cfg.parent.parent):
        assert_owner_only(made)
    assert cfg.read_bytes() == config_bytes([l])


def test_enrol_is_enroll_and_the_name_defaults_to_the_host(relay, phone, cfg):
    r = enrol(relay, cfg, "enrol", phone.new_code(), NIMBREL_RELAY=relay.base_url)
    assert (r.returncode, r.stdout) == (0, linked(HOST, 1))
    r = enrol(relay, cfg, "enroll", phone.new_code(), "--name", NIMBREL_RELAY=relay.base_url)
    assert (r.returncode, r.stdout) == (0, linked("1", 2))  # a bare --name is the name "1"
    assert [l["name"] for l in stored(cfg)] == [HOST, "1"]


def test_the_relay_flag_wins_over_the_environment(relay, phone, cfg):
    r = enrol(relay, cfg, "enroll", phone.new_code(), "--relay", relay.base_url,
              NIMBREL_RELAY="https://127.0.0.1:9/nowhere")
    assert r.returncode == 0
    assert stored(cfg)[0]["relay"] == relay.base_url


def answer(id_="same", write="w", **more):
    return {"id": id_, "write": write, "pub": "p", "lid": "l", **more}


def test_re_enrolment_replaces_the_first_link_with_that_id(relay, cfg):
    cfg.parent.mkdir(parents=True)
    links = [make_link("a", id="same"), make_link("b", id="other"), make_link("c", id="same")]
    cfg.write_bytes(config_bytes(links))
    relay.script("/link", body={"ID": "same", "WRITE": "new", "Pub": "p2"})
    r = enrol(relay, cfg, "enroll", "NB-AAAA-AAAA", "--name", "again", "--relay", relay.base_url)
    assert (r.returncode, r.stdout) == (0, linked("again", 3))
    names = [(l["name"], l["id"]) for l in stored(cfg)]
    assert names == [("b", "other"), ("c", "same"), ("again", "same")]
    assert stored(cfg)[2]["write"] == "new" and stored(cfg)[2]["lid"] == ""


@pytest.mark.parametrize("status, body, message", [
    (400, {"error": "bad_code"}, "that code is wrong, already used, or expired (they last half an hour)"),
    (403, {"error": "too_many_links"}, "that phone has as many servers as it allows"),
    (429, {"error": "too_many_attempts"}, "too many enrolment attempts from this machine \u2014 wait a while"),
    (429, {"error": "too_many_codes"}, "that phone has made too many codes in the last hour"),
    (409, {"error": "conflict"}, "the relay said 409 conflict"),
    (502, b"<html>bad gateway</html>", "the relay said 502"),
])
def test_relay_refusals(relay, cfg, status, body, message):
    relay.script("/link", status=status, body=body)
    r = enrol(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", relay.base_url)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", (message + "\n").encode())
    assert not cfg.parent.exists()


def test_a_spent_code(relay, phone, cfg):
    code = phone.new_code()
    assert enrol(relay, cfg, "enroll", code, "--relay", relay.base_url).returncode == 0
    before = cfg.read_bytes()
    r = enrol(relay, cfg, "enroll", code, "--relay", relay.base_url)
    assert r.returncode == 1
    assert r.stderr == "that code is wrong, already used, or expired (they last half an hour)\n".encode()
    assert cfg.read_bytes() == before


@pytest.mark.parametrize("body", [
    {"write": "w"}, {"id": "x"}, {"id": "", "write": "w"}, {"id": 5, "write": "w"},
    {"id": "x", "write": None}, b"not json", b"", b"[]", b'{"id":"x","write":"w"} {}',
])
def test_answers_that_make_no_sense(relay, cfg, body):
    cfg.parent.mkdir(parents=True)
    cfg.write_bytes(config_bytes([make_link("a")]))
    before = cfg.read_bytes()
    relay.script("/link", body=body)
    r = enrol(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", relay.base_url)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", MADE_NO_SENSE)
    assert cfg.read_bytes() == before


def test_answer_without_pub_or_lid_is_stored(relay, cfg):
    relay.script("/link", body={"id": "x", "write": "w"})
    assert enrol(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", relay.base_url).returncode == 0
    assert stored(cfg)[0]["pub"] == "" and stored(cfg)[0]["lid"] == ""


def test_an_unreadable_configuration_spends_no_code(relay, phone, cfg):
    cfg.parent.mkdir(parents=True)
    cfg.write_bytes(b'{"links": 5}')
    code = phone.new_code()
    r = enrol(relay, cfg, "enroll", code, "--relay", relay.base_url)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", f"{shown(cfg)} is not valid JSON: cannot read links: expected an array, found a number\n".encode())
    assert relay.requests == []  # checked before the code is spent
    assert cfg.read_bytes() == b'{"links": 5}'
    cfg.unlink()
    assert enrol(relay, cfg, "enroll", code, "--relay", relay.base_url).returncode == 0


def test_a_failed_save(relay, phone, cfg):
    # Everything a save needs is there when the code is spent; while the relay answers, a
    # directory appears where the save writes.
    cfg.parent.mkdir(parents=True)
    release = threading.Event()
    relay.script("/link", hold=release)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(enrol, relay, cfg, "enroll", phone.new_code(), "--relay", relay.base_url)
        try:
            assert relay.wait_for(lambda r: len(r.requests) == 1, timeout=30)
            cfg.with_name("config.json.new").mkdir()
        finally:
            release.set()
        r = running.result(timeout=60)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(b"enrolled, but could not save: remove ")
    assert not cfg.exists()


@pytest.mark.parametrize("args", [[], ["--name", "x"], ["--relay", "u", "--json"]])
def test_no_code(relay, cfg, args):
    r = enrol(relay, cfg, "enroll", *args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"which code? nimbrel-link enroll NB-XXXX-XXXX\n"
    assert relay.requests == [] and not cfg.parent.exists()


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy"])
def test_the_default_relay_through_a_proxy(relay_factory, proxy_factory, cfg, variable):
    relay = relay_factory(https=True, extra_names=[DEFAULT_HOST])
    proxy = proxy_factory({DEFAULT_HOST: ("127.0.0.1", relay.port)})
    code = relay.new_phone().new_code()
    r = enrol(relay, cfg, "enroll", code, "--name", "n", NIMBREL_RELAY="", **{variable: proxy.url})
    assert (r.returncode, r.stderr) == (0, b"")
    assert [(p.method, p.host, p.port) for p in proxy.log] == [("CONNECT", DEFAULT_HOST, 443)]
    assert relay.requests[0].path == "/relay/link"
    assert stored(cfg)[0]["relay"] == f"https://{DEFAULT_HOST}/relay"
