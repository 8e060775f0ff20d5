# SPDX-License-Identifier: Apache-2.0
"""Tests of the stand-in relay itself, driven through the standard library only."""

import base64
import functools
import gzip
import http.client
import json
import os
import queue
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import zlib

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import standin_relay

SCRIPT = os.path.abspath(standin_relay.__file__)

ALERT = {"sev": "crit", "service": "db", "title": "disk full", "detail": "/var at 100%",
         "source": "prod-ny-3", "topic": "ops", "link": "https://example.invalid/x",
         "key": "disk:/var", "at": 1700000000}


# ---------------------------------------------------------------- helpers

def seal(phone_pub, link_id, plaintext, nonce=None):
    """Seal independently of the module under test: a phone's view of the layout."""
    eph = ec.generate_private_key(ec.SECP256R1())
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), phone_pub)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"\x00" * 32,
               info=b"nimbrel-alert-key").derive(eph.exchange(ec.ECDH(), peer))
    nonce = nonce or os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, plaintext, b"nimbrel-alert-v01" + link_id.encode())
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.X962,
                                            serialization.PublicFormat.UncompressedPoint)
    return eph_pub + nonce + sealed


def alert_bytes(alert=ALERT):
    return json.dumps(alert, separators=(",", ":")).encode()


# How long a call that should answer at once may take before it counts as hung: long
# enough for a machine busy with other work.
HANG_GUARD = 30


@functools.lru_cache(maxsize=None)
def client_context(ca_file):
    # Cached: building a context costs more than a loopback request.
    return ssl.create_default_context(cafile=ca_file)


def connect(relay, timeout=HANG_GUARD, ca_file=None):
    if relay.https:
        return http.client.HTTPSConnection("127.0.0.1", relay.port, timeout=timeout,
                                           context=client_context(ca_file or relay.ca_file))
    return http.client.HTTPConnection("127.0.0.1", relay.port, timeout=timeout)


