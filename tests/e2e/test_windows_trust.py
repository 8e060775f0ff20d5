# SPDX-License-Identifier: Apache-2.0
"""The trust Windows itself decides: with neither SSL_CERT_FILE nor SSL_CERT_DIR set, a
relay's certificate is checked by the system's chain engine, as Windows checks it for its
own programs: the user's trusted roots, intermediate authorities from the CA store (the
server need not send them), the Disallowed store, and revocation lists. Each case puts
certificates into the current user's stores of the Wine prefix (cert-store, a program of
the build) and takes them out again."""

import http.server
import subprocess
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import standin_relay
from program import BUILD, WINDOWS, config_bytes, environment, make_link, run

pytestmark = pytest.mark.skipif(not WINDOWS, reason="Windows only: its certificate stores")

# A run with one link names it before its problem.
CA_TROUBLE = "p: could not reach the relay: SSL certificate problem: "


@pytest.fixture
def stores(tmp_path):
    """put(store, pem) adds certificates (or a revocation list) to a store of the current
    user; everything put is taken out again at teardown."""
    put_back = []

    def run_store(action, store, pem):
        path = tmp_path / f"store-{len(put_back)}.pem"
        path.write_bytes(pem)
        r = run_tool(action, store, path)
        assert r.returncode == 0, r.stderr
        return path

    def put(store, pem, crl=False):
        path = run_store("add-crl" if crl else "add", store, pem)
        if not crl:
            put_back.append((store, path))

    yield put
    for store, path in reversed(put_back):
        run_tool("remove", store, path)


def run_tool(*args):
    return subprocess.run([str(BUILD / "cert-store"), *map(windows_path, args)], env=environment(),
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=60)


def windows_path(arg):
    arg = str(arg)
    return "Z:" + arg.replace("/", "\\") if arg.startswith("/") else arg


def send(relay, tmp_path, **env):
    link = relay.add_link(name="p", read_ago=0)
    cfg = tmp_path / "config.json"
    cfg.write_bytes(config_bytes([make_link("p", relay=relay.base_url, id=link.id, write=link.write,
                                            pub=link.pub)]))
    return run("send", "t", env=environment(NIMBREL_LINK_CONFIG=cfg, **env))


@pytest.fixture
def crl_server():
    """An HTTP server of revocation lists: publish(pem) -> the URL where it now stands."""
    published = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = published.get(self.path)
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "application/pkix-crl")
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def url(name):
        return f"http://127.0.0.1:{server.server_port}/{name}.crl"

    def publish(name, der):
        published[f"/{name}.crl"] = der

    yield url, publish
    server.shutdown()


def der_crl(pem):
    return x509.load_pem_x509_crl(pem).public_bytes(serialization.Encoding.DER)


def test_a_root_in_the_users_store_is_trusted(relay_factory, stores, tmp_path):
    relay = relay_factory(https=True)
    assert send(relay, tmp_path).stderr.decode() == CA_TROUBLE + "unable to get local issuer certificate\n"
    stores("Root", relay.ca.cert_pem)
    r = send(relay, tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", b"")


def test_an_intermediate_the_server_does_not_send_comes_from_the_ca_store(relay_factory, stores, tmp_path):
    root = standin_relay.CA(name="stand-in root", path_length=1)
    intermediate = standin_relay.CA(name="stand-in intermediate", issuer=root)
    relay = relay_factory(https=True, ca=intermediate)  # it serves its own certificate alone
    stores("Root", root.cert_pem)
    assert send(relay, tmp_path).stderr.decode() == CA_TROUBLE + "unable to get local issuer certificate\n"
    stores("CA", intermediate.cert_pem)
    r = send(relay, tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize("distrusted", ["server", "authority"])
def test_the_disallowed_store_overrides_a_trusted_root(relay_factory, stores, tmp_path, distrusted):
    relay = relay_factory(https=True)
    stores("Root", relay.ca.cert_pem)
    stores("Disallowed", relay.cert_pem if distrusted == "server" else relay.ca.cert_pem)
    r = send(relay, tmp_path)
    assert (r.returncode, r.stderr.decode()) == (1, CA_TROUBLE + "certificate rejected\n")


@pytest.mark.parametrize("listed, expected", [
    (True, (1, CA_TROUBLE + "certificate revoked\n")),
    (False, (0, "")),  # a revocation list out of reach does not stop delivery
], ids=["revoked", "list-out-of-reach"])
def test_revocation(relay_factory, stores, crl_server, tmp_path, listed, expected):
    url, publish = crl_server
    ca = standin_relay.CA(name="stand-in revoking CA")
    relay = relay_factory(https=True, ca=ca, crl_url=url("revoked" if listed else "missing"))
    stores("Root", ca.cert_pem)
    if listed:
        serial = x509.load_pem_x509_certificate(relay.cert_pem).serial_number
        publish("revoked", der_crl(ca.crl(revoked=[serial])))
    r = send(relay, tmp_path)
    assert (r.returncode, r.stderr.decode()) == expected


def test_a_certificate_file_replaces_the_system_store(relay_factory, stores, tmp_path):
    relay = relay_factory(https=True)
    stores("Root", relay.ca.cert_pem)
    other = standin_relay.CA(name="some other CA").write(str(tmp_path / "other.pem"))
    r = send(relay, tmp_path, SSL_CERT_FILE=other)
    assert (r.returncode, r.stderr.decode()) == (1, CA_TROUBLE + "unable to get local issuer certificate\n")
