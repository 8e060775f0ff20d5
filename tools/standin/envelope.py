# SPDX-License-Identifier: Apache-2.0
"""Opens the sealed alerts that nimbrel-link posts, as the phone does."""

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HKDF_INFO = b"nimbrel-alert-key"
AAD_PREFIX = b"nimbrel-alert-v01"
POINT_LEN = 65
NONCE_LEN = 12
TAG_LEN = 16
ENVELOPE_OVERHEAD = POINT_LEN + NONCE_LEN + TAG_LEN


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
