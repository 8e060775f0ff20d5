# SPDX-License-Identifier: Apache-2.0
"""The worked example in docs/protocol.md, checked with python's `cryptography` package.

Nothing here comes from nimbrel-link itself: the values are read from the document and every
step is redone with an unrelated implementation, the way a phone app would. The unit test
SealVector.DocumentedExampleComesOutOfSealWith checks the same document against our sealing
code, so the two cannot drift apart.
"""

import base64
import json
import os
import re

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "protocol.md")

KEY_LABEL = b"nimbrel-alert-key"
VERSION_LABEL = b"nimbrel-alert-v01"
HEX_ITEMS = ("phone_private", "phone_public", "ephemeral_private", "ephemeral_public", "nonce",
             "shared_secret", "aes_key", "envelope")


def read_vector():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Test vector\n", 1)[1]
    block = re.search(r"^```[a-z]*\n(.*?)^```", section, re.S | re.M).group(1)
    items, last = {}, None
    for line in block.splitlines():
        if not line.strip():
            continue
        if line[0] == " ":
            items[last] += line.strip()
        else:
            last, value = line.split(None, 1)
            items[last] = value.strip()
    vector = dict(items)
    for name in HEX_ITEMS:
        vector[name] = bytes.fromhex(items[name])
    vector["plaintext"] = items["plaintext"].encode("utf-8")
    vector["aad"] = items["aad"].encode("ascii")
    return vector


@pytest.fixture(scope="module")
def vector():
    return read_vector()


def point(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)


def p256(scalar):
    return ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())


def aes_key(shared_secret):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32),
                info=KEY_LABEL).derive(shared_secret)


def open_envelope(phone, envelope, link_id, version=VERSION_LABEL):
    assert len(envelope) >= 93 and envelope[0] == 4
    eph = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), envelope[:65])
    key = aes_key(phone.exchange(ec.ECDH(), eph))
    return AESGCM(key).decrypt(envelope[65:77], envelope[77:], version + link_id)


def test_documented_keys_belong_together(vector):
    assert point(p256(vector["phone_private"])) == vector["phone_public"]
    assert len(vector["phone_public"]) == 65 and vector["phone_public"][0] == 4
    assert base64.urlsafe_b64decode(vector["stored_key"]) == vector["phone_public"]
    assert point(p256(vector["ephemeral_private"])) == vector["ephemeral_public"]


def test_documented_envelope_opens_to_the_plaintext(vector):
    phone = p256(vector["phone_private"])
    envelope = vector["envelope"]
    link_id = vector["link_id"].encode("utf-8")

    assert len(envelope) == len(vector["plaintext"]) + 93
    assert envelope[:65] == vector["ephemeral_public"]
    assert envelope[65:77] == vector["nonce"]
    assert vector["aad"] == VERSION_LABEL + link_id

    eph = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), envelope[:65])
    shared = phone.exchange(ec.ECDH(), eph)
    assert shared == vector["shared_secret"]
    assert aes_key(shared) == vector["aes_key"]

    assert open_envelope(phone, envelope, link_id) == vector["plaintext"]
    alert = json.loads(vector["plaintext"])
    assert list(alert)[0] == "sev" and list(alert)[-1] == "at"
    assert alert["title"] == "replica lag > 30s on db-2"


def test_sealing_the_documented_inputs_gives_the_documented_bytes(vector):
    # Every byte of the envelope follows from the documented inputs, nothing else.
    phone_public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(),
                                                                vector["phone_public"])
    eph = p256(vector["ephemeral_private"])
    key = aes_key(eph.exchange(ec.ECDH(), phone_public))
    sealed = AESGCM(key).encrypt(vector["nonce"], vector["plaintext"], vector["aad"])
    assert point(eph) + vector["nonce"] + sealed == vector["envelope"]


@pytest.mark.parametrize("change", ["other link", "no link id", "flipped ciphertext bit",
                                    "flipped tag bit", "flipped nonce bit", "other version"])
def test_documented_envelope_refuses_changes(vector, change):
    phone = p256(vector["phone_private"])
    envelope = bytearray(vector["envelope"])
    link_id = vector["link_id"].encode("utf-8")
    version = VERSION_LABEL
    if change == "other link":
        link_id = b"5Rc5ZHqm3nkSwCFz"
    elif change == "no link id":
        link_id = b""
    elif change == "flipped ciphertext bit":
        envelope[100] ^= 1
    elif change == "flipped tag bit":
        envelope[-1] ^= 0x80
    elif change == "flipped nonce bit":
        envelope[70] ^= 1
    elif change == "other version":
        version = b"nimbrel-alert-v02"
    with pytest.raises(InvalidTag):
        open_envelope(phone, bytes(envelope), link_id, version)
