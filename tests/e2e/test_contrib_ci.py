# SPDX-License-Identifier: Apache-2.0
"""CI snippets: the GitHub Actions step and the GitLab CI job, run as their runners would run
them, alert the phone with the commit text intact and never executed."""

import shutil
import socket
import subprocess

import pytest
import yaml

from contrib_support import CONTRIB, installed_paths, linked, shown  # noqa: F401

HOST = socket.gethostname()


def nasty(tmp_path):
    return f'--amend "quoted" $(touch {tmp_path}/pwned) `touch {tmp_path}/pwned`\n\nsecond line \\n <&>'


def github_step():
    doc = yaml.safe_load((CONTRIB / "ci" / "github-actions.yml").read_text())
    (step,) = [s for s in doc["jobs"]["build"]["steps"] if s.get("name") == "Alert the phones"]
    assert step["if"] == "failure()"
    return step


def gitlab_job():
    doc = yaml.safe_load((CONTRIB / "ci" / "gitlab-ci.yml").read_text())
    job = doc["alert-phones"]
    assert (job["when"], job["stage"]) == ("on_failure", "notify")
    assert job["stage"] in doc["stages"]
    return job


def run_script(script, env):
    return subprocess.run(["/bin/bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", installed_paths(script)],
                          capture_output=True, env=env, timeout=60)


def private_dirs(temp):
    """What the snippets' mktemp -d left in a temporary directory (nothing else that a run
    may put there, such as a Wine wrapper's own files)."""
    return [p for p in temp.iterdir() if p.name.startswith(("tmp.", "nimbrel-link."))]


def github_env(linked, tmp_path, runner_temp):
    return linked.env(
        NIMBREL_LINK_CONFIG=None, NIMBREL_LINK_CONFIG_JSON=linked.cfg.read_text(),
        COMMIT_MESSAGE=nasty(tmp_path), COMMIT_AUTHOR="--ann", RUNNER_TEMP=runner_temp,
        GITHUB_WORKFLOW="build", GITHUB_REF_NAME="main", GITHUB_REPOSITORY="acme/shop",
        GITHUB_SERVER_URL="https://github.example", GITHUB_RUN_ID="77", GITHUB_ACTOR="ann")


def gitlab_env(linked, tmp_path, copy):
    # GitLab gives a File variable as the path of a copy of its content.
    copy.parent.mkdir(exist_ok=True)
    shutil.copy(linked.cfg, copy)
    return linked.env(NIMBREL_LINK_CONFIG=copy, CI_COMMIT_AUTHOR="Ann <ann@example.org>",
                      CI_COMMIT_MESSAGE=nasty(tmp_path), CI_PROJECT_PATH="acme/shop",
                      CI_COMMIT_REF_NAME="--main", CI_PIPELINE_URL="https://gitlab.example/acme/shop/-/pipelines/9",
                      TMPDIR=tmp_path / "tmp")


def test_github_actions_step(linked, tmp_path):
    step = github_step()
    assert set(step["env"]) == {"NIMBREL_LINK_CONFIG_JSON", "COMMIT_MESSAGE", "COMMIT_AUTHOR"}
    assert "${{" not in step["run"]  # the expressions stay in env:, out of the script
    runner_temp = tmp_path / "runner"
    runner_temp.mkdir()
    r = run_script(step["run"], github_env(linked, tmp_path, runner_temp))
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    assert [shown(a) for a in linked.alerts()] == [dict(
        sev="sev2", service="acme/shop", title="CI failed: build on main",
        detail="--ann\n\n" + nasty(tmp_path), source=HOST,
        link="https://github.example/acme/shop/actions/runs/77", key="ci|acme/shop|build|main")]
    assert not (tmp_path / "pwned").exists()
    assert list(runner_temp.iterdir()) == []  # the configuration does not outlive the step


def test_gitlab_ci_job(linked, tmp_path):
    job = gitlab_job()
    copy = tmp_path / "variables" / "NIMBREL_LINK_CONFIG"
    (tmp_path / "tmp").mkdir()
    r = run_script("\n".join(job["script"]), gitlab_env(linked, tmp_path, copy))
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    assert [shown(a) for a in linked.alerts()] == [dict(
        sev="sev2", service="acme/shop", title="CI failed: acme/shop on --main",
        detail="Ann <ann@example.org>\n\n" + nasty(tmp_path), source=HOST,
        link="https://gitlab.example/acme/shop/-/pipelines/9", key="ci|acme/shop|--main")]
    assert not (tmp_path / "pwned").exists()
    assert private_dirs(tmp_path / "tmp") == [] and not copy.exists()


@pytest.mark.parametrize("runner", ["github", "gitlab"])
def test_a_step_that_fails_leaves_no_configuration_behind(linked, tmp_path, runner):
    # The relay refuses: nimbrel-link exits 1, and bash -e ends the script there.
    linked.relay.script("deliver", times=None, status=401, body={"error": "bad_token"})
    temp = tmp_path / ("runner" if runner == "github" else "tmp")
    temp.mkdir()
    copy = tmp_path / "variables" / "NIMBREL_LINK_CONFIG"
    if runner == "github":
        script, env = github_step()["run"], github_env(linked, tmp_path, temp)
    else:
        script, env = "\n".join(gitlab_job()["script"]), gitlab_env(linked, tmp_path, copy)
    r = run_script(script, env)
    assert r.returncode == 1 and b"revoked" in r.stderr
    assert private_dirs(temp) == [] and not copy.exists()


@pytest.mark.parametrize("path", ["grafana/contact-point.yaml", "alertmanager/alertmanager.yml"])
def test_other_yaml_snippets_parse(path):
    assert isinstance(yaml.safe_load((CONTRIB / path).read_text()), dict)
