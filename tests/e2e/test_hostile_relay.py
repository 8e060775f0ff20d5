# SPDX-License-Identifier: Apache-2.0
"""send and enroll against a relay that misbehaves on purpose: huge answers, a gzip bomb, a
body that never ends, endless redirects, hostile bytes in error codes. Each run ends within
the time limit, says what the command promises, and leaves the configuration whole."""

import json
import os
import subprocess
import time
import urllib.parse

import pytest

from program import BIN, config_bytes, environment, failed_at, make_link, posix_only

NEVER = "taken, but that phone has never collected anything \u2014 open Nimbrel on it once"
MADE_NO_SENSE = "the relay's answer made no sense \u2014 try again\n"
TOO_MANY_REDIRECTS = "could not reach the relay: Maximum (10) redirects followed"
CAP = 65536
TIME_LIMIT = 10  # seconds, the whole exchange with the relay

# Runs the program as its only child and reports that child's peak resident size (KiB).
_MEASURE = """
import resource, subprocess, sys
code = subprocess.run(sys.argv[2:]).returncode
with open(sys.argv[1], "w") as out:
    out.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(code)
"""


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "conf" / "config.json"


def store(cfg, relay, *names):
    """Links made on the relay (phones that never collected anything), written to the file."""
    links = []
    for name in names:
        l = relay.add_link(name=name, read_ago=-1)
        links.append(make_link(name, relay=relay.base_url, id=l.id, write=l.write, pub=l.pub, lid=l.lid))
    cfg.parent.mkdir(exist_ok=True)
    cfg.write_bytes(config_bytes(links))
    return links


class Run:
    def __init__(self, completed, took, peak_kib=None):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.took = took
        self.peak_kib = peak_kib


def run(relay, cfg, *args, measure=None):
    """The program against `relay` with `cfg`; with `measure` (a file path) its peak memory
    is read from a fresh wrapper process whose only child it is."""
    env = environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file)
    command = [str(BIN), *args]
    if measure is not None:
        command = ["/usr/bin/python3", "-c", _MEASURE, str(measure), *command]
    started = time.monotonic()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=90)
    took = time.monotonic() - started
    peak = int(measure.read_text()) if measure is not None else None
    return Run(done, took, peak)


def without_times(links):
    """The links as stored, less what a delivery stamps with the clock."""
    return [{k: v for k, v in l.items() if k not in ("last_sent", "phone_last_read")} for l in links]


def stored(cfg):
    return json.loads(cfg.read_bytes())["links"]


# ---------------------------------------------------------------- answers too large

@pytest.mark.parametrize("answer", [
    dict(oversize=8 << 20),
    dict(oversize=8 << 20, framing="chunked"),
    dict(oversize=8 << 20, framing="close"),
    dict(gzip_bomb=4 << 30),
], ids=["8MB-length", "8MB-chunked", "8MB-close", "gzip-bomb-4GiB"])
def test_a_huge_answer_to_a_delivery_is_cut_and_costs_little_memory(relay, cfg, tmp_path, answer):
    links = store(cfg, relay, "a")
    relay.script("deliver", process=True, **answer)
    r = run(relay, cfg, "send", "t", measure=tmp_path / "peak")
    # The phone took it; what the relay said after it is cut short, so it is not a receipt.
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", f"warning: a: {NEVER}\n".encode())
    assert len(relay.opened) == 1
    assert r.took < TIME_LIMIT * 3
    assert r.peak_kib < 100 * 1024, f"peak resident size {r.peak_kib} KiB"
    (l,) = stored(cfg)
    assert without_times([l]) == links and l["last_sent"] > 0


