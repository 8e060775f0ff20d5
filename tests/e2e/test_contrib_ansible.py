# SPDX-License-Identifier: Apache-2.0
"""Ansible: the fleet playbook passes --syntax-check, and run against this machine with a
local connection it places the group's configuration for the daemon's user alone and
sends one test alert, once."""

import json
import os
import re
import stat
import subprocess

from contrib_support import CONTRIB, linked, tool  # noqa: F401
from program import BIN, posix_only

pytestmark = posix_only("the playbook deploys to Linux hosts")

PLAYBOOK = CONTRIB / "ansible" / "nimbrel-link.yml"


def ansible_env(tmp_path, linked):
    return linked.env(ANSIBLE_LOCAL_TEMP=tmp_path / "ansible-local", ANSIBLE_REMOTE_TEMP=tmp_path / "ansible-remote",
                      ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                      ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3", HOME=tmp_path)


def test_syntax_check(linked, tmp_path):
    playbook = tool("ansible-playbook", "ansible-core")
    r = subprocess.run([playbook, "--syntax-check", "-i", "localhost,", str(PLAYBOOK)], capture_output=True,
                       env=ansible_env(tmp_path, linked), timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_local_run_places_the_file_and_sends_one_test(linked, tmp_path):
    playbook = tool("ansible-playbook", "ansible-core")
    target = tmp_path / "daemon" / "nimbrel-link" / "config.json"
    extra = {
        "nimbrel_link_hosts": "localhost", "nimbrel_link_install_package": False,
        "nimbrel_link_user": "root", "nimbrel_link_config": str(target),
        "nimbrel_link_config_src": str(linked.cfg), "nimbrel_link_program": str(BIN),
        "nimbrel_link_environment": {"SSL_CERT_FILE": linked.relay.ca_file},
        "ansible_become_method": "su",
    }

    def play():
        r = subprocess.run([playbook, "-i", "localhost,", "-c", "local", "-e", json.dumps(extra), str(PLAYBOOK)],
                           capture_output=True, env=ansible_env(tmp_path, linked), timeout=300)
        assert r.returncode == 0, r.stdout.decode()[-3000:] + r.stderr.decode()
        recap = re.search(rb"^localhost\s*:(.*)$", r.stdout, re.M).group(1).decode()
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", recap)}

    first = play()
    assert first["failed"] == 0 and first["changed"] == 2  # the directory and the file
    (placed,), (source,) = json.loads(target.read_bytes())["links"], json.loads(linked.cfg.read_bytes())["links"]
    assert (placed["id"], placed["write"]) == (source["id"], source["write"])
    assert "last_sent" in placed  # the test alert's bookkeeping, kept by the machine
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(target.parent).st_mode) == 0o700
    (alert,) = linked.alerts()
    assert (alert["title"], alert["sev"], alert["service"]) == ("This is what an alert looks like", "sev3", "nimbrel")
    # Again: nothing changes, and no second test alert.
    second = play()
    assert second["changed"] == 0 and second["skipped"] == 2
    assert len(linked.alerts()) == 1
