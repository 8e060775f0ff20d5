# SPDX-License-Identifier: Apache-2.0
"""Which certificate authorities a relay call trusts when the system's own store decides.

Each case runs the program in a private mount namespace in which a store made here is
bind-mounted over /etc/ssl/certs, OpenSSL's default directory (/usr/lib/ssl/certs links to
it) and the home of its default file (/usr/lib/ssl/cert.pem links to ca-certificates.crt
there). The machine's own store is never touched. Needs root for the mount namespace.

A store either holds hash links (what update-ca-certificates makes, and what the program
then looks certificates up in) or only the bundle file (what some systems ship); the
variables SSL_CERT_FILE and SSL_CERT_DIR each replace only their own default."""

import json
import os
import shutil
import subprocess

import pytest

import standin_relay
from program import BIN, BUILD, config_bytes, environment, make_link, posix_only

DRIVER = BUILD / "post-driver"
UNKNOWN_ISSUER = ("could not reach the relay: SSL certificate problem: unable to get local "
                  "issuer certificate\n")


def _can_unshare():
    if not shutil.which("unshare") or os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0


pytestmark = [
    posix_only("Windows trusts its certificate store, not a file or directory of authorities"),
    pytest.mark.skipif(not _can_unshare(), reason="needs root for a private mount namespace (unshare --mount)"),
]


def with_store(store, argv):
    """argv run where /etc/ssl/certs is `store`, for that process alone."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(store), *map(str, argv)]


def make_store(path, hashed=(), bundled=()):
    """A certificate directory: each CA of `hashed` as a PEM file with its hash link (as
    `openssl rehash` makes them), each of `bundled` in ca-certificates.crt."""
    path.mkdir()
    for i, ca in enumerate(hashed):
        ca.write(str(path / f"ca-{i}.pem"))
    if hashed:
        subprocess.run(["openssl", "rehash", str(path)], check=True, capture_output=True)
        assert any(len(n) == 10 and n[8] == "." for n in os.listdir(path)), "no hash links"
    # Written after the rehash, which would not take a file of several certificates anyway.
    (path / "ca-certificates.crt").write_bytes(b"".join(ca.cert_pem for ca in bundled))
    return path


def hashed_dir(path, *cas):
    """A directory for SSL_CERT_DIR: the CAs under their hash names."""
    path.mkdir()
    for i, ca in enumerate(cas):
        ca.write(str(path / f"ca-{i}.pem"))
    subprocess.run(["openssl", "rehash", str(path)], check=True, capture_output=True)
    return path


def post(store, server, **env):
    """post-driver against `server` with the store as the system's; (status, stdout, stderr)."""
    server.script(status=200, body=b"ok")
    r = subprocess.run(with_store(store, [DRIVER, server.base_url + "/i/abc",
                                          "application/octet-stream", "tok"]),
                       capture_output=True, env=environment(**env), timeout=60)
    return r.returncode, r.stdout, r.stderr.decode()


@pytest.fixture
def world(relay_factory, tmp_path):
    """Three authorities and their relays: `ours` signs the relay under test, `other` a
    second relay, and `unrelated` nothing that is called; plus a relay with our CA but a
    certificate for another name and one whose certificate has expired."""
    class World:
        pass
    w = World()
    w.tmp = tmp_path
    w.ours, w.other, w.unrelated = (standin_relay.CA(name=n) for n in
                                    ("our test CA", "other test CA", "unrelated test CA"))
    w.relay = relay_factory(https=True, ca=w.ours)
    w.other_relay = relay_factory(https=True, ca=w.other)
    w.wrong_name = relay_factory(https=True, ca=w.ours, cert_names=["other.example"])
    w.expired = relay_factory(https=True, ca=w.ours, expired_cert=True)
    return w


OK = (0, b"ok", "")


