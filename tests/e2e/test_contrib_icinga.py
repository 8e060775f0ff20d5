# SPDX-License-Identifier: Apache-2.0
"""Icinga 2: the shipped definitions pass `icinga2 daemon -C` inside Debian's own
configuration, and a real Icinga on a temporary configuration notifies the phone of
problems and recoveries, with the plugin output unchanged."""

import os
import shutil
import subprocess

from contrib_support import (CONTRIB, Check, disk_warning_then_recovery, for_test, linked,  # noqa: F401
                             outage_while_a_check_fails_and_recovers, retried_then_refused, tool, wait_for_alerts)

SHIPPED = CONTRIB / "icinga2" / "nimbrel-link.conf"
OUTPUT = '--partition /var 100% <full> it\'s "bad"\nsecond line $HOME `id`\n'

MAIN = """\
const PluginDir = "/usr/lib/nagios/plugins"
include <itl>
include <plugins>
include "{d}/nimbrel-link.conf"
object NotificationComponent "notification" {{ }}
object CheckerComponent "checker" {{ }}
template Host "test-host" {{
  max_check_attempts = 1
  check_interval = 1s
  retry_interval = 1s
  vars.nimbrel = true
}}
object CheckCommand "test-check" {{
  command = [ "$check_path$" ]
}}
object Host "web1" {{
  import "test-host"
  check_command = "test-check"
  vars.check_path = "{web}"
}}
object Host "db1" {{
  import "test-host"
  check_command = "test-check"
  vars.check_path = "{db}"
}}
object Service "Disk var" {{
  host_name = "web1"
  check_command = "test-check"
  vars.check_path = "{disk}"
  max_check_attempts = 1
  check_interval = 1s
  retry_interval = 1s
}}
"""

DIRS = ("CacheDir", "DataDir", "LogDir", "InitRunDir", "SpoolDir", "StateDir")


def icinga_env(linked):
    # As root: Debian's icinga user may not enter the test's temporary directory.
    return linked.env(ICINGA2_USER="root", ICINGA2_GROUP="root")


def defines(d):
    for name in DIRS:
        (d / name).mkdir(parents=True, exist_ok=True)
    (d / "InitRunDir" / "icinga2" / "cmd").mkdir(parents=True, exist_ok=True)
    return [f"-D{name}={d / name}" for name in DIRS]


def test_the_definitions_pass_icinga2_daemon_c_in_debians_configuration(linked, tmp_path):
    icinga2 = tool("icinga2", "icinga2-bin")
    etc = tmp_path / "etc"
    shutil.copytree("/etc/icinga2", etc)
    (etc / "conf.d" / "nimbrel-link.conf").write_text(for_test(SHIPPED.read_text(), linked))
    # Debian's own host asks for the phones, as the file's comment tells operators to do.
    hosts = etc / "conf.d" / "hosts.conf"
    text = hosts.read_text()
    assert "object Host NodeName {\n" in text
    hosts.write_text(text.replace("object Host NodeName {\n", "object Host NodeName {\n  vars.nimbrel = true\n"))
    r = subprocess.run([icinga2, "daemon", "-C", "-c", str(etc / "icinga2.conf"), *defines(tmp_path / "run")],
                       capture_output=True, env=icinga_env(linked), timeout=120)
    assert r.returncode == 0, r.stdout.decode()[-3000:]
    assert b"Instantiated 4 NotificationCommands." in r.stdout  # two of Debian's, two of ours
    assert b"warning/" not in r.stdout and b"critical/" not in r.stdout


def test_a_real_icinga_notifies_problems_and_recoveries(linked, tmp_path):
    icinga2 = tool("icinga2", "icinga2-bin")
    d = tmp_path / "icinga"
    checks = {name: Check(d, name) for name in ("web", "disk", "db")}
    checks["web"].set(0, "PING OK\n")
    checks["db"].set(2, "PING CRITICAL - 100% packet loss\n")
    checks["disk"].set(2, OUTPUT)
    (d / "nimbrel-link.conf").write_text(for_test(SHIPPED.read_text(), linked))
    (d / "icinga2.conf").write_text(MAIN.format(d=d, **{n: c.path for n, c in checks.items()}))
    log = d / "icinga2.log"
    daemon = subprocess.Popen([icinga2, "daemon", "-c", str(d / "icinga2.conf"), *defines(d)],
                              stdout=log.open("wb"), stderr=subprocess.STDOUT, env=icinga_env(linked))
    try:
        first = wait_for_alerts(linked, 2, daemon)
        source = first[0]["source"]
        assert sorted(first, key=lambda a: a["key"]) == [
            dict(sev="sev1", service="db1", title="PROBLEM: db1 is DOWN",
                 detail="PING CRITICAL - 100% packet loss", source=source, key="db1"),
            dict(sev="sev1", service="Disk var", title="PROBLEM: Disk var on web1 is CRITICAL",
                 detail=OUTPUT.strip(), source=source, key="web1!Disk var")]
        disk_warning_then_recovery(checks, linked, daemon, source)
        outage_while_a_check_fails_and_recovers(checks, linked, daemon, 5)
        retried_then_refused(checks, linked, daemon, log, 6)
    finally:
        daemon.terminate()
        daemon.wait(timeout=30)
    assert not os.path.exists(d / "InitRunDir" / "icinga2" / "icinga2.pid")