def call(relay, path, body=b"", headers=None, method="POST", conn=None):
    """One request; returns (status, headers, body). Uses a fresh connection unless given."""
    own = conn is None
    conn = conn or connect(relay)
    try:
        conn.request(method, relay.prefix + path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        if own:
            conn.close()


def enrol(relay, code, name="prod-ny-3", conn=None):
    body = json.dumps({"code": code, "name": name}, separators=(",", ":")).encode()
    return call(relay, "/link", body, {"Content-Type": "application/json"}, conn=conn)


def deliver(relay, link, envelope, token=None, conn=None):
    headers = {"Content-Type": "application/octet-stream",
               "Authorization": "Bearer " + (link.write if token is None else token)}
    return call(relay, "/i/" + link.id, envelope, headers, conn=conn)


def deliver_alert(relay, link, alert=ALERT, conn=None):
    return deliver(relay, link, seal(link.phone.pub_bytes, link.id, alert_bytes(alert)), conn=conn)


# ---------------------------------------------------------------- enrolment

class TestEnrolment:
    def test_good_code_makes_a_link_for_the_phone_and_is_spent(self, relay, phone):
        code = phone.new_code()
        assert re.fullmatch(r"NB-[A-Z0-9]{4}-[A-Z0-9]{4}", code)

        status, _, body = enrol(relay, code, "prod-ny-3")
        assert status == 200
        answer = json.loads(body)
        assert set(answer) == {"id", "write", "pub", "lid"}
        assert base64.urlsafe_b64decode(answer["pub"]) == phone.pub_bytes
        assert len(phone.pub_bytes) == 65 and phone.pub_bytes[0] == 4
        assert answer["pub"].endswith("=")
        link = relay.link(answer["id"])
        assert (link.phone, link.name, link.write, link.lid) == \
            (phone, "prod-ny-3", answer["write"], answer["lid"])
        assert phone.links == [link]

        status, _, body = enrol(relay, code, "again")
        assert (status, json.loads(body)) == (400, {"error": "bad_code"})
        assert len(relay.links) == 1

    @pytest.mark.parametrize("make_body", [
        pytest.param(lambda code: {"code": "NB-AAAA-AAAA", "name": "x"}, id="unknown"),
        pytest.param(lambda code: {"code": code.lower(), "name": "x"}, id="lower-case"),
        pytest.param(lambda code: {"name": "x"}, id="no-code"),
        pytest.param(lambda code: [code], id="array"),
        pytest.param(lambda code: b"code=" + code.encode(), id="not-json"),
    ])
    def test_rejected_attempt_leaves_the_code_usable(self, relay, phone, make_body):
        code = phone.new_code()
        body = make_body(code)
        body = body if isinstance(body, bytes) else json.dumps(body).encode()
        status, _, answer = call(relay, "/link", body, {"Content-Type": "application/json"})
        assert (status, json.loads(answer)) == (400, {"error": "bad_code"})
        assert enrol(relay, code)[0] == 200

    def test_expired_code_is_refused(self, relay, phone):
        status, _, body = enrol(relay, phone.new_code(ttl=-1))
        assert (status, json.loads(body)) == (400, {"error": "bad_code"})

    def test_codes_belong_to_the_phone_that_issued_them(self, relay):
        a, b = relay.new_phone(), relay.new_phone()
        id_b = json.loads(enrol(relay, b.new_code(), "b")[2])["id"]
        id_a = json.loads(enrol(relay, a.new_code(), "a")[2])["id"]
        assert relay.link(id_a).phone is a and relay.link(id_b).phone is b
        assert a.pub != b.pub


# ---------------------------------------------------------------- delivery

class TestDelivery:
    @pytest.mark.parametrize("setting, expected", [
        ("default", b'{"read_ago":-1}'),
        (0, b'{"read_ago":0}'),
        (604800, b'{"read_ago":604800}'),
        (604801, b'{"read_ago":604801}'),
        (None, b"{}"),
        (b'{"read_ago":"soon"}', b'{"read_ago":"soon"}'),
    ])
    def test_sealed_alert_is_opened_and_read_ago_answered(self, relay, phone, setting, expected):
        link = relay.add_link(phone=phone, name="prod-ny-3")
        if setting != "default":
            relay.set_read_ago(link.id, setting)
        raw = alert_bytes()

        status, headers, body = deliver(relay, link, seal(phone.pub_bytes, link.id, raw))

        assert (status, body) == (200, expected)
        assert headers["Content-Length"] == str(len(expected))
        [opened] = relay.opened
        assert (opened.link_id, opened.name, opened.raw, opened.alert) == \
            (link.id, "prod-ny-3", raw, ALERT)
        assert link.alerts == [opened] and phone.alerts == [opened]
        assert relay.failures == []

    def test_alerts_are_kept_in_arrival_order_across_links(self, relay):
        links = [relay.add_link(name="n%d" % i) for i in range(3)]
        for i, link in enumerate(links + links[:1]):
            assert deliver_alert(relay, link, dict(ALERT, title="t%d" % i))[0] == 200
        assert [(o.link_id, o.alert["title"]) for o in relay.opened] == \
            [(links[0].id, "t0"), (links[1].id, "t1"), (links[2].id, "t2"), (links[0].id, "t3")]
        assert [o.alert["title"] for o in links[0].alerts] == ["t0", "t3"]

    @pytest.mark.parametrize("case", [
        "no-header", "wrong-token", "other-links-token", "lower-case-scheme",
        "unknown-id", "two-headers",
    ])
    def test_bad_bearer_is_refused(self, relay, case):
        link, other = relay.add_link(), relay.add_link()
        envelope = seal(link.phone.pub_bytes, link.id, alert_bytes())
        headers = {"Content-Type": "application/octet-stream",
                   "Authorization": "Bearer " + link.write}
        path = "/i/" + link.id
        if case == "no-header":
            del headers["Authorization"]
        elif case == "wrong-token":  # last character changed
            headers["Authorization"] = "Bearer " + link.write[:-1] + \
                ("A" if link.write[-1] != "A" else "B")
        elif case == "other-links-token":
            headers["Authorization"] = "Bearer " + other.write
        elif case == "lower-case-scheme":
            headers["Authorization"] = "bearer " + link.write
        elif case == "unknown-id":
            path = "/i/" + link.id + "x"
        if case == "two-headers":
            conn = connect(relay)
            conn.putrequest("POST", relay.prefix + path)
            conn.putheader("Authorization", "Bearer " + link.write)
            conn.putheader("Authorization", "Bearer " + link.write)
            conn.putheader("Content-Length", str(len(envelope)))
            conn.endheaders(envelope)
            resp = conn.getresponse()
            status, body = resp.status, resp.read()
            conn.close()
        else:
            status, _, body = call(relay, path, envelope, headers)
        assert (status, json.loads(body)) == (401, {"error": "bad_token"})
        assert relay.opened == []

    @pytest.mark.parametrize("spoil", [
        pytest.param(lambda env, link, other: env[:80] + bytes([env[80] ^ 1]) + env[81:],
                     id="ciphertext-bit"),
        pytest.param(lambda env, link, other: env[:-1] + bytes([env[-1] ^ 0x80]), id="tag-bit"),
        pytest.param(lambda env, link, other: env[:65] + bytes([env[65] ^ 1]) + env[66:],
                     id="nonce-bit"),
        pytest.param(lambda env, link, other: seal(link.phone.pub_bytes, other.id, alert_bytes()),
                     id="aad-other-id"),
        pytest.param(lambda env, link, other: seal(other.phone.pub_bytes, link.id, alert_bytes()),
                     id="other-phone-key"),
        pytest.param(lambda env, link, other: env[:92], id="too-short"),
        pytest.param(lambda env, link, other: b"", id="empty"),
        pytest.param(lambda env, link, other: b"\x02" + env[1:], id="not-uncompressed"),
        pytest.param(lambda env, link, other: env[:64] + bytes([env[64] ^ 1]) + env[65:],
                     id="point-off-curve"),
    ])
    def test_envelope_that_does_not_open_is_refused_and_recorded(self, relay, spoil):
        link, other = relay.add_link(), relay.add_link()
        good = seal(link.phone.pub_bytes, link.id, alert_bytes())
        bad = spoil(good, link, other)

        status, _, body = deliver(relay, link, bad)

        assert (status, json.loads(body)) == (400, {"error": "bad_envelope"})
        assert relay.opened == []
        [failure] = relay.failures
        assert (failure.link_id, failure.size) == (link.id, len(bad))
        # The link still works afterwards.
        assert deliver(relay, link, good)[0] == 200

    def test_plaintext_that_is_not_json_is_kept_raw(self, relay):
        link = relay.add_link()
        status, _, _ = deliver(relay, link, seal(link.phone.pub_bytes, link.id, b"not json"))
        assert status == 200
        [opened] = relay.opened
        assert (opened.raw, opened.alert) == (b"not json", None) and opened.error


# ---------------------------------------------------------------- connections and log

class TestConnections:
    def test_keep_alive_reuses_one_connection_until_close_is_asked(self, relay):
        link = relay.add_link()
        conn = connect(relay)
        for _ in range(5):
            assert deliver_alert(relay, link, conn=conn)[0] == 200
        assert relay.connections == 1
        assert {r.conn for r in relay.requests} == {1}

        status, headers, _ = call(relay, "/i/" + link.id, seal(link.phone.pub_bytes, link.id, b"{}"),
                                  {"Authorization": "Bearer " + link.write, "Connection": "close"},
                                  conn=conn)
        assert status == 200 and headers["Connection"] == "close"
        assert deliver_alert(relay, link, conn=conn)[0] == 200  # http.client reconnects
        conn.close()
        assert relay.connections == 2
        assert [r.conn for r in relay.requests] == [1] * 6 + [2]

    def test_request_log_keeps_headers_as_sent(self, http_relay):
        conn = connect(http_relay)
        conn.putrequest("POST", "/relay/link", skip_host=True, skip_accept_encoding=True)
        sent = [("host", "relay.nimbrel.test"), ("X-Odd-CASE", "a  b"),
                ("Content-Type", "application/json"), ("content-length", "2")]
        for name, value in sent:
            conn.putheader(name, value)
        conn.endheaders(b"{}")
        conn.getresponse().read()
        [req] = http_relay.requests
        assert (req.method, req.path, req.version, req.body, req.conn, req.status) == \
            ("POST", "/relay/link", "HTTP/1.1", b"{}", 1, 400)
        assert req.headers == sent
        assert req.header("CONTENT-TYPE") == "application/json"

    def test_chunked_request_body_is_read(self, http_relay):
        link = http_relay.add_link()
        env = seal(link.phone.pub_bytes, link.id, alert_bytes())
        conn = connect(http_relay)
        conn.request("POST", "/relay/i/" + link.id, body=iter([env[:10], env[10:]]),
                     headers={"Authorization": "Bearer " + link.write}, encode_chunked=True)
        assert conn.getresponse().status == 200
        assert http_relay.requests[0].body == env


# ---------------------------------------------------------------- scripted answers

class TestScripted:
    @pytest.mark.parametrize("fields, status, body, ctype", [
        (dict(status=409, body={"error": "conflict"}), 409, b'{"error":"conflict"}',
         "application/json"),
        (dict(status=500, body="<html><body>oops</body></html>", content_type="text/html"),
         500, b"<html><body>oops</body></html>", "text/html"),
        (dict(status=204), 204, b"", None),
        (dict(status=299, body=b'{"read_ago":0}'), 299, b'{"read_ago":0}', "application/json"),
        (dict(status=401, body={"Error": "bad_token"}), 401, b'{"Error":"bad_token"}',
         "application/json"),
        (dict(body=b'{"id":7,"pub":"x"}'), 200, b'{"id":7,"pub":"x"}', "application/json"),
    ])
    def test_replacing_answer_is_used_once_and_does_not_act(self, relay, phone, fields, status,
                                                            body, ctype):
        code = phone.new_code()
        script = relay.script("/link", **fields)
        got_status, headers, got_body = enrol(relay, code)
        assert (got_status, got_body, headers["Content-Type"]) == (status, body, ctype)
        assert script.used == 1 and relay.pending_scripts() == []
        # The scripted request spent nothing; the next one is normal again.
        assert enrol(relay, code)[0] == 200

    def test_scripts_match_by_path_and_queue_in_order(self, relay):
        a, b = relay.add_link(), relay.add_link()
        relay.script("/i/" + b.id, status=500, times=2)
        relay.script("deliver", status=503)
        assert deliver_alert(relay, a)[0] == 503   # the b-only script is skipped
        assert deliver_alert(relay, b)[0] == 500
        assert deliver_alert(relay, b)[0] == 500
        assert deliver_alert(relay, b)[0] == 200
        assert [o.link_id for o in relay.opened] == [b.id]

    def test_process_acts_on_the_request_but_answers_as_scripted(self, relay):
        link = relay.add_link()
        relay.script("deliver", status=500, body="busy", process=True)
        assert deliver_alert(relay, link)[:3:2] == (500, b"busy")
        assert len(relay.opened) == 1

    def test_modifiers_alone_keep_the_normal_answer(self, relay):
        link = relay.add_link()
        relay.script("deliver", delay=0.05, framing="chunked", chunk_size=3,
                     headers={"X-Extra": "1"})
        status, headers, body = deliver_alert(relay, link)
        assert (status, body, headers["Transfer-Encoding"], headers["X-Extra"]) == \
            (200, b'{"read_ago":-1}', "chunked", "1")
        assert headers["Content-Length"] is None and len(relay.opened) == 1

    def test_gzip_answer(self, relay):
        relay.script("any", gzip=b'{"read_ago":0}')
        status, headers, body = call(relay, "/i/x", b"")
        assert headers["Content-Encoding"] == "gzip"
        assert gzip.decompress(body) == b'{"read_ago":0}'

    def test_gzip_bomb_is_small_and_inflates_to_the_full_size(self, http_relay):
        size = (32 << 20) + 12345  # two repeated 16 MiB blocks and a tail
        http_relay.script("any", gzip_bomb=size)
        status, headers, body = call(http_relay, "/i/x", b"")
        assert (status, headers["Content-Encoding"]) == (200, "gzip")
        assert len(body) < size // 500
        d = zlib.decompressobj(31)  # checks the gzip CRC and length at the end
        total, data = 0, body
        while data:
            out = d.decompress(data, 1 << 20)
            assert out.count(0) == len(out)
            total += len(out)
            data = d.unconsumed_tail
        assert d.eof and total == size

    @pytest.mark.parametrize("size, framing", [(70000, "length"), (3 << 20, "chunked")])
    def test_oversized_body(self, http_relay, size, framing):
        http_relay.script("deliver", oversize=size, framing=framing)
        status, _, body = call(http_relay, "/i/x", b"")
        assert (status, len(body)) == (200, size)
        assert json.loads(body)["read_ago"] == 0  # a client with no size cap would take it

    @pytest.mark.parametrize("code", [301, 302, 307, 308])
    def test_redirect_to_another_server(self, relay, relay_factory, code):
        other = relay_factory(https=False)
        link = relay.add_link()
        relay.script("deliver", status=code, redirect=other.base_url + "/i/" + link.id)
        status, headers, _ = deliver_alert(relay, link)
        assert (status, headers["Location"]) == (code, other.base_url + "/i/" + link.id)
        assert relay.opened == [] and other.requests == []

    def test_endless_redirect_loop(self, http_relay):
        http_relay.script("any", times=None, redirect=http_relay.url("/relay/loop"))
        with pytest.raises(urllib.error.HTTPError) as err:
            urllib.request.urlopen(http_relay.url("/relay/start"), timeout=HANG_GUARD)
        assert err.value.code == 302
        assert len(http_relay.requests) > 4
        assert {r.status for r in http_relay.requests} == {302}
        assert len(http_relay.pending_scripts()) == 1

    @pytest.mark.parametrize("drop", [True, "rst"])
    def test_drop_closes_without_answer(self, http_relay, drop):
        link = http_relay.add_link()
        http_relay.script("deliver", drop=drop)
        with pytest.raises(ConnectionError):
            deliver_alert(http_relay, link)
        assert http_relay.opened == [] and http_relay.requests[0].status is None

    def test_raw_answer_is_sent_verbatim(self, http_relay):
        http_relay.script("any", raw=b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc")
        with pytest.raises(http.client.IncompleteRead):
            call(http_relay, "/i/x", b"")

    def test_stalled_body_hangs_until_stop(self, relay_factory):
        r = relay_factory(https=False)
        link = r.add_link()
        r.script("deliver", stall_after=5)
        conn = connect(r, timeout=0.5)
        conn.request("POST", "/relay/i/" + link.id,
                     body=seal(link.phone.pub_bytes, link.id, alert_bytes()),
                     headers={"Authorization": "Bearer " + link.write})
        resp = conn.getresponse()
        assert resp.status == 200 and resp.headers["Content-Length"] == "15"
        assert resp.read(5) == b'{"rea'
        with pytest.raises(socket.timeout):
            resp.read(1)
        started = time.monotonic()
        r.stop()
        assert time.monotonic() - started < 30  # a hang guard: stop does not wait on the stalled client
        conn.sock.settimeout(HANG_GUARD)
        assert conn.sock.recv(100) == b""  # closed, never completed
        conn.close()


# ---------------------------------------------------------------- named faults

STATUS_LINE = b"HTTP/1.1 200 OK\r\n"
HEAD = STATUS_LINE + b"Content-Type: application/json\r\nContent-Length: 14\r\n\r\n"


def raw_delivery(sock, link):
    """Sends one delivery of an alert on `sock` as raw bytes; gives what came back until the
    connection ended, and how it ended ("closed" or "reset")."""
    envelope = seal(link.phone.pub_bytes, link.id, alert_bytes())
    sock.sendall(b"POST /relay/i/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (link.id.encode(), link.write.encode(),
                                                    len(envelope), envelope))
    got = b""
    try:
        while piece := sock.recv(65536):
            got += piece
    except ConnectionResetError:
        return got, "reset"
    return got, "closed"


class TestFaults:
    @pytest.mark.parametrize("fault, sent, end, acted", [
        ("close-before-body", b"", "closed", False),
        ("reset-before-body", b"", "reset", False),
        ("close-after-body", b"", "closed", True),
        ("reset-after-body", b"", "reset", True),
        ("close-after-status", STATUS_LINE, "closed", True),
        ("reset-after-status", STATUS_LINE, "reset", True),
        ("close-in-headers", STATUS_LINE + b"Content-Type: application/", "closed", True),
        ("reset-in-headers", STATUS_LINE + b"Content-Type: application/", "reset", True),
        ("close-in-body", HEAD + b'{"read_', "closed", True),
        ("reset-in-body", HEAD + b'{"read_', "reset", True),
    ])
    def test_a_fault_ends_the_connection_where_it_says(self, http_relay, fault, sent, end, acted):
        link = http_relay.add_link(read_ago=0)
        http_relay.script("deliver", fault=fault)
        with socket.create_connection(("127.0.0.1", http_relay.port), timeout=30) as sock:
            assert raw_delivery(sock, link) == (sent, end)
        assert [o.link_id for o in http_relay.opened] == [link.id] * acted
        [req] = http_relay.requests
        assert (req.body == b"") == ("before-body" in fault)

    def test_a_stall_says_nothing_until_released(self, http_relay):
        link = http_relay.add_link(read_ago=0)
        release = threading.Event()
        http_relay.script("deliver", fault="stall", hold=release)
        with socket.create_connection(("127.0.0.1", http_relay.port), timeout=30) as sock:
            done = []
            reader = threading.Thread(target=lambda: done.append(raw_delivery(sock, link)))
            reader.start()
            assert http_relay.wait_for(lambda r: len(r.opened) == 1, timeout=30)  # taken...
            assert done == []  # ...and not a word while held
            release.set()
            reader.join(30)
            assert done == [(b"", "closed")]

    def test_unavailable_answers_503_and_keeps_the_connection(self, relay):
        link = relay.add_link(read_ago=0)
        relay.script("deliver", fault="unavailable")
        conn = connect(relay)
        status, _, body = deliver_alert(relay, link, conn=conn)
        assert (status, body) == (503, b'{"error":"unavailable"}') and relay.opened == []
        assert deliver_alert(relay, link, conn=conn)[0] == 200
        conn.close()
        assert relay.connections == 1 and len(relay.opened) == 1

    @pytest.mark.parametrize("how", ["refuse", "tls-alert"])
    def test_a_relay_that_goes_away_ends_the_kept_connection_and_turns_new_ones_away(self, relay, how):
        link = relay.add_link(read_ago=0)
        conn = connect(relay)
        assert deliver_alert(relay, link, conn=conn)[0] == 200
        relay.script("deliver", fault=how)
        with pytest.raises(http.client.RemoteDisconnected):
            deliver_alert(relay, link, conn=conn)
        conn.close()
        assert relay.gone == how and len(relay.opened) == 1
        if how == "refuse":
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", relay.port), timeout=30)
            with socket.socket() as other, pytest.raises(OSError):
                other.bind(("127.0.0.1", relay.port))  # the port is still the relay's
        else:
            with pytest.raises(ssl.SSLError, match="ALERT_HANDSHAKE_FAILURE"):
                deliver_alert(relay, link)
            assert relay.handshake_failures == 1
        assert len(relay.requests) == 2 and len(relay.opened) == 1


# ---------------------------------------------------------------- TLS

class TestTLS:
    # The server under test shares the trusted CA except in the untrusted case,
    # so each case differs from the good one by one fault only.
    @pytest.mark.parametrize("options, error", [
        pytest.param(lambda ca: {"ca": ca}, None, id="good"),
        pytest.param(lambda ca: {"ca": ca, "cert_names": ["other.nimbrel.test"]}, "mismatch",
                     id="name-mismatch"),
        pytest.param(lambda ca: {"ca": standin_relay.CA()}, "unable to get local issuer",
                     id="untrusted-ca"),
        pytest.param(lambda ca: {"ca": ca, "expired_cert": True}, "expired", id="expired"),
    ])
    def test_ca_file_trusts_only_the_right_server(self, relay, relay_factory, options, error):
        options = options(relay.ca)
        server = relay_factory(**options)
        conn = connect(server, ca_file=relay.ca_file)
        if error is None:
            assert call(server, "/nothing", method="GET", conn=conn)[0] == 404
            return
        with pytest.raises(ssl.SSLCertVerificationError, match=error):
            conn.request("GET", "/relay/i/x")
        assert server.wait_for(lambda s: s.handshake_failures == 1, timeout=HANG_GUARD)
        assert server.requests == []

    def test_certificate_names_the_extra_host(self, relay, relay_host):
        with socket.create_connection(("127.0.0.1", relay.port), timeout=HANG_GUARD) as raw:
            with client_context(relay.ca_file).wrap_socket(
                    raw, server_hostname=relay_host) as tls:
                assert tls.version() in ("TLSv1.2", "TLSv1.3")
                assert tls.selected_alpn_protocol() in (None, "http/1.1")


# ---------------------------------------------------------------- proxy

class TestProxy:
    def test_connect_tunnel_to_mapped_host(self, relay, proxy, phone, relay_host):
        conn = http.client.HTTPSConnection("127.0.0.1", proxy.port, timeout=HANG_GUARD,
                                           context=client_context(relay.ca_file))
        conn.set_tunnel(relay_host, 443)
        assert enrol(relay, phone.new_code(), conn=conn)[0] == 200
        conn.close()
        [rec] = proxy.log
        assert (rec.method, rec.target, rec.upstream, rec.status) == \
            ("CONNECT", relay_host + ":443", ("127.0.0.1", relay.port), 200)
        assert relay.link(next(iter(relay.links))).phone is phone

    def test_absolute_uri_forwarding_with_name_and_port_map(self, relay, http_relay,
                                                            proxy_factory, relay_host):
        proxy = proxy_factory({relay_host + ":8080": http_relay.port,
                               relay_host: relay.port})
        phone = http_relay.new_phone()
        url = "http://%s:8080/relay/link" % relay_host
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=HANG_GUARD)
        conn.request("POST", url, body=json.dumps({"code": phone.new_code(), "name": "n"}),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        assert resp.status == 200 and "write" in json.loads(resp.read())
        conn.close()
        [rec] = proxy.log
        assert (rec.method, rec.target, rec.upstream, rec.status) == \
            ("POST", url, ("127.0.0.1", http_relay.port), 200)
        [req] = http_relay.requests
        assert (req.path, req.header("Host")) == ("/relay/link", relay_host + ":8080")
        assert relay.requests == []

    @pytest.mark.parametrize("method, target", [
        ("CONNECT", "192.0.2.1:443"),
        ("POST", "http://192.0.2.1/relay/link"),
        ("CONNECT", "[2001:db8::1]:443"),
    ])
    def test_non_loopback_target_is_refused(self, proxy, method, target):
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=HANG_GUARD)
        conn.request(method, target, body=b"" if method == "POST" else None)
        resp = conn.getresponse()
        assert resp.status == 502 and b"not loopback" in resp.read()  # refused, not tried
        conn.close()
        [rec] = proxy.log
        assert (rec.target, rec.upstream, rec.status) == (target, None, 502)

    def test_unmapped_loopback_name_resolves_normally(self, http_relay, proxy):
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=HANG_GUARD)
        conn.request("GET", "http://localhost:%d/relay/nothing" % http_relay.port)
        assert conn.getresponse().status == 404
        assert proxy.log[0].upstream[1] == http_relay.port

    def test_proxy_credentials_are_demanded(self, http_relay, proxy_factory):
        proxy = proxy_factory({"h": http_relay.port}, auth=("u", "p"))
        url = "http://h/relay/nothing"
        for creds, status in [(None, 407), ("u:x", 407), ("u:p", 404)]:
            headers = {}
            if creds:
                headers["Proxy-Authorization"] = "Basic " + base64.b64encode(creds.encode()).decode()
            conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=HANG_GUARD)
            conn.request("GET", url, headers=headers)
            assert conn.getresponse().status == status
            conn.close()
        assert [r.status for r in proxy.log] == [407, 407, 404]
        assert len(http_relay.requests) == 1


