# SPDX-License-Identifier: Apache-2.0
"""The phone's side: its key pair and enrolment codes, its links, and the alerts it opened."""

import base64
from dataclasses import dataclass, field
from typing import Any, List, Optional

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

CODE_TTL = 30 * 60
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"  # no I/O/0/1: read aloud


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
