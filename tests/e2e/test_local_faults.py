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

from program import BIN, WINDOWS, config_bytes, environment, make_link, posix_only, replace_file, run, shown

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
    writable = mode == 0o300  # files can be made there, though it cannot be listed
    try:
        # send: the alert goes out and the exit status says so, whatever the bookkeeping,
        # which is kept where the directory lets it be written and dropped without a word
        # where it does not.
        r = go(relay, cfg, "send", "t", as_user=user, SSL_CERT_FILE=ca)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", b"")
        assert (json.loads(cfg.read_bytes())["links"][0].get("last_sent", 0) > 0) == writable
        r = go(relay, cfg, "send", "--json", "t", as_user=user, SSL_CERT_FILE=ca)
        assert (r.returncode, r.stderr, json.loads(r.stdout)["ok"]) == (0, b"", True)
        # enroll: a code is spent only when its answer can be kept, under the lock.
        code = relay.new_phone().new_code()
        r = go(relay, cfg, "enroll", code, "--relay", relay.base_url, "--name", "b",
               as_user=user, SSL_CERT_FILE=ca)
        if writable:
            assert (r.returncode, r.stderr) == (0, b""), r.stderr
            assert [l["name"] for l in json.loads(cfg.read_bytes())["links"]] == ["a", "b"]
            r = go(relay, cfg, "forget", "b", as_user=user, SSL_CERT_FILE=ca)
            assert r.returncode == 0, r.stderr
        else:
            assert (r.returncode, r.stdout, r.stderr) == (
                1, b"", f"cannot write to {cfg.parent}: permission denied\n".encode())
            assert relay.find_requests("/link") == []
            assert cfg.read_bytes() == before
    finally:
        cfg.parent.chmod(0o700)
    assert not cfg.with_name("config.json.new").exists()
    assert len(relay.opened) == 2


# ---------------------------------------------------------------- the temporary file

LEFT_BEHIND = b'{"links":[{"name":"gone","write":"' + SECRET.encode() + b'"}]}'


@pytest.mark.parametrize("args", [["send", "--to", "nobody", "t"], ["send", "t"], ["forget", "b"],
                                  ["enroll", "{code}", "--relay", "{relay}"]],
                         ids=["send-that-changes-nothing", "send", "forget", "enroll"])
def test_every_run_that_takes_the_lock_removes_a_temporary_file_left_behind(relay, cfg, args):
    # A save that failed, or a run that was killed, left the temporary file with a forgotten
    # link's credential in it; a save that writes the same bytes as the file holds writes
    # nothing, but the file left behind goes all the same.
    store(cfg, relay, "a", "b")
    left = cfg.with_name("config.json.new")
    left.write_bytes(LEFT_BEHIND)
    args = [a.format(code=relay.new_phone().new_code(), relay=relay.base_url) for a in args]
    before = cfg.read_bytes()
    r = go(relay, cfg, *args)
    assert r.returncode == (1 if args[1:3] == ["--to", "nobody"] else 0), r.stderr
    assert SECRET.encode() not in r.stdout + r.stderr
    assert not left.exists()
    assert (cfg.read_bytes() == before) == (args[1:3] == ["--to", "nobody"])


def limit_file_size(limit):
    """For a child process (Wine's too): writing past `limit` bytes to a file fails (as on a
    full disk) instead of ending the process."""
    def apply():
        import resource
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_a_save_that_fails_half_way_leaves_nothing_of_it(relay, cfg):
    # Every save of these links is larger than what may be written: the disk is "full"
    # after 200 bytes, half-way through a credential.
    store(cfg, relay, "a", "b", "c")
    before = cfg.read_bytes()
    new = cfg.with_name("config.json.new")
    env = environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file)
    outcomes = []
    for args in (["send", "t"], ["forget", "b"]):
        r = subprocess.run([str(BIN), *args], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                           timeout=30, preexec_fn=limit_file_size(200))
        outcomes.append((r.returncode, r.stderr))
        assert not new.exists(), args
        assert cfg.read_bytes() == before, args
    # Wine tells the limit as a general failure; a full disk there is error 112.
    reason = "general failure (error 31)" if WINDOWS else "file too large"
    assert outcomes == [(0, b""), (1, f"write {shown(new)}: {reason}\n".encode())]
    assert len(relay.opened) == 3


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv" if not WINDOWS else "chattr") is None,
                    reason="needs root, and setpriv (or chattr for Wine) to leave a file we may not open")
