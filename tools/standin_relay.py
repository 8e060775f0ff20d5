#!/usr/bin/python3
"""Stand-in relay and phone for nimbrel-link end-to-end tests and demos.

One process plays both the HTTP relay that nimbrel-link talks to and the phone
that owns each link: it issues enrolment codes, answers enrolments, opens the
sealed alerts that arrive on deliveries and keeps them for inspection.  It can
also misbehave on request (slow, stalled, oversized, gzip, redirect, dropped
answers), and a small loopback-only proxy is included.

Run with Debian's /usr/bin/python3 (needs python3-cryptography).

Relay paths (any base prefix works; matching is on the path suffix)
-------------------------------------------------------------------
POST <base>/link     JSON {"code": "NB-XXXX-XXXX", "name": "..."}
                     200 {"id", "write", "pub", "lid"} or 400 {"error":"bad_code"}
POST <base>/i/<id>   Authorization: Bearer <write>, body = sealed envelope
                     200 {"read_ago": N}, 401 {"error":"bad_token"},
                     400 {"error":"bad_envelope"}
Other paths answer 404 {"error":"not_found"}; other methods 405.

Envelope: eph_pub(65, uncompressed P-256) || nonce(12) || ciphertext || tag(16).
key = HKDF-SHA256(ECDH(phone, eph_pub), salt=32 zero bytes,
info="nimbrel-alert-key"); AES-256-GCM with aad = "nimbrel-alert-v01" + id.

Python API
----------
Relay(https=True, address="127.0.0.1", port=0, prefix="/relay",
      extra_names=(), cert_names=None, ca=None, ca_file=None,
      expired_cert=False, read_ago=-1, control=False, on_event=None)
    https         serve TLS (a throwaway CA is made unless `ca` is given)
    extra_names   more DNS names for the server certificate, besides
                  localhost, 127.0.0.1 and ::1
    cert_names    the certificate names instead of the defaults (for a
                  host-name mismatch server); DNS names or IP literals
    ca            a CA object to sign with (share one between relays, or
                  pass a fresh CA() for a server nobody trusts)
    ca_file       where to write the CA certificate PEM (default: temp dir)
    expired_cert  serve a certificate whose validity has ended
    read_ago      read_ago setting for new links (see set_read_ago)
    control       answer the /_phone/... control paths (the CLI turns it on)
    on_event      callable(kind, info_dict) for "enrol", "alert",
                  "bad_envelope", "bad_code", "bad_token", "code"

  .start() -> self, .stop(); also a context manager.
  .base_url        e.g. "https://127.0.0.1:PORT/relay"
  .url(path)       scheme://host:port + path
  .url_for(host, port=None)  base URL under another host name (and port;
                   the scheme's default port is left out)
  .scheme, .address, .port, .prefix, .ca, .ca_file (None over plain HTTP)
  .requests        snapshot list of Request (method, target, path, version,
                   headers [(name, value)] as received, body, conn, index,
                   status answered; .header(name), .header_all(name), .json())
  .connections     number of TCP connections accepted
  .handshake_failures  TLS handshakes that did not complete
  .opened          snapshot list of Opened (link_id, name, raw, alert, error,
                   request index, conn), in arrival order
  .failures        snapshot list of Failure (link_id, reason, size, request)
  .links           snapshot dict id -> Link
  .link(id) -> Link (id, write, lid, pub, phone, name, read_ago, code, alerts)
  .new_phone() -> Phone
  .add_link(phone=None, name="test", read_ago=<default>, id=None, write=None)
                   -> Link, made directly without an enrolment request
  .set_read_ago(link_id, value)  int -> {"read_ago": value};
                   None -> {} (member absent); bytes -> that exact body;
                   any other JSON value -> {"read_ago": value}
  .script(match="any", times=1, answer=None, **fields) -> Script
                   queue a scripted answer (see Answer) for the next `times`
                   requests matching `match` (times=None: every one).  match:
                   "any", "deliver" (any delivery), "enrol", a path suffix
                   such as "/link" or "/i/<id>", or a callable(Request).
  .clear_scripts(), .pending_scripts()
  .find_requests(match) -> [Request]
  .wait_for(predicate(relay) -> bool, timeout=5.0) -> bool

Phone: .pub (base64url, padded), .pub_bytes, .private_key,
       .new_code(ttl=1800.0) -> "NB-XXXX-XXXX" (ttl <= 0 gives a code that
       has already expired), .links, .alerts

Answer fields (all optional).  If any of status, body, redirect, gzip,
gzip_bomb, oversize, raw or drop is set the answer replaces the normal one
and the request is not acted on (no code spent, no alert stored) unless
process=True.  Otherwise the normal answer is sent, changed only by delay,
stall, framing, headers and close.
    status, reason          status line (default 200, or 302 with redirect)
    body                    bytes, str, or dict/list (sent as JSON)
    content_type            default "application/json" when there is a body
    headers                 dict or [(name, value)]; replaces a default header
                            of the same name, value None removes it
    redirect                Location value (default status 302)
    gzip                    body sent gzip-compressed (Content-Encoding: gzip)
    gzip_bomb               N: gzip body that inflates to N zero bytes
    oversize                N: a JSON-shaped body of exactly N bytes
    framing                 "length" (Content-Length), "chunked" or "close"
                            (no length, end of body = connection close)
    chunk_size              body write size (and chunk size when chunked)
    delay                   seconds to wait before the status line
    stall_after, stall_for  send this many body bytes (0: headers only), then
                            hang for stall_for seconds (None: until stop)
                            and close
    drop                    True: close without answering; "rst": reset
    raw                     exact bytes to send instead of a built answer
                            (connection closed afterwards)
    close                   send Connection: close and close afterwards
    process                 act on the request even though the answer is
                            replaced

Proxy(hosts=None, address="127.0.0.1", port=0, auth=None)
    HTTP proxy on loopback: CONNECT tunnels and absolute-URI forwarding of
    http:// requests.  hosts maps "name" or "name:port" to (ip, port) or to a
    port on 127.0.0.1; other names are resolved normally but only loopback
    results are used, anything else is answered 502 without connecting.
    auth=(user, password) demands Proxy-Authorization (Basic), else 407.
  .start(), .stop(), .url ("http://127.0.0.1:PORT"), .port, .map(name, to),
  .log (ProxyRecord: conn, method, target, host, port, upstream, status,
  headers), .connections

Other helpers: CA (throwaway certificate authority: .cert_pem, .write(path),
.issue(names, expired=False)), open_envelope(private_key, link_id, envelope),
gzip_bomb(size).

CLI: run with --help.
"""

