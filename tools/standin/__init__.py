# SPDX-License-Identifier: Apache-2.0
"""Stand-in relay and phone for nimbrel-link end-to-end tests and demos, by role:

    envelope  opening sealed alerts, as the phone does
    ca        a throwaway certificate authority
    wire      HTTP/1.1 request reading and the threaded server base
    answers   scripted misbehaviour (Answer, Script, the named FAULTS) and the bodies it sends
    phone     phones, their links and the alerts they opened
    relay     the relay itself
    proxy     a loopback-only HTTP proxy
    cli       the command line (tools/standin_relay.py runs it)

tools/standin_relay.py documents the whole API and re-exports it.
"""

from .answers import FAULTS, Answer, Script, gzip_bomb
from .ca import CA
from .cli import main
from .envelope import EnvelopeError, open_envelope
from .phone import Failure, Link, Opened, Phone
from .proxy import Proxy, ProxyRecord
from .relay import Relay
from .wire import Request

# Constants that callers of the single-file stand-in could read.
from .cli import CLI_EPILOG  # noqa: F401
from .envelope import (AAD_PREFIX, ENVELOPE_OVERHEAD, HKDF_INFO, NONCE_LEN,  # noqa: F401
                       POINT_LEN, TAG_LEN)
from .phone import CODE_ALPHABET, CODE_TTL  # noqa: F401
from .relay import DELIVERY_RE  # noqa: F401
from .wire import MAX_HEADERS, MAX_LINE, MAX_REQUEST_BODY  # noqa: F401

__all__ = [
    "Answer", "CA", "EnvelopeError", "FAULTS", "Failure", "Link", "Opened", "Phone",
    "Proxy", "ProxyRecord", "Relay", "Request", "Script", "gzip_bomb",
    "open_envelope", "main",
]
