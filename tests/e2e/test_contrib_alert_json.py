# SPDX-License-Identifier: Apache-2.0
"""nimbrel-alert-json: any text becomes one alert that `send --stdin` delivers as it was meant."""

import json
import socket
import subprocess

import pytest

from contrib_support import PYTHON, helper, linked, run_helper, shown  # noqa: F401
from program import BIN

HOST = socket.gethostname() or "a server"
LT = "<"


def build(args, env, stdin=None):
    return run_helper("nimbrel-alert-json", *args, env=env, stdin=stdin)


# (arguments, stdin, what the phone opens besides source and time)
DELIVERED = [
    # Leading dashes are text, not flags: the traps of the command line.
    ([b"title=--partition /var 100%", b"detail=--db", b"service=--db"], None,
     dict(sev="sev2", service="--db", title="--partition /var 100%", detail="--db",
          key="--db|--partition /var 100%")),
    # Quotes, tabs and new lines: fields other than detail become one line.
    ([b'title=say "hi"\n\tthere  ', b"detail=line 1\r\nline 2\rline 3\n\n", b"key=h!s"], None,
     dict(sev="sev2", title='say "hi" there', detail="line 1\nline 2\nline 3", key="h!s")),
    # Bytes that are not UTF-8, terminal colours, other control characters, separators.
    ([b"title=caf\xe9 \xff ok", b"detail=\x1b[31mred\x1b[0m \x07bell \xe2\x80\xa8<&>"], None,
     dict(sev="sev2", title="caf\ufffd \ufffd ok", detail="red bell \u2028<&>",
          key="|caf\ufffd \ufffd ok")),
    # Aliases, a text that begins with @, and the detail from stdin.
    ([b"severity=High", b"message=@here", b"dedupekey=k1", b"detail@-", b"link=https://x/?a=1&b=2"],
     b"--from\x00 stdin\n", dict(sev="sev1", title="@here", detail="--from stdin", link="https://x/?a=1&b=2",
                            key="k1")),
    # A field given twice keeps the later value; empty fields are left out.
    ([b"title=first", b"title=second", b"service=", b"topic=ops", b"source=db1"], None,
     dict(sev="sev2", title="second", source="db1", topic="ops", key="|second")),
    # A long title is cut to 200 characters.
    ([b"title=" + b"x" * 500], None, dict(sev="sev2", title="x" * 199 + "\u2026", key="|" + "x" * 199 + "\u2026")),
]


@pytest.mark.parametrize("args,stdin,expected", DELIVERED)
def test_the_phone_opens_what_was_given(linked, args, stdin, expected):
    built = build(args, linked.env(), stdin=stdin)
    assert built.returncode == 0, built.stderr
    assert built.stdout.endswith(b"\n") and built.stdout.count(b"\n") == 1
    sent = subprocess.run([str(BIN), "send", "--stdin", "--json"], input=built.stdout,
                          capture_output=True, env=linked.env())
    assert sent.returncode == 0, sent.stderr
    alert = shown(linked.alerts()[-1])
    expected = dict(expected)
    expected.setdefault("source", HOST)
    assert alert == expected


SEVERITIES = [
    ("CRITICAL", "sev1"), ("Down", "sev1"), ("Disaster", "sev1"), ("high", "sev1"), ("1", "sev1"),
    ("WARNING", "sev2"), ("unknown", "sev2"), ("UNREACHABLE", "sev2"), ("Average", "sev2"),
    ("sev2", "sev2"), ("OK", "sev3"), ("UP", "sev3"), ("Information", "sev3"),
    ("Not classified", "sev3"), ("not_classified", "sev3"), (" info ", "sev3"), ("3", "sev3"),
]


def test_severity_words_of_monitoring_systems(linked):
    for word, sev in SEVERITIES:
        r = build([b"sev=" + word.encode(), b"title=t"], linked.env())
        assert (r.returncode, json.loads(r.stdout)["sev"], r.stderr) == (0, sev, b""), word
    r = build([b"sev=purple", b"title=t"], linked.env())
    assert (r.returncode, json.loads(r.stdout)["sev"]) == (0, "sev2")
    assert r.stderr == b"nimbrel-alert-json: severity 'purple' is not one this knows; sending sev2\n"
    r = build([b"--sev-map", b"P1=sev1,p4=sev3", b"--sev-map=warning=sev3", b"sev=p1", b"title=t"],
              linked.env())
    assert json.loads(r.stdout)["sev"] == "sev1"
    r = build([b"--sev-map=warning=sev3", b"sev=Warning", b"title=t"], linked.env())
    assert json.loads(r.stdout)["sev"] == "sev3"


def test_a_huge_detail_is_cut_to_fit_and_still_delivered(linked, tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"start\n" + LT.encode() * 200_000 + b"\nthe end\n")
    for extra, kept in (([], "start"), ([b"--keep-end"], "the end")):
        built = build([*extra, b"title=t", b"detail@" + str(log).encode()], linked.env())
        assert built.returncode == 0
        assert len(built.stdout) < 20_000
        sent = subprocess.run([str(BIN), "send", "--stdin"], input=built.stdout, capture_output=True,
                              env=linked.env())
        assert sent.returncode == 0, sent.stderr
        detail = linked.alerts()[-1]["detail"]
        assert kept in detail and "characters cut)" in detail


MISUSE = [
    ([b"bogus=1"], 2, b"nimbrel-alert-json: no field called 'bogus'"),
    ([b"title"], 2, b"nimbrel-alert-json: 'title' is not FIELD=TEXT or FIELD@FILE"),
    ([b"--title=x"], 2, b"nimbrel-alert-json: unknown option --title=x"),
    ([b"--sev-map", b"p1=sev9"], 2, b"nimbrel-alert-json: --sev-map wants WORD=sev1|sev2|sev3"),
    ([b"detail@/nonexistent/x"], 1, b"nimbrel-alert-json: cannot read /nonexistent/x: No such file"),
]


@pytest.mark.parametrize("args,status,message", MISUSE)
def test_misuse_is_refused_without_output(linked, args, status, message):
    r = build(args, linked.env())
    assert (r.returncode, r.stdout) == (status, b"")
    assert r.stderr.startswith(message)


def test_help_and_no_fields():
    r = subprocess.run([PYTHON, helper("nimbrel-alert-json"), "--help"], capture_output=True)
    assert r.returncode == 0 and r.stdout.startswith(b"usage: nimbrel-alert-json")
    r = subprocess.run([PYTHON, helper("nimbrel-alert-json")], capture_output=True)
    assert (r.returncode, r.stdout) == (0, b"{}\n")