def test_a_store_of_hash_links_is_used_and_still_checks_every_certificate(world):
    store = make_store(world.tmp / "certs", hashed=[world.ours], bundled=[world.unrelated])
    assert post(store, world.relay) == OK
    assert post(store, world.other_relay) == (1, b"", UNKNOWN_ISSUER)
    assert post(store, world.wrong_name) == (
        1, b"", "could not reach the relay: SSL: no alternative certificate subject name "
        "matches target host name '127.0.0.1'\n")
    assert post(store, world.expired) == (
        1, b"", "could not reach the relay: SSL certificate problem: certificate has expired\n")
    for server in (world.other_relay, world.wrong_name, world.expired):
        assert server.requests == []


def test_with_hash_links_the_bundle_is_not_read(world):
    # The directory and the bundle of a system hold the same authorities; reading the bundle
    # as well would cost every run the parsing of them all.
    store = make_store(world.tmp / "certs", hashed=[world.unrelated], bundled=[world.ours])
    assert post(store, world.relay) == (1, b"", UNKNOWN_ISSUER)


def test_a_hash_link_that_is_a_fifo_holds_no_handshake(world):
    # Opened as OpenSSL's own directory lookup would, it would wait for a writer for ever.
    store = make_store(world.tmp / "certs", hashed=[world.ours, world.other])
    for name in os.listdir(store):
        if len(name) == 10 and name[8] == "." and os.path.realpath(store / name).endswith("ca-0.pem"):
            os.unlink(store / name)
            os.mkfifo(store / name)
    assert post(store, world.relay) == (1, b"", UNKNOWN_ISSUER)
    assert post(store, world.other_relay) == OK


def test_a_store_without_hash_links_falls_back_to_the_bundle(world):
    store = make_store(world.tmp / "certs", bundled=[world.unrelated, world.ours])
    assert post(store, world.relay) == OK
    assert post(store, world.other_relay) == (1, b"", UNKNOWN_ISSUER)
    assert post(store, world.wrong_name) == (
        1, b"", "could not reach the relay: SSL: no alternative certificate subject name "
        "matches target host name '127.0.0.1'\n")


@pytest.mark.parametrize("hashed_store", [True, False], ids=["hash-links", "bundle-only"])
def test_each_variable_replaces_only_its_own_default(world, hashed_store):
    if hashed_store:
        store = make_store(world.tmp / "certs", hashed=[world.ours], bundled=[world.unrelated])
    else:
        store = make_store(world.tmp / "certs", bundled=[world.ours])
    other_file = world.other.write(str(world.tmp / "other.pem"))
    other_dir = hashed_dir(world.tmp / "other-dir", world.other)
    # SSL_CERT_FILE replaces the bundle; the default directory still counts.
    env = dict(SSL_CERT_FILE=other_file)
    assert post(store, world.other_relay, **env) == OK
    assert post(store, world.relay, **env) == (OK if hashed_store else (1, b"", UNKNOWN_ISSUER))
    # SSL_CERT_DIR replaces the default directory; the bundle still counts.
    env = dict(SSL_CERT_DIR=other_dir)
    assert post(store, world.other_relay, **env) == OK
    assert post(store, world.relay, **env) == ((1, b"", UNKNOWN_ISSUER) if hashed_store else OK)
    # Both set: the system's store has no say.
    env = dict(SSL_CERT_FILE=other_file, SSL_CERT_DIR=other_dir)
    assert post(store, world.other_relay, **env) == OK
    assert post(store, world.relay, **env) == (1, b"", UNKNOWN_ISSUER)


def test_send_with_the_systems_store_alone(world):
    store = make_store(world.tmp / "certs", hashed=[world.ours], bundled=[world.ours])
    phones = [world.relay.add_link(name=n, read_ago=5) for n in ("a", "b")]
    cfg = world.tmp / "config.json"
    cfg.write_bytes(config_bytes([make_link(p.name, relay=world.relay.base_url, id=p.id,
                                            write=p.write, pub=p.pub, lid=p.lid)
                                  for p in phones]))
    r = subprocess.run(with_store(store, [BIN, "send", "--json", "disk full"]),
                       capture_output=True, env=environment(NIMBREL_LINK_CONFIG=cfg), timeout=60)
    assert (r.returncode, r.stderr) == (0, b"")
    assert json.loads(r.stdout)["sent"] == 2
    assert [o.name for o in world.relay.opened] == ["a", "b"]
    assert world.relay.connections == 1
