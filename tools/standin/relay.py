# SPDX-License-Identifier: Apache-2.0
"""The relay: enrolment, delivery and the phone's control paths, with scripted
misbehaviour."""

import fcntl
import gzip as gzip_module
import hmac
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import termios
import time
import urllib.parse

from .answers import (ACTING_FAULTS, EARLY_FAULTS, Answer, Script, _oversize_chunks, _slices,
                      _to_bytes, gzip_bomb)
from .ca import CA
from .envelope import EnvelopeError, open_envelope
from .phone import CODE_ALPHABET, Failure, Link, Opened, Phone
from .wire import _BadRequest, _bodyless, _read_body, _read_head, _reason, _Server

DELIVERY_RE = re.compile(r"^(.*)/i/([^/?]+)$")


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


def _unacknowledged(sock):
    """Bytes sent on a TCP socket that its peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


class Relay(_Server):
    def __init__(self, https=True, address="127.0.0.1", port=0, prefix="/relay",
                 extra_names=(), cert_names=None, ca=None, ca_file=None,
                 expired_cert=False, crl_url=None, read_ago=-1, control=False, on_event=None):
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
        self._gone = None  # how the relay refuses new connections once it went away
        self._tmpdir = None
        self.ca = None
        self.ca_file = None
        self.cert_pem = None  # the server's certificate, as it serves it
        self._ssl = None
        if https:
            self.ca = ca or CA()
            self._tmpdir = tempfile.mkdtemp(prefix="standin-relay-")
            self.ca_file = ca_file or os.path.join(self._tmpdir, "ca.pem")
            self.ca.write(self.ca_file)
            names = list(cert_names) if cert_names is not None else \
                ["localhost", "127.0.0.1", "::1"] + self.extra_names
            cert_pem, key_pem = self.ca.issue(names, expired=expired_cert, crl_url=crl_url)
            self.cert_pem = cert_pem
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
        if answer.fault == "tls-alert" and self._ssl is None:
            raise ValueError("a TLS alert needs an HTTPS relay")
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

    def go_away(self, how="refuse"):
        """From now on every new connection is refused ("refuse": nothing listens on the port,
        which stays held) or has its TLS handshake answered with a fatal alert ("tls-alert");
        connections already open stay as they are."""
        if how not in ("refuse", "tls-alert"):
            raise ValueError("how must be refuse or tls-alert")
        if how == "tls-alert" and self._ssl is None:
            raise ValueError("a TLS alert needs an HTTPS relay")
        with self._lock:
            self._gone = how
        if how == "refuse":
            self.stop_listening()

    @property
    def gone(self):
        """None, or how the relay refuses new connections since it went away."""
        with self._lock:
            return self._gone

    def _take_script(self, req, early=False):
        """The first script that matches `req`, used once more; with `early` (only the head
        of the request is in), only when it strikes before the body is read."""
        with self._lock:
            for s in self._scripts:
                if _matches(s.match, req, req.path):
                    if early and s.answer.fault not in EARLY_FAULTS:
                        return None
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
        if self._ssl is not None and self.gone == "tls-alert":
            self._alert_handshake(sock)
            return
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
                    req = _read_head(rfile)
                    early = req and self._take_script(req, early=True)
                    if req and not early:
                        _read_body(rfile, sock, req)
                except _BadRequest as e:
                    self._send_simple(sock, 400, _jbody({"error": "bad_request", "why": str(e)}),
                                      close=True)
                    break
                if req is None:
                    break
                if early:
                    self._log(req, n)
                    self._strike(sock, req, early.answer)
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

    def _log(self, req, conn):
        req.conn = conn
        with self._lock:
            req.index = len(self._requests)
            self._requests.append(req)
            self._cond.notify_all()

    def _dispatch(self, sock, req, conn):
        self._log(req, conn)
        keep = not req.wants_close()
        if self.control and "/_phone/" in req.path:
            status, body = self._control(req)
            req.status = status
            self._send_simple(sock, status, body, close=not keep)
            return "keep" if keep else "close"
        script = self._take_script(req)
        ans = script.answer if script else None
        if ans is not None and ans.fault is not None:
            return self._strike(sock, req, ans)
        if ans is None or not ans.replaces or ans.process:
            status, body = self._handle(req)
        if ans is None:
            req.status = status
            self._send_simple(sock, status, body, close=not keep)
            return "keep" if keep else "close"
        if not ans.replaces:
            return self._play(sock, req, ans, status, body, keep)
        return self._play(sock, req, ans, None, None, keep)

    def _simple_answer(self, status, body, close):
        head = ["HTTP/1.1 %d %s" % (status, _reason(status)),
                "Content-Type: application/json",
                "Content-Length: %d" % len(body)]
        if close:
            head.append("Connection: close")
        return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1"), body

    def _send_simple(self, sock, status, body, close):
        head, body = self._simple_answer(status, body, close)
        sock.sendall(head + body)

    # ---- faults

    def _strike(self, sock, req, a):
        """Fails the exchange as the answer's fault says; returns "keep", "close" or "drop"
        (the connection already ended here)."""
        fault = a.fault
        if fault == "unavailable":
            req.status = 503
            keep = not req.wants_close()
            self._send_simple(sock, 503, _jbody({"error": "unavailable"}), close=not keep)
            return "keep" if keep else "close"
        if fault in ("refuse", "tls-alert"):
            self.go_away(fault)
            self._end(sock, "close")
            return "drop"
        sent = b""
        if fault in ACTING_FAULTS:
            status, body = self._handle(req)
            head, body = self._simple_answer(status, body, req.wants_close())
            status_line = head[:head.index(b"\r\n") + 2]
            if fault.endswith("-after-status"):
                sent = status_line
            elif fault.endswith("-in-headers"):
                # Halfway through the header lines: the blank line that ends them never comes.
                sent = head[:len(status_line) + (len(head) - 2 - len(status_line)) // 2]
            elif fault.endswith("-in-body"):
                sent = head + body[:len(body) // 2]
            if sent:
                req.status = status
                sock.sendall(sent)
        if fault == "stall":
            if a.hold is None:
                self._stopping.wait()
            while a.hold is not None and not a.hold.wait(0.05) and not self._stopping.is_set():
                pass
        self._end(sock, "reset" if fault.startswith("reset-") else "close")
        return "drop"

    def _end(self, sock, how):
        """Ends the connection under TLS too, as TCP sees it: "close" with a FIN, then reads
        and drops whatever the client still sends, since a close with bytes unread would be a
        reset; "reset" with a RST, once all that was sent before it has arrived, so the client
        can read that first. The caller closes the socket."""
        try:
            if how == "reset":
                deadline = time.monotonic() + 30
                while _unacknowledged(sock) and time.monotonic() < deadline:
                    if self._stopping.wait(0.001):
                        break
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            # The socket's own methods, not TLS's: no close_notify, nothing decrypted.
            socket.socket.shutdown(sock, socket.SHUT_WR)
            sock.settimeout(10)
            while socket.socket.recv(sock, 65536):
                pass
        except OSError:
            pass

    def _alert_handshake(self, sock):
        """Reads a new connection's ClientHello and answers it with a fatal handshake_failure
        alert, as a TLS server that cannot go on does."""
        with self._lock:
            self._handshake_failures += 1
            self._cond.notify_all()
        try:
            sock.settimeout(10)
            head = _recv_exact(sock, 5)
            if head and head[0] == 22:  # a handshake record: read it whole
                _recv_exact(sock, struct.unpack("!H", head[3:5])[0])
            sock.sendall(b"\x15\x03\x03\x00\x02\x02\x28")  # alert, TLS 1.2 record, fatal, 40
            self._end(sock, "close")
        except OSError:
            pass

    def _play(self, sock, req, a, normal_status, normal_body, keep):
        """Send a scripted answer; returns "keep", "close" or "drop"."""
        if a.delay and self._stopping.wait(a.delay):
            return "drop"
        if a.hold is not None:
            a.hold.wait(60)
            if self._stopping.is_set():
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
