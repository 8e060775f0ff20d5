# SPDX-License-Identifier: Apache-2.0
"""End-to-end tests of one relay exchange: post-driver against the stand-in relay over real
HTTPS (the relay's throwaway CA given through SSL_CERT_FILE), its proxy, and a small
one-port TLS-or-plain server of this file's own for redirects that change only the scheme."""

import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

import standin_relay
from conftest import RELAY_TEST_HOST
from program import BUILD, WINDOWS, environment, posix_only

DRIVER = BUILD / "post-driver"
TOKEN = "w-7Fq2_secret"
REVOKED = "this machine was revoked from that phone \u2014 enrol it again"
WRONG_CODE = "that code is wrong, already used, or expired (they last half an hour)"


def post(url, token=TOKEN, body=b"", content_type="application/json", repeat=1, **env):
    """Runs post-driver once (or `repeat` posts in one run); gives (exit status, stdout
    bytes, stderr text). The environment carries no proxy or CA variables but `env`'s."""
    args = [str(DRIVER), "--repeat", str(repeat), url, content_type, token, "-"]
    result = subprocess.run(args, input=body, capture_output=True, env=environment(**env),
                            timeout=60)
    return result.returncode, result.stdout, result.stderr.decode()


def trusted(relay, **env):
    return dict(SSL_CERT_FILE=relay.ca_file, **env)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- answers

@pytest.mark.parametrize("status, body, content_type, code, out, err", [
    (200, b"", None, 0, b"", ""),
    (200, b'{"read_ago":3}', "application/json", 0, b'{"read_ago":3}', ""),
    (201, b"\x00\xffraw", "application/octet-stream", 0, b"\x00\xffraw", ""),
    (204, None, None, 0, b"", ""),
    (299, b"odd but fine", "text/plain", 0, b"odd but fine", ""),
    (300, b"", None, 1, b"", "the relay said 300\n"),
    (401, {"error": "bad_token"}, "application/json", 1, b"", REVOKED + "\n"),
    (409, {"error": "conflict"}, "application/json", 1, b"", "the relay said 409 conflict\n"),
    (500, b"<html><body>oops</body></html>", "text/html", 1, b"", "the relay said 500\n"),
    (404, {"error": ""}, "application/json", 1, b"", "the relay said 404\n"),
    (401, {"error": "BAD_TOKEN"}, "application/json", 1, b"", "the relay said 401 BAD_TOKEN\n"),
    (400, {"Error": "bad_code"}, "application/json", 1, b"", WRONG_CODE + "\n"),
    (418, {"error": "x\x1b]0;pwned\x07\ny"}, "application/json", 1, b"",
     "the relay said 418 x\\x1b]0;pwned\\a\\ny\n"),
], ids=["200-empty", "200", "201-bytes", "204", "299", "300", "401-bad_token", "409-unknown",
        "500-html", "404-empty-code", "case-matters", "Error-member", "control-chars"])
def test_answer_status_and_body(relay, status, body, content_type, code, out, err):
    relay.script(status=status, body=body, content_type=content_type)
    assert post(relay.base_url + "/i/abc", **trusted(relay)) == (code, out, err)


def test_answer_is_cut_at_64_kib_whatever_the_framing(relay):
    data = bytes(range(256)) * 274  # 70144 bytes
    for framing in ("length", "chunked", "close"):
        relay.script(status=200, body=data, content_type="application/octet-stream",
                     framing=framing)
        assert post(relay.base_url, **trusted(relay)) == (0, data[:65536], ""), framing
    relay.script(status=200, gzip=data)
    assert post(relay.base_url, **trusted(relay)) == (0, data[:65536], "")
    relay.script(status=200, body=data[:65536], content_type="application/octet-stream")
    assert post(relay.base_url, **trusted(relay)) == (0, data[:65536], "")
    # A failure's body is cut too, before it is read as JSON.
    relay.script(status=401, body=b'{"error":"bad_token","pad":"' + b"x" * 70000 + b'"}')
    assert post(relay.base_url, **trusted(relay)) == (1, b"", "the relay said 401\n")


