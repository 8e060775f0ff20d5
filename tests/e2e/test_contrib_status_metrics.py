# SPDX-License-Identifier: Apache-2.0
"""Meta-monitoring: nimbrel-status-metrics turns `status --json` into textfile metrics that
Prometheus reads, and the shipped rules pass promtool and fire on a phone that has not
collected for three days."""

import json
import subprocess
import time

from prometheus_client.parser import text_string_to_metric_families

from contrib_support import CONTRIB, helper, linked, tool  # noqa: F401
from program import config_bytes, make_link, shown

RULES = CONTRIB / "prometheus" / "nimbrel-link-rules.yml"
DAY = 86400


def samples(text):
    return {(s.name, s.labels.get("config", ""), s.labels.get("phone", "")): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def test_phones_of_several_configurations_become_metrics(linked, tmp_path):
    now = int(time.time())
    other = tmp_path / "nagios.json"
    other.write_bytes(config_bytes([
        make_link("quiet", enrolled=now - 10 * DAY),                                     # never sent
        make_link('odd "name"', enrolled=now - 20 * DAY, last_sent=now - 4 * DAY,
                  phone_last_read=now - 5 * DAY, last_error="the relay said 503")]))
    out = tmp_path / "textfile" / "nimbrel-link.prom"
    out.parent.mkdir()
    missing = tmp_path / "missing" / "config.json"
    (tmp_path / "missing").mkdir()
    (missing).write_text("{")
    r = subprocess.run([helper("nimbrel-status-metrics"), "--config", str(other), "--config", str(missing),
                        "--output", str(out)], capture_output=True, env=linked.env(), timeout=60)
    assert r.returncode == 1 and b"is not valid JSON" in r.stderr  # the broken one is said, the rest written
    got = samples(out.read_text())
    o, m = shown(other), str(missing)  # a configuration that could not be read keeps the path as given
    assert got[("nimbrel_link_status_ok", o, "")] == 1 and got[("nimbrel_link_status_ok", m, "")] == 0
    assert abs(got[("nimbrel_link_phone_last_collected_age_seconds", o, "quiet")] - 10 * DAY) < 600
    assert ("nimbrel_link_phone_last_sent_age_seconds", o, "quiet") not in got
    assert abs(got[("nimbrel_link_phone_last_sent_age_seconds", o, 'odd "name"')] - 4 * DAY) < 600
    assert abs(got[("nimbrel_link_phone_last_collected_age_seconds", o, 'odd "name"')] - 5 * DAY) < 600
    assert (got[("nimbrel_link_phone_problem", o, "quiet")], got[("nimbrel_link_phone_problem", o, 'odd "name"')]) \
        == (0, 1)
    assert [p.name for p in out.parent.iterdir()] == ["nimbrel-link.prom"]  # no temporary file left
    # The configuration that nimbrel-link finds itself, after a delivery.
    subprocess.run(["nimbrel-link", "test"], env=linked.env(), capture_output=True, check=True)
    r = subprocess.run([helper("nimbrel-status-metrics")], capture_output=True, env=linked.env(), timeout=60)
    assert r.returncode == 0, r.stderr
    got = samples(r.stdout.decode())
    mine = shown(linked.cfg)
    assert got[("nimbrel_link_phone_last_collected_age_seconds", mine, "ops-phone")] < 600
    assert got[("nimbrel_link_phone_problem", mine, "ops-phone")] == 0


def test_the_rules_pass_promtool_and_fire_on_a_phone_that_stopped_collecting(tmp_path):
    promtool = tool("promtool", "prometheus")
    r = subprocess.run([promtool, "check", "rules", str(RULES)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    series = 'nimbrel_link_phone_last_collected_age_seconds{config="c",phone="p"}'
    tests = {
        "rule_files": [str(RULES)], "evaluation_interval": "1m",
        "tests": [{
            "interval": "1m",
            "input_series": [
                # 2 days 23 h 50 min, then growing by a minute each minute.
                {"series": series, "values": "%d+60x60" % (3 * DAY - 600)},
                {"series": 'nimbrel_link_phone_problem{config="c",phone="p"}', "values": "0x60"},
                {"series": 'nimbrel_link_status_ok{config="c"}', "values": "1x60"}],
            "alert_rule_test": [
                {"eval_time": "15m", "alertname": "NimbrelPhoneNotCollecting", "exp_alerts": []},
                {"eval_time": "25m", "alertname": "NimbrelPhoneNotCollecting",
                 "exp_alerts": [{"exp_labels": {"severity": "warning", "config": "c", "phone": "p"},
                                 "exp_annotations": {
                                     "summary": "Phone p has not collected its alerts for 3 days",
                                     "description": "The phone linked as p (c) last collected its inbox 3d 0h 15m 0s "
                                                    "ago. Open Nimbrel on it, or enrol another phone: alerts sent "
                                                    "now may never be seen."}}]},
                {"eval_time": "25m", "alertname": "NimbrelPhoneDeliveryFailing", "exp_alerts": []},
                {"eval_time": "25m", "alertname": "NimbrelStatusUnreadable", "exp_alerts": []}]}]}
    path = tmp_path / "tests.yml"
    path.write_text(json.dumps(tests))  # JSON is YAML
    r = subprocess.run([promtool, "test", "rules", str(path)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