def test_a_temporary_file_that_nobody_holds_and_we_may_not_open(relay, own_tree):
    # Left by another account: not a run to wait for (send would wait 5 s, forget 30 s,
    # blaming a run that does not exist), but a failure at once with its real cause, which
    # send keeps to itself since only a run that holds the lock is worth a word.
    top, user = own_tree
    cfg = top / "conf" / "config.json"
    store(cfg, relay, "a", "b")
    new = cfg.with_name("config.json.new")
    new.write_bytes(LEFT_BEHIND)
    if WINDOWS:
        # Wine run by root opens every file it is asked to; one that may not be changed
        # it may not open for writing, which Windows calls "access denied".
        subprocess.run(["chattr", "+i", str(new)], check=True)
    else:
        for path in (cfg.parent, cfg):
            os.chown(path, user, user)
        new.chmod(0o600)  # root's own
    before = cfg.read_bytes()
    user = None if WINDOWS else user
    try:
        r = go(relay, cfg, "send", "t", as_user=user, SSL_CERT_FILE=top / "ca.pem")
        assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 2 phone(s)\n", b"")
        r = go(relay, cfg, "forget", "b", as_user=user, SSL_CERT_FILE=top / "ca.pem")
        reason = "access denied (error 5)" if WINDOWS else "permission denied"
        assert (r.returncode, r.stdout, r.stderr) == (
            1, b"", f"open {shown(new)}: {reason}\n".encode())
    finally:
        if WINDOWS:
            subprocess.run(["chattr", "-i", str(new)], check=True)
    assert cfg.read_bytes() == before and new.read_bytes() == LEFT_BEHIND


def test_a_configuration_deeper_than_the_classic_windows_limit(relay, tmp_path):
    # Past 260 characters, where Windows' file calls need the long form of a path.
    cfg = tmp_path.joinpath(*["d" * 60] * 5, "config.json")
    assert len(shown(cfg)) > 300
    cfg.parent.mkdir(parents=True)
    store(cfg, relay, "a", "b")
    assert go(relay, cfg, "send", "--to", "a", "t").returncode == 0
    assert go(relay, cfg, "forget", "b").returncode == 0
    r = go(relay, cfg, "status", "--json")
    assert r.returncode == 0, r.stderr
    (link,) = json.loads(r.stdout)["links"]
    assert link["name"] == "a" and link["last_sent"] > 0


def test_enroll_spends_no_code_when_a_directory_stands_where_the_save_writes(relay, cfg):
    store(cfg, relay, "a")
    before = cfg.read_bytes()
    (cfg.parent / "config.json.new").mkdir()
    code = relay.new_phone().new_code()
    r = go(relay, cfg, "enroll", code, "--relay", relay.base_url)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", f"remove {shown(cfg)}.new: {'access denied (error 5)' if WINDOWS else 'is a directory'}\n".encode())
    assert relay.find_requests("/link") == [] and cfg.read_bytes() == before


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


@posix_only("arguments are UTF-16 there: bytes that are not UTF-8 never reach the program")
def test_a_name_that_is_not_utf8_is_found_again(relay, cfg):
    cfg.parent.mkdir()
    name = b"ph\xffone"
    code = relay.new_phone().new_code()
    r = go(relay, cfg, "enroll", code, "--name", name, "--relay", relay.base_url)
    stored = f'"ph{FFFD}one"'.encode()
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(b'Linked as "ph\\xffone". 1 phone(s)')  # as typed
    assert json.loads(cfg.read_bytes())["links"][0]["name"] == f"ph{FFFD}one"
    r = go(relay, cfg, "send", "--to", name, "t")
    assert (r.returncode, r.stdout) == (0, b"sent to 1 phone(s)\n")
    r = go(relay, cfg, "forget", name)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(b"Forgotten " + stored + b" here.")  # as stored