def test_gzip_answer_is_asked_for_and_decoded(relay):
    relay.script(status=200, gzip=b'{"read_ago":12}')
    assert post(relay.base_url, **trusted(relay)) == (0, b'{"read_ago":12}', "")
    assert "gzip" in relay.requests[-1].header("Accept-Encoding")


@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
def test_early_close_mid_body_keeps_what_was_read(relay, framing):
    relay.script(status=200, body=b"0123456789", framing=framing, stall_after=4, stall_for=0)
    assert post(relay.base_url, **trusted(relay)) == (0, b"0123", "")
    # The partial body of a failure still names the relay's code.
    relay.script(status=401, body=b'{"error":"bad_token"}   ', framing=framing,
                 stall_after=21, stall_for=0)
    assert post(relay.base_url, **trusted(relay)) == (1, b"", REVOKED + "\n")


def test_stalled_body_after_headers_ends_at_the_time_limit_with_what_was_read(relay):
    # The one test that waits out the 10 s limit.
    relay.script(status=200, body=b"0123456789", stall_after=6, stall_for=None)
    started = time.monotonic()
    assert post(relay.base_url, **trusted(relay)) == (0, b"012345", "")
    assert time.monotonic() - started < 30


@pytest.mark.parametrize("answer, err", [
    (dict(drop=True), "Empty reply from server"),
    pytest.param(dict(drop="rst"), "Recv failure: Connection reset by peer",
                 marks=posix_only("Wine reports a reset connection as an empty reply")),
    (dict(raw=b"HTTP/1.1 200 OK\r\n"), "the connection closed inside the answer's headers"),
    (dict(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"),
     "transfer closed with 5 bytes remaining to read"),
    (dict(raw=b"HTTP/1.1 100 Continue\r\n\r\n"), "Empty reply from server"),
], ids=["closed", "reset", "status-line-only", "headers-cut", "informational-only"])
def test_no_complete_answer_is_could_not_reach(relay, answer, err):
    relay.script(**answer)
    assert post(relay.base_url, **trusted(relay)) == (1, b"", "could not reach the relay: " +
                                                       err + "\n")


# ---------------------------------------------------------------- URLs

def test_nothing_listening():
    port = free_port()
    code, out, err = post("http://127.0.0.1:%d/relay" % port)
    assert (code, out) == (1, b"")
    assert re.sub(r"after \d+ ms", "after N ms", err) == (
        "could not reach the relay: Failed to connect to 127.0.0.1 port %d after N ms: "
        "Couldn't connect to server\n" % port)


@pytest.mark.parametrize("url, err", [
    ("relay.example/relay/i/abc", 'could not reach the relay: unsupported protocol scheme ""'),
    ("127.0.0.1:{port}/relay", 'could not reach the relay: unsupported protocol scheme ""'),
    ("ftp://127.0.0.1:{port}/relay",
     'could not reach the relay: unsupported protocol scheme "ftp"'),
    ("file:///etc/passwd", 'could not reach the relay: unsupported protocol scheme "file"'),
    ("https://127.0.0.1:{port}/a b", 'parse "https://127.0.0.1:{port}/a b": Bad path'),
    ("https://[::1", 'parse "https://[::1": Bad IPv6 address'),
], ids=["no-scheme", "host-port-only", "ftp", "file", "space", "bad-ipv6"])
def test_refused_urls_send_nothing(relay, url, err):
    url = url.format(port=relay.port)
    assert post(url, **trusted(relay)) == (1, b"", err.format(port=relay.port) + "\n")
    assert relay.connections == 0


def test_url_is_used_exactly_as_given(relay):
    target = "/relay/./i/../a%2Fb//c?x=%41&y=%7e#frag"
    relay.script(status=200, body=b"ok")
    assert post(relay.url(target), **trusted(relay)) == (0, b"ok", "")
    assert relay.requests[-1].target == target.split("#")[0]


# ---------------------------------------------------------------- request

@pytest.mark.parametrize("token, body, content_type", [
    ("", b"", "application/json"),
    (TOKEN, b'{"code":"NB-ABCD-EFGH"}', "application/json"),
    (TOKEN, bytes(range(256)) * 1200, "application/octet-stream"),
], ids=["no-token-empty-body", "token", "large-body"])
def test_request_headers_and_body(relay, token, body, content_type):
    relay.script(status=200, body=b"ok")
    assert post(relay.base_url + "/i/abc", token, body, content_type, **trusted(relay)) == (
        0, b"ok", "")
    req = relay.requests[-1]
    assert (req.method, req.body) == ("POST", body)
    assert req.header_all("Authorization") == (["Bearer " + token] if token else [])
    assert req.header_all("User-Agent") == ["nimbrel-link/1.0.0"]
    assert req.header_all("Content-Type") == [content_type]
    assert req.header_all("Content-Length") == [str(len(body))]
    assert req.header("Transfer-Encoding") is None
    assert req.header("Expect") is None


def test_header_values_cannot_split_the_request(relay):
    assert post(relay.base_url, "tok\r\nX-Evil: 1", **trusted(relay)) == (
        1, b"", "could not reach the relay: invalid value for the Authorization header: it "
        "holds a line break or NUL\n")
    assert post(relay.base_url, TOKEN, b"", "a/b\nX-Evil: 1", **trusted(relay)) == (
        1, b"", "could not reach the relay: invalid value for the Content-Type header: it "
        "holds a line break or NUL\n")
    assert relay.connections == 0


def test_cookies_are_not_kept(relay):
    relay.script(status=200, body=b"ok", headers={"Set-Cookie": "s=1; Path=/"}, times=None)
    assert post(relay.base_url, repeat=3, **trusted(relay)) == (0, b"ok" * 3, "")
    assert [r.header("Cookie") for r in relay.requests] == [None, None, None]


# ---------------------------------------------------------------- TLS

def test_untrusted_or_mismatched_certificates_are_refused(relay_factory, relay, tmp_path):
    stranger = relay_factory(https=True, ca=standin_relay.CA())
    wrong_name = relay_factory(https=True, ca=relay.ca, cert_names=["other.example"])
    expired = relay_factory(https=True, ca=relay.ca, expired_cert=True)
    unknown_issuer = ("could not reach the relay: SSL certificate problem: unable to get "
                      "local issuer certificate\n")
    cases = [
        (stranger, dict(SSL_CERT_FILE=relay.ca_file), unknown_issuer),
        (relay, {}, unknown_issuer),  # the system's authorities do not know the test CA
        (relay, dict(SSL_CERT_FILE=""), unknown_issuer),
        (wrong_name, dict(SSL_CERT_FILE=relay.ca_file),
         "could not reach the relay: SSL: no alternative certificate subject name matches "
         "target host name '127.0.0.1'\n"),
        (expired, dict(SSL_CERT_FILE=relay.ca_file),
         "could not reach the relay: SSL certificate problem: certificate has expired\n"),
    ]
    for server, env, err in cases:
        assert post(server.base_url, **env) == (1, b"", err), (server.base_url, env)
        assert server.requests == []


def test_ssl_cert_dir_adds_a_hashed_directory(relay, tmp_path):
    relay.ca.write(str(tmp_path / "test-ca.pem"))
    subprocess.run(["openssl", "rehash", str(tmp_path)], check=True, capture_output=True)
    relay.script(status=200, body=b"ok")
    assert post(relay.base_url, SSL_CERT_DIR=str(tmp_path)) == (0, b"ok", "")


# ---------------------------------------------------------------- proxies

CASE_BLIND = "variable names are case-blind there: HTTPS_PROXY and https_proxy are one variable"

@pytest.mark.parametrize("scheme, env, via_proxy", [
    ("https", dict(HTTPS_PROXY="{proxy}"), True),
    ("https", dict(https_proxy="{proxy}"), True),
    ("https", dict(HTTPS_PROXY="{proxy}", https_proxy="{dead}"), True),
    ("https", dict(HTTP_PROXY="{proxy}", http_proxy="{proxy}", ALL_PROXY="{proxy}"), False),
    ("https", dict(HTTPS_PROXY="{proxy}", NO_PROXY=".nimbrel.test"), False),
    ("https", dict(HTTPS_PROXY="{proxy}", no_proxy="relay.nimbrel.test"), False),
    pytest.param("https", dict(HTTPS_PROXY="{proxy}", NO_PROXY="other.example", no_proxy="nimbrel.test"),
                 True, marks=posix_only(CASE_BLIND)),
    ("https", dict(HTTPS_PROXY="{proxy}", NO_PROXY="other.example, *"), False),
    ("http", dict(HTTP_PROXY="{proxy}"), True),
    ("http", dict(http_proxy="{proxy}"), True),
    pytest.param("http", dict(HTTP_PROXY="{proxy}", http_proxy="{dead}"), True, marks=posix_only(CASE_BLIND)),
    ("http", dict(HTTPS_PROXY="{proxy}", https_proxy="{proxy}"), False),
    ("http", dict(HTTP_PROXY="{proxy}", NO_PROXY="relay.nimbrel.test"), False),
], ids=["https-upper", "https-lower", "https-upper-wins", "https-ignores-other-variables",
        "https-no-proxy", "https-no-proxy-lower", "https-NO_PROXY-wins", "https-no-proxy-star",
        "http-upper", "http-lower", "http-upper-wins", "http-ignores-https-variables",
        "http-no-proxy"])
def test_proxy_choice(relay_factory, proxy_factory, relay, scheme, env, via_proxy):
    # The made-up host name is reachable only through the proxy.
    server = relay if scheme == "https" else relay_factory(https=False)
    proxy = proxy_factory({RELAY_TEST_HOST: ("127.0.0.1", server.port)})
    dead = "http://127.0.0.1:%d" % free_port()
    env = {k: v.format(proxy=proxy.url, dead=dead) for k, v in env.items()}
    server.script(status=200, body=b"ok")
    url = server.url_for(RELAY_TEST_HOST) + "/i/abc"
    got = post(url, **trusted(relay, **env))
    if via_proxy:
        assert got == (0, b"ok", "")
        assert [(r.method, r.host) for r in proxy.log] == [
            ("CONNECT" if scheme == "https" else "POST", RELAY_TEST_HOST)]
        assert server.requests[-1].header("Authorization") == "Bearer " + TOKEN
    else:
        assert got == (1, b"", "could not reach the relay: Could not resolve host: %s\n"
                       % RELAY_TEST_HOST)
        assert proxy.connections == 0


@pytest.fixture
def system_proxy():
    """set(proxies, bypass="") -> sets WinHTTP's proxy in the Wine prefix, as `netsh winhttp
    set proxy` does (the registry value it keeps); put back to direct at teardown."""
    driver = [str(BUILD / "system-proxy")]

    def set_proxy(proxies, bypass=""):
        subprocess.run(driver + ["set", proxies] + ([bypass] if bypass else []), check=True,
                       capture_output=True, timeout=120)

    yield set_proxy
    subprocess.run(driver + ["clear"], check=True, capture_output=True, timeout=120)


@pytest.mark.skipif(not WINDOWS, reason="only Windows keeps a proxy setting of its own")
@pytest.mark.parametrize("setting, env, via", [
    (("{proxy}",), {}, "system"),
    (("https={proxy};http={dead}",), {}, "system"),
    (("{proxy}", "*.nimbrel.test"), {}, None),
    (("{proxy}", "other.example;<local>"), {}, "system"),
    (("{proxy}", "*.nimbrel.test"), dict(NO_PROXY="other.example"), "system"),
    (("{dead}",), dict(HTTPS_PROXY="{other}"), "variable"),
    (("{dead}",), dict(https_proxy="{other}"), "variable"),
], ids=["one-for-all", "per-scheme", "bypassed", "bypass-local-only-plain-names",
        "NO_PROXY-wins", "variable-wins", "lower-case-variable-wins"])
def test_the_systems_own_proxy_when_no_variable_names_one(relay, proxy_factory, system_proxy,
                                                          setting, env, via):
    mapping = {RELAY_TEST_HOST: ("127.0.0.1", relay.port)}
    proxies = {"system": proxy_factory(mapping), "variable": proxy_factory(mapping)}
    # WinHTTP names a proxy as host:port; a closed port stands for one that must not be used.
    hostport = lambda p: p.url.split("://", 1)[1].rstrip("/")
    dead = "127.0.0.1:%d" % free_port()
    fill = lambda text: text.format(proxy=hostport(proxies["system"]), dead=dead,
                                    other=proxies["variable"].url)
    system_proxy(*[fill(part) for part in setting])
    relay.script(status=200, body=b"ok")
    got = post(relay.url_for(RELAY_TEST_HOST) + "/i/abc",
               **trusted(relay, **{k: fill(v) for k, v in env.items()}))
    if via is None:
        assert got == (1, b"", "could not reach the relay: Could not resolve host: %s\n" % RELAY_TEST_HOST)
    else:
        assert got == (0, b"ok", "")
        assert [(r.method, r.host) for r in proxies[via].log] == [("CONNECT", RELAY_TEST_HOST)]
    for name, p in proxies.items():
        if name != via:
            assert p.connections == 0, name


@pytest.mark.parametrize("address, host", [
    ("127.0.0.1", "127.0.0.1"), ("127.0.0.2", "127.0.0.2"), ("::1", "[::1]"),
    ("127.0.0.1", "localhost"),
])
def test_loopback_is_never_proxied(relay_factory, proxy_factory, relay, address, host):
    server = relay_factory(https=True, ca=relay.ca, address=address, extra_names=["127.0.0.2"])
    proxy = proxy_factory()
    server.script(status=200, body=b"ok")
    env = dict(HTTPS_PROXY=proxy.url, https_proxy=proxy.url, NO_PROXY="other.example")
    assert post("https://%s:%d/relay" % (host, server.port), **trusted(relay, **env)) == (
        0, b"ok", "")
    assert proxy.connections == 0


# ---------------------------------------------------------------- redirects

REFUSED = "could not reach the relay: it redirected to another address (%s)\n"


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("where", ["same", "http-to-https", "other-host", "other-port",
                                   "https-to-http"])
def test_redirects_are_followed_only_to_the_same_relay(relay_factory, relay, status, where):
    # Only the relay that holds the credential can take an alert: a redirect that drops the
    # body, or leads anywhere else, must never end in a "delivered".
    start, final, location = relay, relay, relay.url("/next")
    if where == "http-to-https":
        start = relay_factory(https=False)
    elif where == "other-host":
        location = "https://localhost:%d/next" % relay.port
    elif where == "other-port":
        final = relay_factory(https=True, ca=relay.ca)
        location = final.url("/next")
    elif where == "https-to-http":
        location = "http://127.0.0.1:%d/next" % relay.port
    start.script(match="/start", status=status, redirect=location)
    final.script(match="/next", status=200, body=b"there")
    got = post(start.url("/start"), body=b"payload", **trusted(relay))
    if status in (307, 308) and where in ("same", "http-to-https"):
        assert got == (0, b"there", "")
        last = final.find_requests("/next")[-1]
        assert (last.method, last.body, last.header("Authorization")) == (
            "POST", b"payload", "Bearer " + TOKEN)
    else:
        assert got == (1, b"", REFUSED % location)
        assert final.find_requests("/next") == []


@pytest.mark.parametrize("body", [
    dict(oversize=70000),
    dict(body=b"x" * 100, headers={"Content-Length": "5000"}, close=True),  # cut short
    dict(body=b"x" * 100, stall_after=10, stall_for=30),  # stalls until well past the limit
    dict(body=b"x" * 100, framing="chunked", stall_after=10, stall_for=30),
], ids=["over-64k", "cut-short", "stalled", "stalled-chunked"])
def test_a_same_origin_redirect_is_followed_whatever_its_body(relay, body):
    # Where a redirect leads is all that is wanted of it; its body is never waited for.
    relay.script(match="/start", status=307, redirect="/next", **body)
    relay.script(match="/next", status=200, body=b"there")
    assert post(relay.url("/start"), body=b"payload", **trusted(relay)) == (0, b"there", "")
    assert [q.body for q in relay.requests] == [b"payload", b"payload"]


@pytest.mark.parametrize("location, shown", [
    ("https://user:pw@localhost:{port}/x", "https://localhost:{port}/x"),
    ("ftp://127.0.0.1/x", "ftp://127.0.0.1/x"),
    ("file:///etc/passwd", "file:///etc/passwd"),
    ("/relative\x1b[2J", "/relative\\x1b[2J"),  # not made absolute, but harmless
])
def test_a_refused_redirect_shows_where_without_credentials(relay, location, shown):
    relay.script(status=302, redirect=location.format(port=relay.port))
    assert post(relay.base_url, **trusted(relay)) == (
        1, b"", REFUSED % shown.format(port=relay.port))


@pytest.mark.parametrize("hops, expected", [
    (10, (0, b"arrived", "")),
    (11, (1, b"", "could not reach the relay: Maximum (10) redirects followed\n")),
])
def test_at_most_ten_redirects(relay, hops, expected):
    relay.script(match="/hop", status=307, redirect="/hop", times=hops)
    relay.script(match="/hop", status=200, body=b"arrived")
    assert post(relay.url("/hop"), **trusted(relay)) == expected
    assert len(relay.requests) == min(hops, 10) + 1


# ---------------------------------------------------------------- connection reuse

@pytest.mark.parametrize("proxied", [False, True], ids=["direct", "through-proxy"])
def test_posts_in_one_run_share_one_connection(relay, proxy, proxied):
    relay.script(status=200, body=b'{"read_ago":1}', times=None)
    if proxied:
        url, env = relay.url_for(RELAY_TEST_HOST), dict(HTTPS_PROXY=proxy.url)
    else:
        url, env = relay.base_url, {}
    assert post(url + "/i/abc", repeat=6, **trusted(relay, **env)) == (
        0, b'{"read_ago":1}' * 6, "")
    assert (len(relay.requests), relay.connections, relay.handshake_failures) == (6, 1, 0)
    if proxied:
        assert proxy.connections == 1


def test_a_closed_connection_is_replaced(relay):
    relay.script(status=200, body=b"a", close=True)
    relay.script(status=200, body=b"b", times=2)
    assert post(relay.base_url, repeat=3, **trusted(relay)) == (0, b"abb", "")
    assert [r.conn for r in relay.requests] == [1, 2, 2]


def test_the_tunnels_answer_is_not_taken_for_the_relays(relay, proxy):
    # The proxy's "200 Connection established" precedes a relay that closes unanswered.
    relay.script(drop=True)
    assert post(relay.url_for(RELAY_TEST_HOST), **trusted(relay, HTTPS_PROXY=proxy.url)) == (
        1, b"", "could not reach the relay: Empty reply from server\n")
    assert [r.method for r in proxy.log] == ["CONNECT"]
