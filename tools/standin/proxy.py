# SPDX-License-Identifier: Apache-2.0
"""A loopback-only HTTP proxy: CONNECT tunnels and forwarding of http:// requests."""

import base64
import ipaddress
import re
import selectors
import socket
import urllib.parse
from dataclasses import dataclass
from typing import List, Optional, Tuple

from .wire import _BadRequest, _read_request, _reason, _Server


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