import argparse
import base64
import datetime
import gzip as gzip_module
import hmac
import http
import ipaddress
import json
import os
import re
import secrets
import selectors
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from dataclasses import dataclass, field
from typing import Any, List, Optional, Tuple

from cryptography import x509
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

__all__ = [
    "Answer", "CA", "EnvelopeError", "Failure", "Link", "Opened", "Phone",
    "Proxy", "ProxyRecord", "Relay", "Request", "Script", "gzip_bomb",
    "open_envelope", "main",
]

CODE_TTL = 30 * 60
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"  # no I/O/0/1: read aloud
HKDF_INFO = b"nimbrel-alert-key"
AAD_PREFIX = b"nimbrel-alert-v01"
POINT_LEN = 65
NONCE_LEN = 12
TAG_LEN = 16
ENVELOPE_OVERHEAD = POINT_LEN + NONCE_LEN + TAG_LEN

MAX_LINE = 65536
MAX_HEADERS = 200
MAX_REQUEST_BODY = 64 << 20

DELIVERY_RE = re.compile(r"^(.*)/i/([^/?]+)$")


# ---------------------------------------------------------------- crypto

class EnvelopeError(ValueError):
    """The envelope could not be opened; str() is the reason."""


def open_envelope(private_key, link_id, envelope):
    """Open a sealed alert for `link_id`; returns the plaintext bytes."""
    if len(envelope) < ENVELOPE_OVERHEAD:
        raise EnvelopeError("short envelope (%d bytes)" % len(envelope))
    eph = envelope[:POINT_LEN]
    nonce = envelope[POINT_LEN:POINT_LEN + NONCE_LEN]
    sealed = envelope[POINT_LEN + NONCE_LEN:]
    if eph[0] != 4:
        raise EnvelopeError("ephemeral key is not an uncompressed point")
    try:
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), eph)
    except ValueError:
        raise EnvelopeError("ephemeral key is not on the curve") from None
    shared = private_key.exchange(ec.ECDH(), peer)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32),
               info=HKDF_INFO).derive(shared)
    try:
        return AESGCM(key).decrypt(nonce, sealed, AAD_PREFIX + link_id.encode())
    except InvalidTag:
        raise EnvelopeError("authentication failed") from None


class CA:
    """A throwaway certificate authority with a short validity."""

    def __init__(self, name="nimbrel stand-in CA", days=2):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        ski = x509.SubjectKeyIdentifier.from_public_key(self.key.public_key())
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=days))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False,
                key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False), critical=True)
            .add_extension(ski, critical=False)
            .sign(self.key, hashes.SHA256()))
        self.cert_pem = self.cert.public_bytes(serialization.Encoding.PEM)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.cert_pem)
        return path

    def issue(self, names, expired=False):
        """Server certificate for DNS names / IP literals -> (cert_pem, key_pem)."""
        names = list(names)
        if not names:
            raise ValueError("a certificate needs at least one name")
        key = ec.generate_private_key(ec.SECP256R1())
        sans = []
        for n in names:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                sans.append(x509.DNSName(n))
        now = datetime.datetime.now(datetime.timezone.utc)
        if expired:
            start, end = now - datetime.timedelta(days=3), now - datetime.timedelta(days=1)
        else:
            start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=1)
        ca_ski = self.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False,
                key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=False, crl_sign=False,
                encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                           critical=False)
            .sign(self.key, hashes.SHA256()))
        key_pem = key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        return cert.public_bytes(serialization.Encoding.PEM), key_pem


# ---------------------------------------------------------------- gzip bomb

def _gf2_apply(mat, vec):
    out = 0
    i = 0
    while vec:
        if vec & 1:
            out ^= mat[i]
        vec >>= 1
        i += 1
    return out


def _crc32_zeros(n):
    """zlib.crc32(bytes(n)) without touching n bytes (square-and-multiply)."""
    # One zero bit through the reflected register: r -> (r >> 1) ^ (poly if r & 1).
    op = [0xEDB88320] + [1 << (i - 1) for i in range(1, 32)]
    for _ in range(3):  # one bit -> one byte
        op = [_gf2_apply(op, col) for col in op]
    reg = 0xFFFFFFFF
    while n:
        if n & 1:
            reg = _gf2_apply(op, reg)
        n >>= 1
        if n:
            op = [_gf2_apply(op, col) for col in op]
    return reg ^ 0xFFFFFFFF


