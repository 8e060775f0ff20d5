# SPDX-License-Identifier: Apache-2.0
"""Zabbix: the alert script, linked into alert.d and run with the empty environment that
Zabbix gives it, sends what the shipped media type's message templates carry."""

import re
import subprocess

import pytest
import yaml

from contrib_support import CONTRIB, helper, linked, shown  # noqa: F401
from program import BIN

MEDIA = CONTRIB / "zabbix" / "media_nimbrel_link.yaml"
MACROS = {"EVENT.NAME": "--disk /var is full", "HOST.NAME": "db1", "EVENT.SEVERITY": "High",
          "EVENT.ID": "4711", "TRIGGER.URL": "https://wiki/disk", "EVENT.DURATION": "5m",
          "EVENT.AGE": "3m", "EVENT.UPDATE.MESSAGE": "--looking into it"}


def media_type():
    (media,) = yaml.safe_load(MEDIA.read_text())["zabbix_export"]["media_types"]
    return media


def rendered(mode):
    """Subject and message of the shipped template for an operation mode, as Zabbix fills them."""
    (t,) = [t for t in media_type()["message_templates"] if t["operation_mode"] == mode]
    fill = lambda text: re.sub(r"\{([A-Z.]+)\}", lambda m: MACROS.get(m.group(1), "x"), text)
    return fill(t["subject"]), fill(t["message"])


def test_the_media_type_calls_the_script_with_sendto_subject_and_message():
    media = media_type()
    assert (media["type"], media["script_name"]) == ("SCRIPT", "nimbrel-link")
    assert [p["value"] for p in sorted(media["parameters"], key=lambda p: int(p["sortorder"]))] == [
        "{ALERT.SENDTO}", "{ALERT.SUBJECT}", "{ALERT.MESSAGE}"]


def zabbix(linked, tmp_path, *args, waits=None):
    """Runs the script as Zabbix does: through its link in alert.d, with no environment but
    what this test needs (its configuration, the stand-in's CA and the build)."""
    alertd = tmp_path / "alert.d"
    alertd.mkdir(exist_ok=True)
    script = alertd / "nimbrel-link"
    if not script.exists():
        script.symlink_to(helper("nimbrel-zabbix"))
    env = {"NIMBREL_LINK_CONFIG": str(linked.cfg), "SSL_CERT_FILE": linked.relay.ca_file,
           "NIMBREL_LINK_PROGRAM": str(BIN), "NIMBREL_OUTBOX": str(linked.outbox)}
    if waits is not None:
        env["NIMBREL_RETRY_WAITS"] = waits
    return subprocess.run(["/usr/bin/env", "-i", *(f"{k}={v}" for k, v in env.items()), str(script), *args],
                          capture_output=True, timeout=120)


PROBLEM = rendered("PROBLEM")
RECOVERY = rendered("RECOVERY")
UPDATE = rendered("UPDATE")

# (send to, subject, message, what the phone opens besides source and time)
CASES = [
    ("all", *PROBLEM, dict(sev="sev1", service="db1", title="Problem: --disk /var is full", detail=PROBLEM[1].strip(),
                           link="https://wiki/disk", key="zabbix|4711")),
    ("OPS-PHONE", *RECOVERY, dict(sev="sev3", service="db1", title="Resolved in 5m: --disk /var is full",
                                  detail=RECOVERY[1].strip(), link="https://wiki/disk", key="zabbix|4711")),
    ("", *UPDATE, dict(sev="sev3", service="db1", title="Updated problem in 3m: --disk /var is full",
                       detail=UPDATE[1].strip(), key="zabbix|4711")),
    # A message of one's own: CRLF line ends, another severity word, no event ID.
    ("*", "--fan speed low", "Severity: Average\r\nHost: sw-3\r\n--only 800 rpm\r\n",
     dict(sev="sev2", service="sw-3", title="--fan speed low", detail="Severity: Average\nHost: sw-3\n--only 800 rpm",
          key="zabbix|sw-3|--fan speed low")),
    ("all", "just a subject", "",
     dict(sev="sev2", title="just a subject", key="zabbix||just a subject")),
]


@pytest.mark.parametrize("sendto,subject,message,expected", CASES)
def test_the_script_under_an_empty_environment(linked, tmp_path, sendto, subject, message, expected):
    r = zabbix(linked, tmp_path, sendto, subject, message)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    (alert,) = [shown(a) for a in linked.alerts()]
    source = alert.pop("source")
    assert source  # the host name, found without PATH or HOME
    assert alert == expected


def test_send_to_one_phone_and_what_zabbix_sees_when_it_fails(linked, tmp_path):
    linked.add_phone("spare")
    assert zabbix(linked, tmp_path, "spare", *PROBLEM).returncode == 0
    assert [name for name, _ in linked.opened] == ["spare"]
    r = zabbix(linked, tmp_path, "nobody", *PROBLEM)
    assert (r.returncode, r.stderr) == (1, b'nimbrel-zabbix: not taken: no enrolled phone is named "nobody" '
                                           b'(nimbrel-link status lists them)\n')
    linked.relay.script("deliver", times=1, status=503)
    r = zabbix(linked, tmp_path, "spare", *PROBLEM, waits="0")
    assert (r.returncode, r.stderr) == (0, b"")  # the second try went through
    assert len(linked.alerts()) == 2
    r = zabbix(linked, tmp_path, "all")
    assert (r.returncode, r.stderr) == (2, b"usage: nimbrel-zabbix SENDTO SUBJECT [MESSAGE]\n")
