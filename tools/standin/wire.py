# SPDX-License-Identifier: Apache-2.0
"""HTTP/1.1 plumbing shared by the relay and the proxy: reading requests, and a threaded
server that counts and tracks its connections."""

import http
import json
import socket
import socketserver
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import List, Optional, Tuple

MAX_LINE = 65536
MAX_HEADERS = 200
MAX_REQUEST_BODY = 64 << 20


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


class _BadRequest(Exception):
    pass


def _read_line(rfile):
    line = rfile.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise _BadRequest("line too long")
    return line


def _read_request(rfile, sock, send_continue=True):
    """Read one request; None on a clean end of stream before a request."""
    req = _read_head(rfile)
    if req is not None:
        _read_body(rfile, sock, req, send_continue)
    return req


def _read_head(rfile):
    """Read a request's line and headers, leaving its body unread; None on a clean end of
    stream before a request."""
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
    return Request(method=method, target=target, path=path, version=version,
                   headers=headers, body=b"", time=time.time())


def _read_body(rfile, sock, req, send_continue=True):
    """Read the body that the head of `req` announces into req.body; a client that waits
    for "100 Continue" is told to go on first."""
    version = req.version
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
        self._not_listening = False
        self._held = None  # the port, bound but not listening, once the server stopped listening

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
        if self._held is not None:
            self._held.close()
            self._held = None
        self._server = None

    def stop_listening(self):
        """Refuses every new connection from now on, as a server that went away does, while
        the connections already open stay as they are. The port stays bound, though nothing
        listens on it, so that no other server takes it meanwhile."""
        with self._lock:
            if self._server is None or self._not_listening:
                return
            self._not_listening = True
            server = self._server
        # The accept loop ends first (it would spin on a socket that no longer listens); it
        # takes the lock to count a connection, so it is not held here.
        server.shutdown()
        try:
            server.socket.shutdown(socket.SHUT_RDWR)  # on Linux, the end of its listening
        except OSError:
            pass
        # A socket bound to the port that never listens: a connection to it is refused.
        held = socket.socket(server.address_family, socket.SOCK_STREAM)
        try:
            held.bind(server.server_address[:2])
        except OSError:
            held.close()
            held = None
        server.server_close()
        with self._lock:
            self._held = held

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
