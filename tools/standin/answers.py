# SPDX-License-Identifier: Apache-2.0
"""Scripted answers: how the relay misbehaves on request, and the bodies it makes for it."""

import json
import struct
import threading
import zlib
from dataclasses import dataclass
from typing import Any, Optional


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


# ---------------------------------------------------------------- faults

# How a relay fails, by name. "close" ends the connection with a FIN (no TLS close_notify),
# "reset" with a RST once what was sent before it has arrived.
#   refuse              the relay goes away: it closes this connection unanswered and refuses
#                       every new one from then on
#   tls-alert           the relay closes this connection unanswered and answers the handshake
#                       of every new one with a fatal alert (HTTPS only)
#   close/reset-before-body   once the request's headers are in, before its body is read
#   close/reset-after-body    once the whole request is in, without a word
#   close/reset-after-status  after the status line of its answer
#   close/reset-in-headers    in the middle of the answer's headers
#   close/reset-in-body       in the middle of the answer's body
#   stall               reads the request and says nothing until the answer's `hold` event is
#                       set (or the relay stops), then closes
#   unavailable         answers 503 {"error":"unavailable"}
# Faults that strike once the body is in act on the request first (the alert reaches the
# phone): a relay that took an alert and died answering is what a client must survive without
# posting twice. The others leave it alone.
_ENDINGS = ("before-body", "after-body", "after-status", "in-headers", "in-body")
FAULTS = ("refuse", "tls-alert", "stall", "unavailable") + tuple(
    "%s-%s" % (how, where) for where in _ENDINGS for how in ("close", "reset"))
EARLY_FAULTS = ("close-before-body", "reset-before-body")
ACTING_FAULTS = tuple(f for f in FAULTS
                      if f.endswith(_ENDINGS[1:]) or f == "stall")


# ---------------------------------------------------------------- answers

_REPLACING = ("status", "body", "redirect", "gzip", "gzip_bomb", "oversize", "raw", "fault")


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
    hold: Any = None  # a threading.Event to wait for (at most 60 s) before answering
    stall_after: Optional[int] = None
    stall_for: Optional[float] = None
    drop: Any = False
    raw: Optional[bytes] = None
    close: bool = False
    process: bool = False
    fault: Optional[str] = None  # one of FAULTS

    def __post_init__(self):
        if self.framing not in ("length", "chunked", "close"):
            raise ValueError("framing must be length, chunked or close")
        if self.fault is not None and self.fault not in FAULTS:
            raise ValueError("fault must be one of " + ", ".join(FAULTS))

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
