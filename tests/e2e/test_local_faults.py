# SPDX-License-Identifier: Apache-2.0
"""What a damaged, hostile or busy machine does to the program: special files and damaged
files at the configuration path, directories it may not use, text that is not UTF-8, and
other runs changing the file while a delivery is on its way."""

import json
import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest

from program import BIN, config_bytes, environment, make_link, posix_only, run, shown

SECRET = "SUPERSECRETTOKEN123"
FFFD = "\ufffd"


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "conf" / "config.json"


def store(cfg, relay, *names, **fields):
    links = []
    for name in names:
        l = relay.add_link(name=name, read_ago=0)
        links.append(make_link(name, relay=relay.base_url, id=l.id, write=l.write, pub=l.pub, lid=l.lid,
                               **fields))
    cfg.parent.mkdir(exist_ok=True)
    cfg.write_bytes(config_bytes(links))
    return links


def go(relay, cfg, *args, stdin=None, as_user=None, **env):
    env = environment(**{"NIMBREL_LINK_CONFIG": cfg, "SSL_CERT_FILE": relay.ca_file, **env})
    command = [str(BIN), *args]
    if as_user is not None:
        command = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups", *command]
    if isinstance(stdin, bytes):
        return subprocess.run(command, input=stdin, capture_output=True, env=env, timeout=30)
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)


# ---------------------------------------------------------------- what is at the path

COMMANDS = [["status"], ["status", "--json"], ["send", "t"], ["forget", "a"],
            ["enroll", "{code}", "--relay", "{relay}"]]


def special_path(kind, tmp_path):
    if kind == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        return path, "read {path}: not a regular file"
    if kind == "device":
        return "/dev/zero", "read {path}: not a regular file"
    if kind == "huge":
        path = tmp_path / "huge.json"
        with open(path, "wb") as f:
            f.truncate((64 << 20) + 1)  # sparse: nothing is really written
        return path, "read {path}: larger than 67108864 bytes"
    if kind == "under-a-file":
        (tmp_path / "afile").write_bytes(b"")
        return tmp_path / "afile" / "config.json", "open {path}: not a directory"
    if kind == "damaged":
        # A file cut short in the middle of a credential.
        path = tmp_path / "config.json"
        path.write_bytes(b'{"links":[{"name":"a","write":"' + SECRET.encode())
        return path, ("{path} is not valid JSON: parse error at line 1, column 51: syntax error "
                      "while parsing value - invalid string: missing closing quote")
    if kind == "nul-after":
        path = tmp_path / "config.json"
        path.write_bytes(b'{"links":[]}\x00' + SECRET.encode())
        return path, ("{path} is not valid JSON: parse error at line 1, column 13: syntax error "
                      "while parsing value - invalid literal; expected end of input")
    if kind == "overflow":
        # The library quotes a number too large for it whole.
        path = tmp_path / "config.json"
        path.write_bytes(b'{"links":[{"name":"a","enrolled":12345' + b"9" * 20 + b'e999}]}')
        return path, ("{path} is not valid JSON: parse error at line 1, column 62: number overflow")
    if kind == "wrong-type":
        path = tmp_path / "config.json"
        path.write_bytes(b'{"links":[{"name":"a","enrolled":"' + SECRET.encode() + b'"}]}')
        return path, ("{path} is not valid JSON: cannot read links[0].enrolled: expected a whole "
                      "number in the signed 64-bit range, found a string")
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["fifo", "device", "huge",
                                  pytest.param("under-a-file", marks=posix_only(
                                      "a file in place of a directory reads as a missing path")),
                                  "damaged", "nul-after", "overflow", "wrong-type"])
def test_what_stands_at_the_configuration_path(relay, tmp_path, kind):
    path, error = special_path(kind, tmp_path)
    before = open(path, "rb").read(100) if kind not in ("fifo", "device", "under-a-file") else None
    phone = relay.new_phone()
    for args in COMMANDS:
        args = [a.format(code=phone.new_code(), relay=relay.base_url) for a in args]
        started = time.monotonic()
        r = go(relay, path, *args)
        assert time.monotonic() - started < 10, args  # never a hang
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", (error.format(path=shown(path)) + "\n").encode()), args
    assert relay.requests == []  # no code spent, nothing sent
    if before is not None:
        assert open(path, "rb").read(100) == before
    assert not os.path.exists(str(path) + ".new")


