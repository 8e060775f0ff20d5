# SPDX-License-Identifier: Apache-2.0
"""nimbrel-status-metrics: `nimbrel-link status --json` as Prometheus metrics in the text
format, for node_exporter's textfile collector, so that a phone that stopped collecting
(or a link that keeps failing) raises an alert before the pager is needed."""

import json
import os
import subprocess
import sys
import tempfile
import time

from . import sending

USAGE = """\
usage: nimbrel-status-metrics [--config PATH]... [--output FILE]

Runs nimbrel-link status --json for each configuration (default: the one that
nimbrel-link finds itself) and writes, per phone:

  nimbrel_link_phone_last_sent_age_seconds       since a phone last took an alert from here
  nimbrel_link_phone_last_collected_age_seconds  since the phone last collected its inbox, as
                                                 learnt at the last delivery (since its
                                                 enrolment if it never collected)
  nimbrel_link_phone_problem                     1 when the last delivery to it failed
  nimbrel_link_phone_info                        1, with the relay and the enrolment time

and nimbrel_link_status_ok (0 when a configuration could not be read). The labels are
config (the path) and phone (the name). --output writes FILE whole, through a temporary
file and a rename, as the textfile collector wants; without it, standard output.
"""

STATUS_SECONDS = 30


def label(value):
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def status(prog, config):
    env = dict(os.environ)
    if config:
        env["NIMBREL_LINK_CONFIG"] = config
    r = subprocess.run([prog, "status", "--json"], capture_output=True, env=env, timeout=STATUS_SECONDS,
                       stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise ValueError(r.stderr.decode("utf-8", "replace").strip() or "exit status %d" % r.returncode)
    report = json.loads(r.stdout)
    return report.get("config") or config, report.get("links") or []


def metrics(reports, now):
    """The exposition text for [(config, links or an error text)]."""
    families = {
        "nimbrel_link_status_ok": ("gauge", "1 when the configuration could be read", []),
        "nimbrel_link_phone_last_sent_age_seconds": ("gauge", "Seconds since a phone last took an alert from here", []),
        "nimbrel_link_phone_last_collected_age_seconds": (
            "gauge", "Seconds since the phone last collected its inbox (since enrolment if never)", []),
        "nimbrel_link_phone_problem": ("gauge", "1 when the last delivery to the phone failed", []),
        "nimbrel_link_phone_info": ("gauge", "An enrolled phone, with its relay and enrolment time", []),
    }
    for config, links in reports:
        c = 'config="%s"' % label(config)
        families["nimbrel_link_status_ok"][2].append((c, 0 if isinstance(links, str) else 1))
        if isinstance(links, str):
            continue
        for link in links:
            if not isinstance(link, dict):
                continue
            labels = '%s,phone="%s"' % (c, label(str(link.get("name", ""))))
            sent, read, enrolled = (int(link.get(k) or 0) for k in ("last_sent", "phone_last_read", "enrolled"))
            if sent > 0:
                families["nimbrel_link_phone_last_sent_age_seconds"][2].append((labels, max(0, now - sent)))
            since = read if read > 0 else enrolled
            if since > 0:
                families["nimbrel_link_phone_last_collected_age_seconds"][2].append((labels, max(0, now - since)))
            families["nimbrel_link_phone_problem"][2].append((labels, 1 if link.get("last_error") else 0))
            families["nimbrel_link_phone_info"][2].append(
                ('%s,relay="%s",enrolled="%d"' % (labels, label(str(link.get("relay", ""))), enrolled), 1))
    out = []
    for name, (kind, text, samples) in families.items():
        out.append("# HELP %s %s.\n# TYPE %s %s\n" % (name, text, name, kind))
        out += ["%s{%s} %d\n" % (name, labels, value) for labels, value in samples]
    return "".join(out)


def write(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".nimbrel-link.", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.rename(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main():
    configs, output = [], None
    args = sys.argv[1:]
    while args:
        arg = args.pop(0)
        name, eq, value = arg.partition("=")
        if arg in ("-h", "--help"):
            sys.stdout.write(USAGE)
            return 0
        if name in ("--config", "--output") and (eq or args):
            value = value if eq else args.pop(0)
            if name == "--config":
                configs.append(value)
            else:
                output = value
            continue
        sys.stderr.write("nimbrel-status-metrics: unknown argument %s (see --help)\n" % arg)
        return 2
    prog = sending.program()
    reports = []
    for config in configs or [""]:
        try:
            reports.append(status(prog, config))
        except (OSError, ValueError, subprocess.TimeoutExpired) as e:
            sys.stderr.write("nimbrel-status-metrics: %s: %s\n" % (config or "the configuration", e))
            reports.append((config or os.environ.get("NIMBREL_LINK_CONFIG", ""), str(e) or "failed"))
    text = metrics(reports, int(time.time()))
    if output:
        try:
            write(output, text)
        except OSError as e:
            sys.stderr.write("nimbrel-status-metrics: cannot write %s: %s\n" % (output, e.strerror))
            return 1
    else:
        sys.stdout.write(text)
    return 0 if all(not isinstance(links, str) for _, links in reports) else 1