_bomb_cache = {}
_bomb_lock = threading.Lock()


def gzip_bomb(size, block=1 << 24):
    """A single-member gzip body that inflates to `size` zero bytes.

    Each block is compressed once and ends in a full flush, which resets the
    compressor, so the same compressed block can be repeated; memory use is
    about 1 KB per MB of output and nothing of `size` is ever allocated.
    """
    with _bomb_lock:
        key = (size, block)
        if key in _bomb_cache:
            return _bomb_cache[key]
        co = zlib.compressobj(9, zlib.DEFLATED, -15)
        full, tail = divmod(size, block)
        parts = [b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"]
        if full:
            zeros = bytes(block)
            rep = co.compress(zeros) + co.flush(zlib.Z_FULL_FLUSH)
            again = co.compress(zeros) + co.flush(zlib.Z_FULL_FLUSH)
            if rep != again:  # would mean the flush did not reset the state
                raise RuntimeError("deflate blocks are not repeatable")
            parts.append(rep * full)
        parts.append(co.compress(bytes(tail)) + co.flush())
        parts.append(struct.pack("<II", _crc32_zeros(size), size & 0xFFFFFFFF))
        data = b"".join(parts)
        _bomb_cache[key] = data
        return data


# ---------------------------------------------------------------- records

@dataclass
class Request:
    method: str
    target: str
    path: str
    version: str
    headers: List[Tuple[str, str]]
    body: bytes
    conn: int = 0
    index: int = -1
    time: float = 0.0
    status: Optional[int] = None  # what the stand-in answered (None: no answer)

    def header(self, name):
        """First value of a header (name compared without case), or None."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)

    def wants_close(self):
        tokens = {t.strip().lower() for v in self.header_all("Connection") for t in v.split(",")}
        if self.version == "HTTP/1.0":
            return "keep-alive" not in tokens
        return "close" in tokens


@dataclass
class Opened:
    link_id: str
    name: Optional[str]
    raw: bytes
    alert: Any  # parsed JSON, None if the plaintext is not JSON
    error: Optional[str]
    request: int
    conn: int
    time: float


@dataclass
class Failure:
    link_id: str
    reason: str
    size: int
    request: int


@dataclass
class Link:
    id: str
    write: str
    lid: str
    phone: "Phone"
    name: Optional[str]
    read_ago: Any
    code: Optional[str] = None
    alerts: List[Opened] = field(default_factory=list)

    @property
    def pub(self):
        return self.phone.pub


class Phone:
    """A phone: one P-256 key pair, enrolment codes, links and alerts."""

    def __init__(self, relay):
        self._relay = relay
        self.private_key = ec.generate_private_key(ec.SECP256R1())
        self.pub_bytes = self.private_key.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        self.pub = base64.urlsafe_b64encode(self.pub_bytes).decode()

    def new_code(self, ttl=CODE_TTL):
        return self._relay._issue_code(self, ttl)

    @property
    def links(self):
        return [l for l in self._relay.links.values() if l.phone is self]

    @property
    def alerts(self):
        return [o for o in self._relay.opened if self._relay.link(o.link_id).phone is self]


_REPLACING = ("status", "body", "redirect", "gzip", "gzip_bomb", "oversize", "raw")


@dataclass
class Answer:
    status: Optional[int] = None
    reason: Optional[str] = None
    body: Any = None
    content_type: Optional[str] = "application/json"
    headers: Any = None
    redirect: Optional[str] = None
    gzip: Any = None
    gzip_bomb: Optional[int] = None
    oversize: Optional[int] = None
    framing: str = "length"
    chunk_size: int = 16384
    delay: float = 0.0
    stall_after: Optional[int] = None
    stall_for: Optional[float] = None
    drop: Any = False
    raw: Optional[bytes] = None
    close: bool = False
    process: bool = False

    def __post_init__(self):
        if self.framing not in ("length", "chunked", "close"):
            raise ValueError("framing must be length, chunked or close")

    @property
    def replaces(self):
        return bool(self.drop) or any(getattr(self, f) is not None for f in _REPLACING)


@dataclass
class Script:
    match: Any
    answer: Answer
    times: Optional[int] = 1
    used: int = 0


def _to_bytes(value):
    if value is None:
        return b""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode()
    return json.dumps(value, separators=(",", ":")).encode()


def _jbody(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def _matches(match, req, prefix_path):
    if callable(match):
        return bool(match(req))
    if match in (None, "any"):
        return True
    if match == "deliver":
        return DELIVERY_RE.match(prefix_path) is not None
    if match == "enrol":
        return prefix_path.endswith("/link")
    return prefix_path.endswith(match)


# ---------------------------------------------------------------- HTTP plumbing

class _BadRequest(Exception):
    pass


def _read_line(rfile):
    line = rfile.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise _BadRequest("line too long")
    return line


def _read_request(rfile, sock, send_continue=True):
    """Read one request; None on a clean end of stream before a request."""
    line = _read_line(rfile)
    while line in (b"\r\n", b"\n"):
        line = _read_line(rfile)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise _BadRequest("bad request line")
    method, target, version = parts
    headers = []
    while True:
        h = _read_line(rfile)
        if not h:
            raise _BadRequest("end of stream in headers")
        if h in (b"\r\n", b"\n"):
            break
        if len(headers) >= MAX_HEADERS:
            raise _BadRequest("too many headers")
        text = h.decode("latin-1").rstrip("\r\n")
        if text[:1] in (" ", "\t") and headers:  # obsolete line folding
            n, v = headers[-1]
            headers[-1] = (n, v + " " + text.strip())
            continue
        name, sep, value = text.partition(":")
        if not sep:
            raise _BadRequest("bad header line")
        headers.append((name, value.strip(" \t")))
    path = target
    if target.startswith(("http://", "https://")):
        u = urllib.parse.urlsplit(target)
        path = (u.path or "/") + ("?" + u.query if u.query else "")
    req = Request(method=method, target=target, path=path, version=version,
                  headers=headers, body=b"", time=time.time())
    te = (req.header("Transfer-Encoding") or "").lower()
    cl = req.header("Content-Length")
    expect = (req.header("Expect") or "").lower() == "100-continue"
    if send_continue and expect and version == "HTTP/1.1" and (te or (cl and cl != "0")):
        sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    if "chunked" in te:
        chunks = []
        total = 0
        while True:
            size_line = _read_line(rfile)
            try:
                size = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                raise _BadRequest("bad chunk size") from None
            if size == 0:
                while _read_line(rfile) not in (b"\r\n", b"\n", b""):
                    pass
                break
            total += size
            if total > MAX_REQUEST_BODY:
                raise _BadRequest("body too large")
            chunks.append(_read_exact(rfile, size))
            _read_line(rfile)
        req.body = b"".join(chunks)
    elif cl is not None:
        try:
            n = int(cl)
        except ValueError:
            raise _BadRequest("bad Content-Length") from None
        if n < 0 or n > MAX_REQUEST_BODY:
            raise _BadRequest("bad Content-Length")
        req.body = _read_exact(rfile, n)
    return req


def _read_exact(rfile, n):
    data = b""
    while len(data) < n:
        piece = rfile.read(n - len(data))
        if not piece:
            raise _BadRequest("end of stream in body")
        data += piece
    return data


def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def _bodyless(status):
    return status < 200 or status in (204, 304)


def _oversize_chunks(n, chunk):
    # Valid JSON when large enough, so a client without a size cap would
    # happily accept it: the test then sees the missing cap.
    head, tail = b'{"read_ago":0,"pad":"', b'"}'
    if n < len(head) + len(tail):
        yield b"x" * n
        return
    yield head
    left = n - len(head) - len(tail)
    filler = b"x" * chunk
    while left > 0:
        step = min(left, chunk)
        yield filler[:step]
        left -= step
    yield tail


def _slices(data, chunk):
    if not data:
        return
    for i in range(0, len(data), chunk):
        yield data[i:i + chunk]


class _TCPServer(socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, addr, owner):
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.owner = owner
        super().__init__(addr, socketserver.BaseRequestHandler)

    def process_request(self, request, client_address):
        n = self.owner._accepted(request)
        t = threading.Thread(target=self._run, args=(request, n), daemon=True)
        t.start()

    def _run(self, request, n):
        try:
            self.owner._serve_conn(request, n)
        finally:
            self.owner._forget(request)
            try:
                request.close()
            except OSError:
                pass


class _Server:
    """Start/stop, connection counting and tracking shared by Relay and Proxy."""

    def __init__(self, address, port):
        self.address = address
        self.port = port
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._active = set()
        self._conn_count = 0
        self._server = None
        self._thread = None

    def start(self):
        self._server = _TCPServer((self.address, self.port), self)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.02}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            active = list(self._active)
        for s in active:  # wake handlers blocked in recv or stalls
            try:
                socket.socket.shutdown(s, socket.SHUT_RDWR)
            except OSError:
                pass
        self._server = None

    def __enter__(self):
        return self.start() if self._server is None else self

    def __exit__(self, *exc):
        self.stop()

    @property
    def connections(self):
        with self._lock:
            return self._conn_count

    def _host_for_url(self):
        return "[%s]" % self.address if ":" in self.address else self.address

    def _accepted(self, sock):
        # Small writes (TLS tickets, then an answer; head, then body) would
        # otherwise wait on the client's delayed ACK.
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        with self._lock:
            self._conn_count += 1
            self._active.add(sock)
            self._cond.notify_all()
            return self._conn_count

    def _track(self, old, new):
        with self._lock:
            self._active.discard(old)
            self._active.add(new)

    def _forget(self, sock):
        with self._lock:
            self._active.discard(sock)

    def _serve_conn(self, sock, n):
        raise NotImplementedError


# ---------------------------------------------------------------- relay

class Relay(_Server):
    def __init__(self, https=True, address="127.0.0.1", port=0, prefix="/relay",
                 extra_names=(), cert_names=None, ca=None, ca_file=None,
                 expired_cert=False, read_ago=-1, control=False, on_event=None):
        super().__init__(address, port)
        self.https = https
        self.scheme = "https" if https else "http"
        self.prefix = prefix.rstrip("/")
        self.extra_names = list(extra_names)
        self.control = control
        self.control_phone = None  # the phone behind /_phone/code
        self.default_read_ago = read_ago
        self.on_event = on_event
        self._requests = []
        self._opened = []
        self._failures = []
        self._links = {}
        self._codes = {}  # code -> [phone, expires_at, spent]
        self._scripts = []
        self._handshake_failures = 0
        self._tmpdir = None
        self.ca = None
        self.ca_file = None
        self._ssl = None
        if https:
            self.ca = ca or CA()
            self._tmpdir = tempfile.mkdtemp(prefix="standin-relay-")
            self.ca_file = ca_file or os.path.join(self._tmpdir, "ca.pem")
            self.ca.write(self.ca_file)
            names = list(cert_names) if cert_names is not None else \
                ["localhost", "127.0.0.1", "::1"] + self.extra_names
            cert_pem, key_pem = self.ca.issue(names, expired=expired_cert)
            cert_path = os.path.join(self._tmpdir, "server.pem")
            key_path = os.path.join(self._tmpdir, "server.key")
            with open(cert_path, "wb") as f:
                f.write(cert_pem)
            with open(key_path, "wb") as f:
                f.write(key_pem)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(cert_path, key_path)
            ctx.set_alpn_protocols(["http/1.1"])
            self._ssl = ctx

    # ---- lifecycle and urls

    def stop(self):
        super().stop()
        if self._tmpdir:
            # Keep a CA file the caller asked for; the rest is ours.
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None

    @property
    def base_url(self):
        return self.url(self.prefix)

    def url(self, path=""):
        return "%s://%s:%d%s" % (self.scheme, self._host_for_url(), self.port, path)

    def url_for(self, host, port=None):
        port = self.port if port is None else port
        default = 443 if self.https else 80
        netloc = host if port == default else "%s:%d" % (host, port)
        return "%s://%s%s" % (self.scheme, netloc, self.prefix)

    # ---- state views

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def opened(self):
        with self._lock:
            return list(self._opened)

    @property
    def failures(self):
        with self._lock:
            return list(self._failures)

    @property
    def links(self):
        with self._lock:
            return dict(self._links)

    @property
    def handshake_failures(self):
        with self._lock:
            return self._handshake_failures

    def link(self, link_id):
        with self._lock:
            return self._links[link_id]

    def find_requests(self, match):
        return [r for r in self.requests if _matches(match, r, r.path)]

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                # Poll as well: not every change notifies.
                self._cond.wait(min(left, 0.05))
            return True

    # ---- phone side

    def new_phone(self):
        return Phone(self)

    def _issue_code(self, phone, ttl):
        with self._lock:
            while True:
                code = "NB-%s-%s" % tuple(
                    "".join(secrets.choice(CODE_ALPHABET) for _ in range(4)) for _ in range(2))
                if code not in self._codes:
                    break
            self._codes[code] = [phone, time.time() + ttl, False]
            return code

    def add_link(self, phone=None, name="test", read_ago=None, id=None, write=None, code=None):
        with self._lock:
            if id is not None and id in self._links:
                raise ValueError("link id already in use")
            link = Link(
                id=id or secrets.token_urlsafe(12),
                write=write or secrets.token_urlsafe(32),
                lid=secrets.token_urlsafe(9),
                phone=phone or self.new_phone(),
                name=name,
                read_ago=self.default_read_ago if read_ago is None else read_ago,
                code=code)
            self._links[link.id] = link
            return link

    def set_read_ago(self, link_id, value):
        with self._lock:
            self._links[link_id].read_ago = value

    # ---- misbehaviour

    def script(self, match="any", times=1, answer=None, **fields):
        if answer is None:
            answer = Answer(**fields)
        elif fields:
            raise TypeError("give either answer= or answer fields")
        s = Script(match=match, answer=answer, times=times)
        with self._lock:
            self._scripts.append(s)
        return s

    def clear_scripts(self):
        with self._lock:
            self._scripts.clear()

    def pending_scripts(self):
        with self._lock:
            return list(self._scripts)

    def _take_script(self, req):
        with self._lock:
            for s in self._scripts:
                if _matches(s.match, req, req.path):
                    s.used += 1
                    if s.times is not None and s.used >= s.times:
                        self._scripts.remove(s)
                    return s
        return None

    # ---- events

    def _event(self, kind, **info):
        with self._cond:
            self._cond.notify_all()
        if self.on_event:
            try:
                self.on_event(kind, info)
            except Exception as e:  # a broken printer must not break serving
                print("standin-relay: event handler failed: %r" % e, file=sys.stderr)

    # ---- connections

    def _serve_conn(self, sock, n):
        if self._ssl is not None:
            raw = sock
            try:
                sock.settimeout(10)
                sock = self._ssl.wrap_socket(sock, server_side=True)
                sock.settimeout(None)
            except (OSError, ValueError):
                with self._lock:
                    self._handshake_failures += 1
                    self._cond.notify_all()
                return
            self._track(raw, sock)
        try:
            rfile = sock.makefile("rb")
            while not self._stopping.is_set():
                try:
                    req = _read_request(rfile, sock)
                except _BadRequest as e:
                    self._send_simple(sock, 400, _jbody({"error": "bad_request", "why": str(e)}),
                                      close=True)
                    break
                if req is None:
                    break
                outcome = self._dispatch(sock, req, n)
                if outcome != "keep":
                    if outcome == "close":
                        self._end_tls(sock)
                    break
        except (OSError, ValueError):
            pass
        finally:
            self._forget(sock)
            try:
                sock.close()
            except OSError:
                pass

    def _end_tls(self, sock):
        # Send close_notify without waiting for the peer's, so a client that
        # reads to end of stream sees a clean end rather than a truncation.
        if isinstance(sock, ssl.SSLSocket):
            try:
                sock.settimeout(0)
                sock.unwrap()
            except (OSError, ValueError):
                pass

    def _dispatch(self, sock, req, conn):
        req.conn = conn
        with self._lock:
            req.index = len(self._requests)
            self._requests.append(req)
            self._cond.notify_all()
        keep = not req.wants_close()
        if self.control and "/_phone/" in req.path:
            status, body = self._control(req)
            req.status = status
            self._send_simple(sock, status, body, close=not keep)
            return "keep" if keep else "close"
        script = self._take_script(req)
        ans = script.answer if script else None
        if ans is None or not ans.replaces or ans.process:
            status, body = self._handle(req)
        if ans is None:
            req.status = status
            self._send_simple(sock, status, body, close=not keep)
            return "keep" if keep else "close"
        if not ans.replaces:
            return self._play(sock, req, ans, status, body, keep)
        return self._play(sock, req, ans, None, None, keep)

    def _send_simple(self, sock, status, body, close):
        head = ["HTTP/1.1 %d %s" % (status, _reason(status)),
                "Content-Type: application/json",
                "Content-Length: %d" % len(body)]
        if close:
            head.append("Connection: close")
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)

    def _play(self, sock, req, a, normal_status, normal_body, keep):
        """Send a scripted answer; returns "keep", "close" or "drop"."""
        if a.delay and self._stopping.wait(a.delay):
            return "drop"
        if a.drop:
            if a.drop == "rst":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return "drop"
        if a.raw is not None:
            self._send_body(sock, _slices(a.raw, a.chunk_size), False, a)
            return "close"

        headers = []
        encoding = None
        if normal_status is not None:
            status, length, chunks = normal_status, len(normal_body), _slices(normal_body, a.chunk_size)
            ctype = "application/json"
        else:
            status = a.status if a.status is not None else (302 if a.redirect else 200)
            ctype = a.content_type
            if a.gzip is not None:
                data = gzip_module.compress(_to_bytes(a.gzip))
                encoding = "gzip"
            elif a.gzip_bomb is not None:
                data = gzip_bomb(a.gzip_bomb)
                encoding = "gzip"
            elif a.oversize is not None:
                data = None
            else:
                data = _to_bytes(a.body)
            if data is None:
                length, chunks = a.oversize, _oversize_chunks(a.oversize, a.chunk_size)
            else:
                length, chunks = len(data), _slices(data, a.chunk_size)
        if _bodyless(status):
            length, chunks = 0, iter(())
        close = not keep or a.close or a.framing == "close"
        if length and ctype:
            headers.append(("Content-Type", ctype))
        if encoding:
            headers.append(("Content-Encoding", encoding))
        if a.redirect is not None:
            headers.append(("Location", a.redirect))
        if not _bodyless(status):
            if a.framing == "length":
                headers.append(("Content-Length", str(length)))
            elif a.framing == "chunked":
                headers.append(("Transfer-Encoding", "chunked"))
        if close:
            headers.append(("Connection", "close"))
        extra = a.headers.items() if isinstance(a.headers, dict) else (a.headers or ())
        for name, value in extra:
            at = [i for i, (n, _) in enumerate(headers) if n.lower() == name.lower()]
            if at:
                if value is None:
                    del headers[at[0]]
                else:
                    headers[at[0]] = (name, str(value))
            elif value is not None:
                headers.append((name, str(value)))
        head = "HTTP/1.1 %d %s\r\n" % (status, a.reason or _reason(status))
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        req.status = status
        sock.sendall(head.encode("latin-1"))
        chunked = a.framing == "chunked" and not _bodyless(status)
        if not self._send_body(sock, chunks, chunked, a):
            return "close"
        return "close" if close else "keep"

    def _send_body(self, sock, chunks, chunked, a):
        """Write the body, stalling if asked; False when the connection must end."""
        sent = 0
        for piece in chunks:
            stall = a.stall_after is not None and sent + len(piece) >= a.stall_after
            if stall:
                piece = piece[:a.stall_after - sent]
            if piece:
                sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                sent += len(piece)
            if stall:
                self._stopping.wait(a.stall_for)
                return False
        if a.stall_after is not None:  # body shorter than stall_after
            self._stopping.wait(a.stall_for)
            return False
        if chunked:
            sock.sendall(b"0\r\n\r\n")
        return True

    # ---- normal handling

    def _handle(self, req):
        path = req.path
        if path.endswith("/link"):
            if req.method != "POST":
                return 405, _jbody({"error": "method"})
            return self._enrol(req)
        m = DELIVERY_RE.match(path)
        if m:
            if req.method != "POST":
                return 405, _jbody({"error": "method"})
            return self._deliver(req, urllib.parse.unquote(m.group(2)))
        return 404, _jbody({"error": "not_found"})

    def _enrol(self, req):
        try:
            data = json.loads(req.body)
            code = data["code"]
            name = data.get("name")
        except (ValueError, KeyError, TypeError, AttributeError):
            code, name = None, None
        with self._lock:
            entry = self._codes.get(code) if isinstance(code, str) else None
            if entry is None or entry[2] or entry[1] < time.time():
                bad = True
            else:
                bad = False
                entry[2] = True
                link = self.add_link(phone=entry[0], name=name, code=code)
        if bad:
            self._event("bad_code", code=code, request=req.index)
            return 400, _jbody({"error": "bad_code"})
        self._event("enrol", id=link.id, name=name, code=code, request=req.index)
        return 200, _jbody({"id": link.id, "write": link.write, "pub": link.pub, "lid": link.lid})

    def _deliver(self, req, link_id):
        with self._lock:
            link = self._links.get(link_id)
        auths = req.header_all("Authorization")
        ok = (link is not None and len(auths) == 1 and
              hmac.compare_digest(auths[0].encode(), ("Bearer " + link.write).encode()))
        if not ok:
            self._event("bad_token", id=link_id, request=req.index)
            return 401, _jbody({"error": "bad_token"})
        try:
            raw = open_envelope(link.phone.private_key, link_id, req.body)
        except EnvelopeError as e:
            with self._lock:
                self._failures.append(Failure(link_id, str(e), len(req.body), req.index))
            self._event("bad_envelope", id=link_id, reason=str(e), request=req.index)
            return 400, _jbody({"error": "bad_envelope"})
        try:
            alert, error = json.loads(raw), None
        except ValueError as e:
            alert, error = None, "not JSON: %s" % e
        opened = Opened(link_id, link.name, raw, alert, error, req.index, req.conn, time.time())
        with self._lock:
            self._opened.append(opened)
            link.alerts.append(opened)
            read_ago = link.read_ago
        self._event("alert", id=link_id, name=link.name, raw=raw, alert=alert, request=req.index)
        if isinstance(read_ago, bytes):
            return 200, read_ago
        if read_ago is None:
            return 200, b"{}"
        return 200, _jbody({"read_ago": read_ago})

    def _control(self, req):
        tail = req.path.split("?")[0].rsplit("/_phone/", 1)[1]
        if tail == "code" and req.method == "POST":
            with self._lock:
                if self.control_phone is None:
                    self.control_phone = self.new_phone()
            code = self.control_phone.new_code()
            self._event("code", code=code)
            return 200, _jbody({"code": code})
        if tail == "alerts" and req.method == "GET":
            return 200, _jbody([{"id": o.link_id, "name": o.name, "alert": o.alert,
                                 "raw": o.raw.decode("utf-8", "replace"), "at": o.time}
                                for o in self.opened])
        if tail == "links" and req.method == "GET":
            return 200, _jbody([{"id": l.id, "name": l.name, "lid": l.lid,
                                 "read_ago": l.read_ago if not isinstance(l.read_ago, bytes)
                                 else l.read_ago.decode("latin-1"),
                                 "alerts": len(l.alerts)} for l in self.links.values()])
        return 404, _jbody({"error": "not_found"})


# ---------------------------------------------------------------- proxy

@dataclass
class ProxyRecord:
    conn: int
    method: str
    target: str
    host: Optional[str]
    port: Optional[int]
    upstream: Optional[Tuple[str, int]]
    status: Optional[int]
    headers: List[Tuple[str, str]]


_HOP_BY_HOP = {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
               "te", "trailer", "transfer-encoding", "upgrade", "expect", "content-length"}


class Proxy(_Server):
    def __init__(self, hosts=None, address="127.0.0.1", port=0, auth=None):
        super().__init__(address, port)
        self._hosts = {}
        self._log = []
        self.auth = auth
        for name, to in (hosts or {}).items():
            self.map(name, to)

    @property
    def url(self):
        return "http://%s:%d" % (self._host_for_url(), self.port)

    @property
    def log(self):
        with self._lock:
            return list(self._log)

    def map(self, name, to):
        """Send `name` (any port) or `name:port` to (ip, port) or a port on 127.0.0.1."""
        if isinstance(to, int):
            to = ("127.0.0.1", to)
        if not ipaddress.ip_address(to[0]).is_loopback:
            raise ValueError("the proxy only connects to loopback")
        with self._lock:
            self._hosts[name.lower()] = (to[0], int(to[1]))

    def _resolve(self, host, port):
        with self._lock:
            hit = self._hosts.get("%s:%d" % (host.lower(), port)) or self._hosts.get(host.lower())
        if hit:
            return hit
        try:
            infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except OSError:
            return None
        for info in infos:
            ip = info[4][0]
            if ipaddress.ip_address(ip.split("%")[0]).is_loopback:
                return ip, port
        return None

    def _record(self, rec):
        with self._lock:
            self._log.append(rec)
            self._cond.notify_all()

    def _serve_conn(self, sock, n):
        try:
            self._proxy_one(sock, n)
        except (OSError, ValueError, _BadRequest):
            pass

    def _reply(self, sock, status, text=""):
        body = text.encode()
        extra = ""
        if status == 407:
            extra = 'Proxy-Authenticate: Basic realm="standin"\r\n'
        sock.sendall(("HTTP/1.1 %d %s\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n" % (status, _reason(status), extra, len(body))
                      ).encode() + body)

    def _proxy_one(self, sock, n):
        # Unbuffered so nothing the client sends after the head is swallowed.
        rfile = sock.makefile("rb", buffering=0)
        req = _read_request(rfile, sock)
        if req is None:
            return
        rec = ProxyRecord(n, req.method, req.target, None, None, None, None, req.headers)
        if req.method == "CONNECT":
            host, _, port = req.target.rpartition(":")
            host = host.strip("[]")
        else:
            u = urllib.parse.urlsplit(req.target)
            if u.scheme != "http" or not u.hostname:
                rec.status = 400
                self._record(rec)
                return self._reply(sock, 400, "absolute http:// URI or CONNECT expected\n")
            host, port = u.hostname, u.port or 80
        try:
            port = int(port)
        except ValueError:
            port = -1
        rec.host, rec.port = host, port
        if not host or not 0 < port < 65536:
            rec.status = 400
            self._record(rec)
            return self._reply(sock, 400, "bad target\n")
        if self.auth is not None:
            want = "Basic " + base64.b64encode(("%s:%s" % self.auth).encode()).decode()
            if req.header("Proxy-Authorization") != want:
                rec.status = 407
                self._record(rec)
                return self._reply(sock, 407, "proxy authentication required\n")
        to = self._resolve(host, port)
        if to is None:
            rec.status = 502
            self._record(rec)
            return self._reply(sock, 502, "refused: %s is not loopback\n" % host)
        try:
            up = socket.create_connection(to, timeout=5)
        except OSError as e:
            rec.status = 502
            self._record(rec)
            return self._reply(sock, 502, "connect failed: %s\n" % e)
        rec.upstream = to
        with self._lock:
            self._active.add(up)
        try:
            up.settimeout(None)
            if req.method == "CONNECT":
                rec.status = 200
                self._record(rec)
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self._pipe(sock, up)
            else:
                self._record(rec)
                self._forward(sock, up, req, host, port, rec)
        finally:
            self._forget(up)
            up.close()

    def _forward(self, sock, up, req, host, port, rec):
        u = urllib.parse.urlsplit(req.target)
        path = (u.path or "/") + ("?" + u.query if u.query else "")
        lines = ["%s %s HTTP/1.1" % (req.method, path)]
        if req.header("Host") is None:
            lines.append("Host: %s" % (host if port == 80 else "%s:%d" % (host, port)))
        lines += ["%s: %s" % (k, v) for k, v in req.headers if k.lower() not in _HOP_BY_HOP]
        if req.body or req.method in ("POST", "PUT", "PATCH"):
            lines.append("Content-Length: %d" % len(req.body))
        # One exchange per upstream connection: the answer ends at end of stream.
        lines.append("Connection: close")
        up.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + req.body)
        first = True
        while not self._stopping.is_set():
            data = up.recv(65536)
            if not data:
                break
            if first:
                m = re.match(rb"HTTP/\d\.\d (\d{3})", data)
                with self._lock:
                    rec.status = int(m.group(1)) if m else None
                first = False
            sock.sendall(data)

    def _pipe(self, a, b):
        peer = {a: b, b: a}
        sel = selectors.DefaultSelector()
        sel.register(a, selectors.EVENT_READ)
        sel.register(b, selectors.EVENT_READ)
        try:
            open_ends = 2
            while open_ends and not self._stopping.is_set():
                for key, _ in sel.select(timeout=0.2):
                    src = key.fileobj
                    try:
                        data = src.recv(65536)
                    except OSError:
                        data = b""
                    if data:
                        peer[src].sendall(data)
                    else:
                        sel.unregister(src)
                        open_ends -= 1
                        try:
                            peer[src].shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
        finally:
            sel.close()


# ---------------------------------------------------------------- CLI

CLI_EPILOG = """\
control paths (answered under any prefix, over the same scheme):
  POST <url>/_phone/code     -> {"code": "NB-XXXX-XXXX"}, a fresh enrolment code
  GET  <url>/_phone/alerts   -> JSON list of opened alerts in arrival order,
                                each {"id", "name", "alert", "raw", "at"}
  GET  <url>/_phone/links    -> JSON list of links {"id", "name", "lid",
                                "read_ago", "alerts"}
e.g.  curl -s --cacert CA.pem -X POST https://127.0.0.1:PORT/_phone/code

output: "relay: URL", "ca: PATH", "code: CODE" lines at start; then one line
per event: "enrolled: ID NAME", "alert: ID JSON", "bad envelope: ID REASON",
"bad code: CODE", "bad token: ID", "code: CODE".  SIGINT/SIGTERM stop it.
"""


def _parse_read_ago(text):
    if text == "absent":
        return None
    return int(text)


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="standin_relay.py",
        description="Stand-in relay and phone for trying nimbrel-link locally.",
        epilog=CLI_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--address", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port (default 0: pick a free one)")
    p.add_argument("--http", action="store_true", help="plain HTTP instead of HTTPS")
    p.add_argument("--ca-out", metavar="PATH", help="write the CA certificate here "
                   "(default: a file in a temporary directory, printed at start)")
    p.add_argument("--name", action="append", default=[], metavar="DNS",
                   help="extra DNS name for the server certificate (repeatable)")
    p.add_argument("--prefix", default="/relay", help="base path printed in the relay URL")
    p.add_argument("--codes", type=int, default=0, metavar="N",
                   help="print N fresh enrolment codes at start")
    p.add_argument("--read-ago", type=_parse_read_ago, default=-1, metavar="N",
                   help='read_ago answered for deliveries: seconds since the phone '
                        'last collected; -1 = never (default); "absent" omits it')
    args = p.parse_args(argv)

    def say(text):
        print(text, flush=True)

    def on_event(kind, info):
        if kind == "enrol":
            say("enrolled: %s %s" % (info["id"], json.dumps(info["name"])))
        elif kind == "alert":
            say("alert: %s %s" % (info["id"], info["raw"].decode("utf-8", "replace")))
        elif kind == "bad_envelope":
            say("bad envelope: %s %s" % (info["id"], info["reason"]))
        elif kind == "bad_code":
            say("bad code: %s" % (info["code"],))
        elif kind == "bad_token":
            say("bad token: %s" % info["id"])
        elif kind == "code":
            say("code: %s" % info["code"])

    relay = Relay(https=not args.http, address=args.address, port=args.port,
                  prefix=args.prefix, extra_names=args.name, ca_file=args.ca_out,
                  read_ago=args.read_ago, control=True, on_event=on_event)
    relay.control_phone = relay.new_phone()
    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: done.set())
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    relay.start()
    say("relay: %s" % relay.base_url)
    if relay.ca_file:
        say("ca: %s" % relay.ca_file)
    for _ in range(args.codes):
        say("code: %s" % relay.control_phone.new_code())
    try:
        while not done.wait(0.5):
            pass
    finally:
        relay.stop()
    say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