def subject_hash(ca_file):
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca_file)], check=True,
                          capture_output=True, text=True).stdout.strip()


UNKNOWN_ISSUER = "could not reach the relay: SSL certificate problem: unable to get local issuer certificate"


@posix_only("Windows has no FIFOs in its file system")
@pytest.mark.parametrize("where", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_trust_files_that_are_not_regular_files(relay, cfg, tmp_path, where):
    # A FIFO where the authorities are looked for: the TLS library would wait on it for ever.
    store(cfg, relay, "a")
    fifo = tmp_path / "ca-fifo"
    if where == "SSL_CERT_FILE":
        os.mkfifo(fifo)
        env = dict(SSL_CERT_FILE=fifo)
        problem = f"could not reach the relay: error setting certificate file: read {fifo}: not a regular file"
    else:
        # Named after the relay's authority, and trusted files that do not hold it.
        other = tmp_path / "other.pem"
        other.write_bytes(__import__("standin_relay").CA(name="another CA").cert_pem)
        (tmp_path / "certs").mkdir()
        os.mkfifo(tmp_path / "certs" / (subject_hash(relay.ca_file) + ".0"))
        shutil.copy(relay.ca_file, tmp_path / "certs" / (subject_hash(relay.ca_file) + ".1"))
        env = dict(SSL_CERT_FILE=other, SSL_CERT_DIR=tmp_path / "certs")
        problem = UNKNOWN_ISSUER
    r = go(relay, cfg, "send", "t", **env)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"a: {problem}\n".encode())
    assert relay.requests == []


# ---------------------------------------------------------------- directories we may not use

NOBODY = 65534


@pytest.fixture
def own_tree(relay):
    """A directory this test run's user owns and can reach, with a copy of the relay's CA
    inside; as root, it belongs to an unprivileged user whose runs obey the mode bits."""
    import tempfile
    top = tempfile.mkdtemp(prefix="nimbrel-perm-")
    user = NOBODY if os.geteuid() == 0 else None
    shutil.copy(relay.ca_file, os.path.join(top, "ca.pem"))
    os.chmod(os.path.join(top, "ca.pem"), 0o644)
    os.chmod(top, 0o755)
    if user is not None:
        os.chown(top, user, user)
    yield pathlib.Path(top), user
    for root, dirs, _ in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o700)
    shutil.rmtree(top)


@posix_only("access is a matter of ACLs there, not of mode bits")
@pytest.mark.skipif(shutil.which("setpriv") is None, reason="setpriv (util-linux) is needed to drop root")
@pytest.mark.parametrize("mode", [0o300, 0o500], ids=["not-readable", "not-writable"])
def test_a_directory_the_run_may_not_use(relay, own_tree, mode):
    top, user = own_tree
    cfg = top / "conf" / "config.json"
    store(cfg, relay, "a")
    if user is not None:
        for path in (cfg.parent, cfg):
            os.chown(path, user, user)
    before = cfg.read_bytes()
    ca = top / "ca.pem"
    cfg.parent.chmod(mode)
    try:
        # send: the alert goes out and the exit status says so, whatever the bookkeeping.
        r = go(relay, cfg, "send", "t", as_user=user, SSL_CERT_FILE=ca)
        assert (r.returncode, r.stdout) == (0, b"sent to 1 phone(s)\n")
        if mode == 0o300:  # the lock cannot be had: the operator hears of it
            assert r.stderr == (f"warning: the delivery was not recorded: open {cfg.parent}: "
                                "permission denied\n").encode()
        else:  # locked, but not writable: dropped without a word
            assert r.stderr == b""
        r = go(relay, cfg, "send", "--json", "t", as_user=user, SSL_CERT_FILE=ca)
        assert (r.returncode, r.stderr, json.loads(r.stdout)["ok"]) == (0, b"", True)
        # enroll: a code is spent only when its answer can be kept.
        if mode == 0o500:
            code = relay.new_phone().new_code()
            r = go(relay, cfg, "enroll", code, "--relay", relay.base_url, as_user=user, SSL_CERT_FILE=ca)
            assert (r.returncode, r.stdout, r.stderr) == (
                1, b"", f"cannot write to {cfg.parent}: permission denied\n".encode())
            assert relay.find_requests("/link") == []
    finally:
        cfg.parent.chmod(0o700)
    assert cfg.read_bytes() == before and len(relay.opened) == 2