@pytest.mark.parametrize("status", [200, 400])
@pytest.mark.parametrize("answer", [dict(oversize=8 << 20), dict(gzip_bomb=4 << 30)], ids=["8MB", "gzip-bomb"])
def test_a_huge_answer_to_an_enrolment_makes_no_sense(relay, cfg, tmp_path, answer, status):
    cfg.parent.mkdir()
    before = config_bytes([make_link("old")])
    cfg.write_bytes(before)
    relay.script("/link", status=status, **answer)
    r = run(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", relay.base_url, measure=tmp_path / "peak")
    expected = MADE_NO_SENSE if status == 200 else f"the relay said {status}\n"
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", expected.encode())
    assert r.took < TIME_LIMIT * 3
    assert r.peak_kib < 100 * 1024, f"peak resident size {r.peak_kib} KiB"
    assert cfg.read_bytes() == before


@pytest.mark.parametrize("inflated, read_ago", [
    (CAP, 5),         # the receipt ends exactly at the cap: read whole
    (CAP + 1, None),  # one byte more and its end is cut off
])
def test_the_cap_counts_inflated_bytes(relay, cfg, inflated, read_ago):
    store(cfg, relay, "a")
    receipt = b'{"read_ago":5}'
    relay.script("deliver", process=True, status=200, gzip=b" " * (inflated - len(receipt)) + receipt)
    r = run(relay, cfg, "send", "t")
    assert (r.returncode, r.stdout) == (0, b"sent to 1 phone(s)\n")
    assert r.stderr == (b"" if read_ago is not None else f"warning: a: {NEVER}\n".encode())
    (l,) = stored(cfg)
    if read_ago is None:
        assert "phone_last_read" not in l
    else:
        assert abs(l["phone_last_read"] - (time.time() - read_ago)) < 5


def test_answer_headers_too_large_to_hold(relay, cfg):
    links = store(cfg, relay, "a")
    relay.script("deliver", raw=b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 200_000 + b"\r\nContent-Length: 0\r\n\r\n")
    r = run(relay, cfg, "send", "t")
    problem = "could not reach the relay: the relay's answer headers were too large"
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"a: {problem}\n".encode())
    links[0]["last_error"] = problem
    assert cfg.read_bytes() == config_bytes(failed_at(links, cfg))


# ---------------------------------------------------------------- answers that never end

def test_a_body_that_stalls_after_the_headers_ends_at_the_time_limit(relay, cfg):
    # The one test here that waits out the time limit.
    links = store(cfg, relay, "a", "b")
    relay.script("deliver", times=None, process=True, status=200, body={"read_ago": 5}, stall_after=0,
                 stall_for=None)
    r = run(relay, cfg, "send", "--to", "a", "t")
    # The headers said 200, so the phone has it; the silence after them is no receipt.
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", f"warning: a: {NEVER}\n".encode())
    assert r.took < TIME_LIMIT * 3
    assert without_times(stored(cfg)) == links


@pytest.mark.parametrize("status, requests, error", [
    (301, 1, "could not reach the relay: it redirected to another address ({loop})"),
    (302, 1, "could not reach the relay: it redirected to another address ({loop})"),
    (307, 11, TOO_MANY_REDIRECTS),
    (308, 11, TOO_MANY_REDIRECTS),
])
def test_an_endless_redirect_loop_through_send(relay, cfg, status, requests, error):
    links = store(cfg, relay, "a")
    loop = relay.url("/relay/loop")
    relay.script("any", times=None, status=status, redirect=loop)
    error = error.format(loop=loop)
    r = run(relay, cfg, "send", "t")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"a: {error}\n".encode())
    assert len(relay.requests) == requests and relay.opened == []
    assert r.took < TIME_LIMIT * 3
    links[0]["last_error"] = error
    assert cfg.read_bytes() == config_bytes(failed_at(links, cfg))


