# SPDX-License-Identifier: Apache-2.0
"""One alert piped in from the shells of Windows, with the bytes each of them writes: cmd's
own pipes (a file typed into the program, and the UTF-16 that `cmd /u` writes, with no byte
order mark), and what PowerShell sends once its encodings are set as the Windows manual
shows. PowerShell itself does not run here: its bytes are sent as it sends them."""

import json

import pytest

from program import BUILD, WINDOWS, config_bytes, environment, make_link, run, wine

TITLE = "disk \u2014 full \U0001f4df"


@pytest.fixture
def linked(relay, tmp_path):
    link = relay.add_link(name="p", read_ago=0)
    cfg = tmp_path / "config.json"
    cfg.write_bytes(config_bytes([make_link("p", relay=relay.base_url, id=link.id, write=link.write,
                                            pub=link.pub)]))
    return environment(NIMBREL_LINK_CONFIG=cfg, SSL_CERT_FILE=relay.ca_file)


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


@pytest.mark.skipif(not WINDOWS, reason="Windows only: cmd")
@pytest.mark.parametrize("how", ["type a UTF-8 file", "type a UTF-8 file with a byte order mark",
                                 "echo through cmd /u"])
def test_cmd_pipes_an_alert(relay, linked, tmp_path, how):
    alert = json.dumps({"severity": "sev1", "title": TITLE}, ensure_ascii=False)
    program = windows(BUILD.parent / "nimbrel-link.exe")
    env = dict(linked, LANG="C.UTF-8")  # the Unix side's text reaches Wine as it is
    if how == "echo through cmd /u":
        # cmd /u writes what its own commands print as UTF-16 (little-endian), with no byte
        # order mark, then CR LF.
        env["ALERT"] = alert
        command = ["cmd", "/u", "/c", f"echo %ALERT%| {program} send --stdin"]
        r = wine("cmd", "/u", "/c", "echo %ALERT%", env=env, cwd=tmp_path)
        assert r.stdout == (alert + "\r\n").encode("utf-16-le"), r.stdout[:40]
    else:
        bom = b"\xef\xbb\xbf" if "byte order mark" in how else b""
        (tmp_path / "alert.json").write_bytes(bom + alert.encode() + b"\r\n")  # as Notepad saves it
        command = ["cmd", "/c", f"type alert.json | {program} send --stdin"]
    r = wine(*command, env=env, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sent to 1 phone(s)\n", b""), relay.requests
    opened = relay.opened[-1].alert
    assert (opened["sev"], opened["title"]) == ("sev1", TITLE)


# What PowerShell writes into a program's standard input for
#   @{ severity = 'sev1'; title = '...' } | ConvertTo-Json -Compress | nimbrel-link send --stdin
# once $OutputEncoding is UTF-8: the line, then CRLF. [Text.UTF8Encoding]::new($false) writes
# no byte order mark; PowerShell 5.1's [Text.Encoding]::UTF8 writes one.
@pytest.mark.parametrize("bom", [b"", b"\xef\xbb\xbf"], ids=["UTF8Encoding($false)", "Encoding.UTF8"])
def test_what_powershell_pipes_in_and_reads_back(relay, linked, bom):
    line = json.dumps({"severity": "sev1", "title": TITLE}, ensure_ascii=False, separators=(",", ":"))
    r = run("send", "--stdin", "--json", env=linked, stdin=bom + line.encode() + b"\r\n")
    assert r.returncode == 0, r.stderr
    # [Console]::OutputEncoding set to UTF-8 reads the result back as it was written.
    result = json.loads(r.stdout.decode("utf-8"))
    assert (result["ok"], result["alert"]["title"]) == (True, TITLE)
    assert relay.opened[-1].alert["title"] == TITLE