# ---------------------------------------------------------------- text that is not UTF-8

BYTE_ORDERS = {
    "utf-8 with a byte order mark": lambda text: b"\xef\xbb\xbf" + text.encode(),
    "utf-16le with a byte order mark": lambda text: b"\xff\xfe" + text.encode("utf-16-le"),
    "utf-16be with a byte order mark": lambda text: b"\xfe\xff" + text.encode("utf-16-be"),
}


@pytest.mark.parametrize("encode", BYTE_ORDERS.values(), ids=BYTE_ORDERS.keys())
def test_text_that_a_byte_order_mark_opens(relay, cfg, encode):
    # What Windows tools and PowerShell write, in the file and on standard input alike.
    (link,) = store(cfg, relay, "caf\u00e9")
    cfg.write_bytes(encode(json.dumps({"links": [link]}, ensure_ascii=False)))
    r = go(relay, cfg, "send", "--stdin", "--to", "CAF\u00c9",
           stdin=encode('{"title":"disk \u2014 full","detail":"\U0001f600"}'))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", b"")
    opened = relay.opened[-1].alert
    assert (opened["title"], opened["detail"]) == ("disk \u2014 full", "\U0001f600")
    # The bookkeeping save writes the file back as plain UTF-8.
    assert json.loads(cfg.read_bytes())["links"][0]["name"] == "caf\u00e9"
    r = go(relay, cfg, "send", "--stdin", stdin=encode('{"title":"x"}') + b"\x00")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.startswith(b"stdin is not valid JSON: parse error at line 1, column 14: ")

def test_text_that_is_not_utf8_does_not_lose_the_alert(relay, cfg):
    store(cfg, relay, "a")
    # A monitoring system piping Latin-1 log text.
    r = go(relay, cfg, "send", "--stdin", stdin=b'{"title":"caf\xe9 down","detail":"\\ud800 \xff"}')
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", b"")
    alert = relay.opened[-1].alert
    assert (alert["title"], alert["detail"]) == (f"caf{FFFD} down", f"{FFFD} {FFFD}")
    r = go(relay, cfg, "send", "--stdin", stdin=b'{"title":"x"}\x00{"title":"y"}')
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == (b"stdin is not valid JSON: parse error at line 1, column 14: syntax error while "
                        b"parsing value - invalid literal; expected end of input\n")


def test_a_name_that_is_not_utf8_is_found_again(relay, cfg):
    cfg.parent.mkdir()
    name = b"ph\xffone"
    code = relay.new_phone().new_code()
    r = go(relay, cfg, "enroll", code, "--name", name, "--relay", relay.base_url)
    shown = f'"ph{FFFD}one"'.encode()
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(b"Linked as " + shown + b". 1 phone(s)")
    assert json.loads(cfg.read_bytes())["links"][0]["name"] == f"ph{FFFD}one"
    r = go(relay, cfg, "send", "--to", name, "t")
    assert (r.returncode, r.stdout) == (0, b"sent to 1 phone(s)\n")
    r = go(relay, cfg, "forget", name)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(b"Forgotten " + shown + b" here.")


# ---------------------------------------------------------------- runs that overlap

def test_an_older_runs_bookkeeping_never_overwrites_a_newer_one(relay, cfg):
    # While these deliveries wait on the relay, another run changes each link: "renewed" is
    # enrolled again (same ID, new credential), "newer" gets a success later than ours, and
    # "failing" gets one too while ours fails. None of ours may land on them.
    links = store(cfg, relay, "renewed", "newer", "failing", "plain")
    relay.script(f"/i/{links[2]['id']}", status=500, delay=0.5)
    relay.script("deliver", times=3, delay=0.5)
    p = subprocess.Popen([str(BIN), "send", "t"], env=environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert relay.wait_for(lambda r: len(r.requests) >= 1)
    future = int(time.time()) + 3600
    changed = json.loads(cfg.read_bytes())["links"]
    changed[0]["write"] = "w-new"
    changed[1]["last_sent"] = future
    changed[2]["last_sent"] = future
    cfg.write_bytes(config_bytes(changed))
    assert p.wait(timeout=30) == 0  # three phones took it
    after = json.loads(cfg.read_bytes())["links"]
    assert after[:3] == changed[:3]
    assert after[3]["last_sent"] > 0 and after[3]["phone_last_read"] > 0
