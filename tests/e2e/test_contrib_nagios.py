# SPDX-License-Identifier: Apache-2.0
"""Nagios 4: the shipped commands pass `nagios4 -v` beside Debian's own configuration, and a
real Nagios on a temporary configuration notifies the phone of problems and recoveries."""

import subprocess

import pytest

from contrib_support import (CONTRIB, Check, disk_warning_then_recovery, for_test, linked,  # noqa: F401
                             outage_while_a_check_fails_and_recovers, retried_then_refused, tool, wait_for_alerts)

SHIPPED = CONTRIB / "nagios4" / "nimbrel-link.cfg"
OUTPUT = '--partition /var 100% <full> it\'s "bad"\nsecond line\n'

MAIN = """\
log_file={d}/nagios.log
cfg_file={d}/objects.cfg
cfg_file={d}/nimbrel-link.cfg
object_cache_file={d}/objects.cache
precached_object_file={d}/objects.precache
resource_file={d}/resource.cfg
status_file={d}/status.dat
nagios_user=root
nagios_group=root
check_external_commands=0
lock_file={d}/nagios.lock
temp_file={d}/nagios.tmp
temp_path={d}
state_retention_file={d}/retention.dat
retain_state_information=0
check_result_path={d}/checkresults
query_socket={d}/nagios.qh
interval_length=1
service_inter_check_delay_method=n
host_inter_check_delay_method=n
check_result_reaper_frequency=1
use_syslog=0
illegal_macro_output_chars=`~$&|'"<>
"""

OBJECTS = """\
define timeperiod {{
    timeperiod_name 24x7
    alias always
    sunday 00:00-24:00
    monday 00:00-24:00
    tuesday 00:00-24:00
    wednesday 00:00-24:00
    thursday 00:00-24:00
    friday 00:00-24:00
    saturday 00:00-24:00
}}
define command {{
    command_name check-web
    command_line {web}
}}
define command {{
    command_name check-disk
    command_line {disk}
}}
define command {{
    command_name check-db
    command_line {db}
}}
define host {{
    name test-host
    max_check_attempts 1
    check_interval 1
    retry_interval 1
    check_period 24x7
    notification_period 24x7
    notification_interval 0
    contact_groups nimbrel-phones
    register 0
}}
define host {{
    use test-host
    host_name web1
    address 127.0.0.1
    check_command check-web
}}
define host {{
    use test-host
    host_name db1
    address 127.0.0.2
    check_command check-db
}}
define service {{
    host_name web1
    service_description Disk var
    check_command check-disk
    max_check_attempts 1
    check_interval 1
    retry_interval 1
    check_period 24x7
    notification_period 24x7
    notification_interval 0
    contacts nimbrel-phones
}}
"""


def test_the_commands_pass_nagios_v_beside_debians_configuration(linked, tmp_path):
    nagios = tool("/usr/sbin/nagios4", "nagios4-core")
    cfg = tmp_path / "nimbrel-link.cfg"
    cfg.write_text(for_test(SHIPPED.read_text(), linked))
    main = tmp_path / "nagios.cfg"
    # As root: Debian's nagios user may not enter the test's temporary directory.
    main.write_text(open("/etc/nagios4/nagios.cfg").read()
                    + f"\ncfg_file={cfg}\nnagios_user=root\nnagios_group=root\n")
    r = subprocess.run([nagios, "-v", str(main)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout.decode()
    assert b"Total Warnings: 0\nTotal Errors:   0\n" in r.stdout


def test_a_real_nagios_notifies_problems_and_recoveries(linked, tmp_path):
    nagios = tool("/usr/sbin/nagios4", "nagios4-core")
    d = tmp_path / "nagios"
    (d / "checkresults").mkdir(parents=True)
    checks = {name: Check(d, name) for name in ("web", "disk", "db")}
    checks["web"].set(0, "PING OK\n")
    checks["db"].set(2, "PING CRITICAL - 100% packet loss\n")
    checks["disk"].set(2, OUTPUT)
    (d / "nimbrel-link.cfg").write_text(for_test(SHIPPED.read_text(), linked))
    (d / "objects.cfg").write_text(OBJECTS.format(**{n: c.path for n, c in checks.items()}))
    (d / "resource.cfg").write_text("")
    (d / "nagios.cfg").write_text(MAIN.format(d=d))
    daemon = subprocess.Popen([nagios, str(d / "nagios.cfg")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=linked.env())
    try:
        first = wait_for_alerts(linked, 2, daemon)
        # Nagios takes the quotes and angle brackets out of the output (illegal_macro_output_chars).
        assert sorted(first, key=lambda a: a["key"]) == [
            dict(sev="sev1", service="db1", title="PROBLEM: db1 is DOWN",
                 detail="PING CRITICAL - 100% packet loss", source=first[0]["source"], key="db1"),
            dict(sev="sev1", service="Disk var", title="PROBLEM: Disk var on web1 is CRITICAL",
                 detail="--partition /var 100% full its bad\nsecond line", source=first[0]["source"],
                 key="web1!Disk var")]
        disk_warning_then_recovery(checks, linked, daemon, first[0]["source"])
        outage_while_a_check_fails_and_recovers(checks, linked, daemon, 5)
        retried_then_refused(checks, linked, daemon, d / "nagios.log", 6)
    finally:
        daemon.terminate()
        daemon.wait(timeout=20)