def test_an_endless_redirect_loop_through_enroll(relay, cfg):
    relay.script("any", times=None, status=307, redirect="/relay/link")
    r = run(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", relay.base_url)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"{TOO_MANY_REDIRECTS}\n".encode())
    assert len(relay.requests) == 11
    assert r.took < TIME_LIMIT * 3
    assert not cfg.parent.exists()


# ---------------------------------------------------------------- hostile bytes

def raw_answer(status_line, body, extra_headers=b""):
    return (status_line + b"\r\nContent-Type: application/json\r\n" + extra_headers +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


# What the relay says, and what the operator is shown after "the relay said ".
HOSTILE = [
    (dict(status=409, body={"error": "\x1b[31mred"}), "409 \\x1b[31mred"),
    (dict(status=409, body=b'{"error":"\\u001b]0;owned\\u0007\\r\\nok"}'), "409 \\x1b]0;owned\\a\\r\\nok"),
    (dict(status=409, body=b'{"error":"a\\u202eb\\u2028c\\u0085d\\u00a0e"}'), "409 a\\u202eb\\u2028c\\u0085d\\u00a0e"),
    (dict(status=409, body=b'{"error":"caf\xc3\xa9-\xe2\x9c\x93"}'), "409 caf\u00e9-\u2713"),
    # Bytes that are not UTF-8 read as U+FFFD; the escape is still made harmless.
    (dict(status=409, body=b'{"error":"\xff\xfe\\u001b[2J"}'), "409 \ufffd\ufffd\\x1b[2J"),
    (dict(status=409, body=b"\xff\xfe\x00\x1b[2J\r\n"), "409"),
    (dict(status=503, body={"error": {"nested": "\x1b"}}), "503"),
    (dict(raw=raw_answer(b"HTTP/1.1 409 \x1b[31m\xff\xfe", b'{"error":"x\\u0000y"}',
                         b"X-Evil: \x1b]0;t\x07\xff\r\n")), "409 x\\x00y"),
]


@pytest.mark.parametrize("answer, said", HOSTILE)
def test_hostile_error_codes_through_send(relay, cfg, answer, said):
    links = store(cfg, relay, "a")
    relay.script("deliver", **answer)
    r = run(relay, cfg, "send", "t")
    problem = "the relay said " + said
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"a: {problem}\n".encode())
    assert r.took < TIME_LIMIT * 3
    links[0]["last_error"] = problem
    assert cfg.read_bytes() == config_bytes(failed_at(links, cfg))
    # Shown again later, it is just as harmless.
    r = run(relay, cfg, "status")
    assert r.returncode == 0 and problem in r.stdout.decode("utf-8") and b"\x1b" not in r.stdout


@pytest.mark.parametrize("answer, said", HOSTILE)
def test_hostile_error_codes_through_enroll(relay, cfg, answer, said):
    cfg.parent.mkdir()
    before = config_bytes([make_link("old")])
    cfg.write_bytes(before)
    relay.script("/link", **answer)
    r = run(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", relay.base_url)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"the relay said {said}\n".encode())
    assert r.took < TIME_LIMIT * 3
    assert cfg.read_bytes() == before


def test_hostile_bytes_in_an_accepted_enrolment_are_stored_as_text(relay, cfg):
    relay.script("/link", status=200, body=b'{"id":"x\\u001b[2J","write":"w","pub":"\\u2028","lid":"\\u0000"}')
    r = run(relay, cfg, "enroll", "NB-AAAA-AAAA", "--name", "n", "--relay", relay.base_url)
    assert (r.returncode, r.stderr) == (0, b"")
    raw = cfg.read_bytes()
    raw.decode("utf-8")
    assert b"\x1b" not in raw and b"\x00" not in raw and "\u2028".encode() not in raw
    (l,) = stored(cfg)
    assert (l["id"], l["pub"], l["lid"]) == ("x\x1b[2J", "\u2028", "\x00")
    assert raw == config_bytes([make_link("n", relay=relay.base_url, id="x\x1b[2J", write="w", pub="\u2028",
                                          lid="\x00", enrolled=l["enrolled"])]).replace(
        "\u2028".encode(), b"\\u2028")


# ---------------------------------------------------------------- credentials in URLs

@pytest.mark.parametrize("proxy, shown", [
    ("htp://user:secret@127.0.0.1:1", "Unsupported proxy scheme for 'htp://127.0.0.1:1'"),
    ("user:sec ret@127.0.0.1:1", "Unsupported proxy syntax in '127.0.0.1:1'"),
    ("http://user:secret@[::1", "Unsupported proxy syntax in 'http://[::1'"),
])
def test_a_proxy_password_is_never_shown_or_stored(relay, cfg, proxy, shown):
    # A relay that is not on loopback, so that the proxy applies.
    l = relay.add_link(name="a")
    links = [make_link("a", relay="https://relay.nimbrel.test/relay", id=l.id, write=l.write, pub=l.pub)]
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes(links))
    env = environment(NIMBREL_LINK_CONFIG=cfg, HTTPS_PROXY=proxy)
    r = subprocess.run([str(BIN), "send", "t"], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
    problem = "could not reach the relay: " + shown
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"a: {problem}\n".encode())
    links[0]["last_error"] = problem
    assert cfg.read_bytes() == config_bytes(failed_at(links, cfg))
    status = subprocess.run([str(BIN), "status"], capture_output=True, env=env, timeout=30)
    assert b"secret" not in status.stdout + status.stderr and b"sec ret" not in status.stdout


def test_a_relay_password_is_never_shown(relay, cfg):
    r = run(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", "https://user:secret@[zz/relay")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b'parse "https://[zz/relay/link": Bad IPv6 address\n')


# A password holds "/", "?", "#" and "@" escaped, as the URL grammar wants: neither it nor
# its unescaped form ever shows.
ODD_PASSWORDS = ["pa%2Fss", "pa%3Fss", "pa%23ss", "pa%40ss"]


def assert_hidden(password, *texts):
    shown_forms = {password.encode(), urllib.parse.unquote(password).encode()}
    for text in texts:
        assert not any(form in text for form in shown_forms) and b"ss@" not in text, text


@pytest.mark.parametrize("password", ODD_PASSWORDS)
def test_an_odd_proxy_password_is_never_shown_or_stored(relay, cfg, password):
    l = relay.add_link(name="a")
    links = [make_link("a", relay="https://relay.nimbrel.test/relay", id=l.id, write=l.write, pub=l.pub)]
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes(links))
    env = environment(NIMBREL_LINK_CONFIG=cfg, HTTPS_PROXY=f"http://u:{password}@127.0.0.1:1")
    r = subprocess.run([str(BIN), "send", "t"], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.startswith(b"a: could not reach the relay: ")
    status = subprocess.run([str(BIN), "status", "--json"], capture_output=True, env=env, timeout=30)
    assert json.loads(status.stdout)["links"][0]["last_error"] == r.stderr.decode()[3:-1]
    assert_hidden(password, r.stderr, cfg.read_bytes(), status.stdout)


@pytest.mark.parametrize("password", ODD_PASSWORDS)
def test_an_odd_relay_password_is_never_shown_or_stored(relay, cfg, password):
    relay_url = f"https://u:{password}@127.0.0.1:1/relay"
    for args, extra in ((["--relay", relay_url], {}), ([], {"NIMBREL_RELAY": relay_url})):
        env = environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file, **extra)
        r = subprocess.run([str(BIN), "enroll", "NB-AAAA-AAAA", *args], stdin=subprocess.DEVNULL,
                           capture_output=True, env=env, timeout=30)
        assert (r.returncode, r.stdout) == (1, b"")
        assert_hidden(password, r.stderr)
    # A stored relay URL: the problem, the file's bookkeeping and status.
    l = relay.add_link(name="a")
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes([make_link("a", relay=relay_url, id=l.id, write=l.write, pub=l.pub)]))
    env = environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file)
    r = subprocess.run([str(BIN), "send", "t"], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
    assert (r.returncode, r.stdout) == (1, b"")
    status = subprocess.run([str(BIN), "status"], capture_output=True, env=env, timeout=30)
    last_error = json.loads(cfg.read_bytes())["links"][0]["last_error"]
    assert_hidden(password, r.stderr, last_error.encode(), status.stdout)
    assert relay.requests == []


@pytest.mark.parametrize("url, error", [
    # An "@" after the authority is the path's: the URL is quoted as given, never as another.
    ("https://[x/a@b/relay", 'parse "https://[x/a@b/relay/link": Bad IPv6 address'),
    # A password with "/" unescaped ends the authority inside it: the error is the port's,
    # and it is told against the URL that has that port.
    ("https://u:pa/ss@host/relay",
     'parse "https://u:pa/ss@host/relay/link": Port number was not a decimal number between 0 and 65535'),
])
def test_a_url_that_does_not_parse_is_quoted_by_the_grammar(relay, cfg, url, error):
    r = run(relay, cfg, "enroll", "NB-AAAA-AAAA", "--relay", url)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", (error + "\n").encode())


@posix_only("an IPv6 socket there reaches no IPv4 address unless told to (IPV6_V6ONLY)")
@pytest.mark.parametrize("host", ["[::ffff:127.0.0.1]", "[::ffff:7f00:1]"])
def test_loopback_in_another_form_is_never_proxied(http_relay, cfg, host):
    # The proxy is a closed port: a run that went through it would fail.
    l = http_relay.add_link(name="a", read_ago=0)
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes([make_link("a", relay=f"http://{host}:{http_relay.port}/relay", id=l.id,
                                            write=l.write, pub=l.pub)]))
    env = environment(NIMBREL_LINK_CONFIG=cfg, HTTP_PROXY="http://127.0.0.1:1", http_proxy="http://127.0.0.1:1")
    r = subprocess.run([str(BIN), "send", "t"], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", b"")
    assert [o.alert["title"] for o in http_relay.opened] == ["t"]