# ---------------------------------------------------------------- CLI

def test_cli_prints_events_and_answers_control_paths(tmp_path):
    ca_out = tmp_path / "ca.pem"
    proc = subprocess.Popen(
        [sys.executable, SCRIPT, "--codes", "1",
         "--read-ago", "0", "--ca-out", str(ca_out)],
        stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in proc.stdout],
                     daemon=True).start()
    try:
        def next_line():
            return lines.get(timeout=HANG_GUARD)

        base = next_line()
        assert re.fullmatch(r"relay: https://127\.0\.0\.1:\d+/relay", base)
        base = base.split(" ", 1)[1]
        assert next_line() == "ca: %s" % ca_out
        code = next_line()
        assert re.fullmatch(r"code: NB-[A-Z0-9]{4}-[A-Z0-9]{4}", code)
        ctx = client_context(str(ca_out))

        def http_call(method, url, body=None, headers=None):
            req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
            with urllib.request.urlopen(req, context=ctx, timeout=HANG_GUARD) as resp:
                return resp.status, resp.read()

        status, body = http_call("POST", base + "/link",
                                 json.dumps({"code": code[6:], "name": "demo"}).encode(),
                                 {"Content-Type": "application/json"})
        link = json.loads(body)
        assert next_line() == 'enrolled: %s "demo"' % link["id"]

        pub = base64.urlsafe_b64decode(link["pub"])
        status, body = http_call("POST", base + "/i/" + link["id"],
                                 seal(pub, link["id"], alert_bytes()),
                                 {"Authorization": "Bearer " + link["write"]})
        assert (status, body) == (200, b'{"read_ago":0}')
        assert next_line() == "alert: %s %s" % (link["id"], alert_bytes().decode())

        origin = base.rsplit("/relay", 1)[0]
        new_code = json.loads(http_call("POST", origin + "/_phone/code", b"")[1])["code"]
        assert next_line() == "code: " + new_code
        assert http_call("POST", base + "/link",
                         json.dumps({"code": new_code, "name": "two"}).encode())[0] == 200
        alerts = json.loads(http_call("GET", origin + "/_phone/alerts")[1])
        assert [(a["id"], a["alert"]) for a in alerts] == [(link["id"], ALERT)]
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=HANG_GUARD) == 0
    assert ca_out.exists()