# ---------------------------------------------------------------- runs that overlap

def start_send(relay, cfg, *args):
    return subprocess.Popen([str(BIN), "send", *args], env=environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def next_second():
    """Waits until the clock's whole second has changed, so that what follows is newer."""
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.05)


def test_a_run_that_saves_last_keeps_a_newer_runs_news(relay, cfg):
    # The first run delivers to "a", then waits on "b"'s relay. Meanwhile a second run fails
    # on "a", "renewed" is enrolled again (same ID, new credential), and the first run's
    # outcome may then land only where it is news: a's newer failure stays.
    links = store(cfg, relay, "a", "renewed", "b")
    release = threading.Event()
    relay.script(f"/i/{links[2]['id']}", hold=release)
    first = start_send(relay, cfg, "t")
    try:
        assert relay.wait_for(lambda r: len(r.requests) >= 3, timeout=30)  # a and renewed taken, b held
        next_second()
        relay.script(f"/i/{links[0]['id']}", status=500)
        second = go(relay, cfg, "send", "--to", "a", "t2")
        assert (second.returncode, second.stderr) == (1, b"a: the relay said 500\n")
        changed = json.loads(cfg.read_bytes())["links"]
        changed[1]["write"] = "w-new"
        replace_file(cfg, config_bytes(changed))  # in one step, as the enrolment's save does
    finally:
        release.set()
    assert first.wait(timeout=30) == 0
    after = json.loads(cfg.read_bytes())["links"]
    assert after[0]["last_error"] == "the relay said 500"  # the newer news
    assert after[0]["last_sent"] > 0  # the first run's delivery, no older than before
    assert after[1] == changed[1]  # not the same link any more
    assert after[2]["last_sent"] > 0 and "last_error" not in after[2]


def test_a_stored_time_in_the_future_holds_no_news_back(relay, cfg):
    # A clock that was set back: the file says the last delivery was an hour from now.
    future = int(time.time()) + 3600
    links = store(cfg, relay, "a", last_sent=future, phone_last_read=future)
    relay.script("deliver", status=500)
    assert go(relay, cfg, "send", "t").returncode == 1
    assert json.loads(cfg.read_bytes())["links"][0]["last_error"] == "the relay said 500"
    assert go(relay, cfg, "send", "t").returncode == 0
    saved = json.loads(cfg.read_bytes())["links"][0]
    assert "last_error" not in saved and saved["last_sent"] <= time.time() and links


def test_news_of_one_second_in_order(relay, cfg):
    # A success, a refusal and a success again, one after another (often within one second):
    # the last word is the last run's.
    store(cfg, relay, "a")
    for status, code in ((None, 0), (500, 1), (None, 0)):
        if status:
            relay.script("deliver", status=status)
        assert go(relay, cfg, "send", "t").returncode == code
    assert "last_error" not in json.loads(cfg.read_bytes())["links"][0]


def test_a_copy_forgotten_during_a_send_keeps_its_news_to_itself(relay, cfg):
    # Two links to one inbox with one credential, "x" through a relay that is down. x is
    # forgotten while the run waits on y: x's failure must not land on y, which took it.
    l = relay.add_link(name="y", read_ago=0)
    links = [make_link("x", relay="https://127.0.0.1:1/relay", id=l.id, write=l.write, pub=l.pub),
             make_link("y", relay=relay.base_url, id=l.id, write=l.write, pub=l.pub)]
    cfg.parent.mkdir()
    cfg.write_bytes(config_bytes(links))
    release = threading.Event()
    relay.script("deliver", hold=release)
    p = start_send(relay, cfg, "t")
    try:
        assert relay.wait_for(lambda r: len(r.requests) >= 1, timeout=30)
        assert go(relay, cfg, "forget", "x").returncode == 0
    finally:
        release.set()
    assert p.wait(timeout=30) == 0
    (y,) = json.loads(cfg.read_bytes())["links"]
    assert (y["name"], y.get("last_error"), y["last_sent"] > 0) == ("y", None, True)
