# SPDX-License-Identifier: Apache-2.0
"""Running the built program the way a user or a monitoring system would."""

import os
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The folder that holds the programs under test: a build, or the wrappers that
# scripts/test-windows makes to run the Windows build under Wine in their place.
BUILD = pathlib.Path(os.environ.get("NIMBREL_BUILD", ROOT / "build"))
BIN = BUILD / "nimbrel-link"
WINDOWS = (BUILD / "target").exists() and (BUILD / "target").read_text().strip() == "windows"


def wine(*args, env=None, stdin=None, timeout=120, cwd=None):
    """Runs a program of Wine's (msiexec, reg, cmd) or tools/wine-run's own --init and --stop,
    in the Wine prefix that NIMBREL_WINEPREFIX of `env` names; stdout and stderr as bytes."""
    env = env if env is not None else environment()
    return subprocess.run([str(ROOT / "tools" / "wine-run"), *args], env=env, capture_output=True,
                          input=stdin if stdin is not None else b"", timeout=timeout, cwd=cwd)


def posix_only(reason):
    """Marks a test that cannot hold for the Windows build, with the reason."""
    import pytest
    return pytest.mark.skipif(WINDOWS, reason="not on Windows: " + reason)


def assert_owner_only(path):
    """The file or directory is its owner's alone: mode 0600 or 0700. On Windows that is an
    ACL, which Wine does not keep: the Windows unit tests check it where it can be seen."""
    if WINDOWS:
        return
    mode = path.stat().st_mode & 0o777
    assert mode == (0o700 if path.is_dir() else 0o600), (str(path), oct(mode))


def shown(path):
    """A path as the program under test shows it: on Windows under Wine, this machine's
    root is drive Z: and the separator a backslash."""
    path = str(path)
    if WINDOWS and path.startswith("/"):
        return "Z:" + path.replace("/", "\\")
    return path

# Variables of the outside world that must not leak into a test run.
_DROPPED = {
    "NIMBREL_LINK_CONFIG", "NIMBREL_RELAY", "XDG_CONFIG_HOME", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
    "ALL_PROXY", "all_proxy", "CURL_CA_BUNDLE", "NIMBREL_OUTBOX", "STATE_DIRECTORY",
}


def environment(**overrides):
    """The test environment: the outside world's variables minus the ones that steer the
    program, plus the given overrides (None removes a variable)."""
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def run(*args, env=None, stdin=None, timeout=60, cwd=None):
    """Runs nimbrel-link with the given arguments; stdout and stderr come back as bytes.
    stdin may be bytes (written and closed), None (an empty, closed stdin) or a file object."""
    if isinstance(stdin, (bytes, bytearray)):
        return subprocess.run([str(BIN), *args], input=stdin, capture_output=True,
                              env=env if env is not None else environment(), timeout=timeout, cwd=cwd)
    return subprocess.run([str(BIN), *args], stdin=stdin if stdin is not None else subprocess.DEVNULL,
                          capture_output=True, env=env if env is not None else environment(),
                          timeout=timeout, cwd=cwd)


def text(b):
    return b.decode("utf-8")


def replace_file(path, data):
    """Puts `data` (bytes or text) at `path` in one step, with the old file's mode: a daemon
    or a run that reads the file meanwhile sees the old bytes or the new ones, never a part."""
    path = pathlib.Path(path)
    new = path.with_name(f".{path.name}.swap")
    new.write_bytes(data if isinstance(data, bytes) else data.encode())
    if path.exists():
        shutil.copymode(path, new)
    os.replace(new, path)


LINK_KEYS = ("name", "relay", "id", "write", "pub", "lid", "enrolled", "last_sent", "last_error",
             "phone_last_read", "last_error_at")
OPTIONAL_KEYS = ("last_sent", "last_error", "phone_last_read", "last_error_at")


def make_link(name, **fields):
    """A link record as the program stores it: members in file order, optional ones left out
    when empty or 0."""
    link = {"name": name, "relay": "https://127.0.0.1:9/relay", "id": "id-" + name, "write": "w-" + name,
            "pub": "", "lid": "lid-" + name, "enrolled": 1_700_000_000}
    link.update(fields)
    return {k: link[k] for k in LINK_KEYS if k in link and not (k in OPTIONAL_KEYS and not link[k])}


def config_bytes(links):
    """The exact bytes the program writes for a configuration holding these links."""
    import json
    text = json.dumps({"links": links}, indent=2, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        text = text.replace(ch, esc)
    return (text + "\n").encode()


def failed_at(expected, cfg):
    """`expected` (a list of links) with each failure's time as the file at `cfg` recorded it:
    the time of the failed attempt, which a test cannot know beforehand."""
    import json
    import time
    stored = json.loads(open(cfg, "rb").read())["links"]
    for want, got in zip(expected, stored):
        if want.get("last_error"):
            assert abs(got["last_error_at"] - time.time()) < 600, got
            want["last_error_at"] = got["last_error_at"]
    return expected
