# SPDX-License-Identifier: Apache-2.0
"""Shell completions for bash (with and without bash-completion), zsh and fish: each shell is
asked for completions as a user's Tab would ask it, with phone names from `status --json`."""

import os
import pty
import re
import select
import subprocess
import time

import pytest

from contrib_support import linked, tool  # noqa: F401
from program import BIN, ROOT, config_bytes, environment, make_link, run

COMPLETION = ROOT / "completion"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
PHONES = ["ops-phone", "Prod", "spare phone"]

# (what the user typed before pressing Tab, what every shell offers)
CASES = [
    ("nimbrel-link e", {"enroll", "enrol"}),
    ("nimbrel-link s", {"send", "status"}),
    ("nimbrel-link send --s", {"--service", "--sev", "--sev1", "--sev2", "--sev3", "--source", "--stdin"}),
    ("nimbrel-link test --t", {"--to", "--topic"}),
    ("nimbrel-link send --sev ", {"sev1", "sev2", "sev3"}),
    ("nimbrel-link send --sev=", {"sev1", "sev2", "sev3"}),
    ("nimbrel-link send --sev=sev", {"sev1", "sev2", "sev3"}),
    ("nimbrel-link send --to ", set(PHONES)),
    ("nimbrel-link send --json --to P", {"Prod"}),
    ("nimbrel-link send --to=o", {"ops-phone"}),
    ("nimbrel-link forget ", set(PHONES)),
    ("nimbrel-link forget s", {"spare phone"}),
    ("nimbrel-link enroll --", {"--name", "--relay"}),
    ("nimbrel-link enrol NB-AAAA-AAAA --r", {"--relay"}),
    ("nimbrel-link status --", {"--json"}),
]
IDS = [line.replace("nimbrel-link ", "") for line, _ in CASES]


@pytest.fixture(scope="module")
def shell_env(tmp_path_factory):
    """nimbrel-link on PATH, with a configuration that holds three phones."""
    d = tmp_path_factory.mktemp("completion")
    (d / "bin").mkdir()
    (d / "bin" / "nimbrel-link").symlink_to(BIN)
    cfg = d / "config.json"
    cfg.write_bytes(config_bytes([make_link(name) for name in PHONES]))
    return environment(NIMBREL_LINK_CONFIG=cfg, PATH=f"{d / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                       HOME=d, TERM="dumb", XDG_CONFIG_HOME=d, XDG_DATA_HOME=d)


def normal(line, offered):
    """What a shell offers, in one form: no shell quoting, no --flag= before a value, no
    trailing = on a flag that takes a value."""
    out = set()
    for word in offered:
        word = re.sub(r"\\(.)", r"\1", word)
        if "=" in line.split(" ")[-1]:
            word = word.split("=", 1)[-1]
        out.add(word[:-1] if word.endswith("=") else word)
    return out


def bash_words(line):
    """The words of a line as bash hands them to a completion function: "=" is a word of
    its own (COMP_WORDBREAKS)."""
    words = []
    for w in line.split(" "):
        parts = re.split(r"(=)", w)
        words.extend(p for p in parts if p != "") if "=" in w else words.append(w)
    if line.endswith("="):
        words.append("")
    return words


def bash_complete(line, env, with_library):
    words = bash_words(line)
    script = ""
    if with_library:
        script += f"source {BASH_COMPLETION}\n"
    script += f"""source {COMPLETION / 'nimbrel-link'}
COMP_WORDS=({' '.join(_q(w) for w in words)})
COMP_CWORD={len(words) - 1}
COMP_LINE={_q(line)}
COMP_POINT=${{#COMP_LINE}}
_nimbrel_link nimbrel-link {_q(words[-1])} {_q(words[-2])}
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["/bin/bash", "--norc", "--noprofile", "-c", script], capture_output=True, env=env,
                       timeout=30)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    return [w for w in r.stdout.decode().split("\n") if w]


def _q(word):
    return "'" + word.replace("'", "'\\''") + "'"


@pytest.mark.parametrize("with_library", [False, True], ids=["plain", "bash-completion"])
@pytest.mark.parametrize("line,expected", CASES, ids=IDS)
def test_bash(shell_env, line, expected, with_library):
    if with_library and not os.path.exists(BASH_COMPLETION):
        pytest.skip("bash-completion is not installed (Debian package bash-completion; scripts/test installs it)")
    assert normal(line, bash_complete(line, shell_env, with_library)) == expected


def test_fish(shell_env):
    fish = tool("fish", "fish")
    failures = []
    for line, expected in CASES:
        r = subprocess.run([fish, "--no-config", "-c", f"source {COMPLETION / 'nimbrel-link.fish'}; complete -C {_q(line)}"],
                           capture_output=True, env=shell_env, timeout=30)
        offered = [w.split("\t")[0] for w in r.stdout.decode().split("\n") if w]
        if (r.returncode, normal(line, offered)) != (0, expected):
            failures.append((line, offered, r.stderr))
    assert failures == []


ZSH_SETUP = r"""unsetopt zle_bracketed_paste 2>/dev/null; PS1='> '
fpath=({dir} $fpath); autoload -Uz compinit; compinit -u -D
compadd () {{
  if [[ ${{@[1,(i)(-|--)]}} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  local -a hits; builtin compadd -A hits "$@"
  local h; for h in $hits; do print -r -- "HIT:$h"; done
  builtin compadd "$@"
}}
complete-then-mark () {{ zle expand-or-complete; zle -M TAB''DONE$((++tabs)) }}
zle -N complete-then-mark; bindkey '^I' complete-then-mark
print -r -- READY''READY
"""


def zsh_complete(zsh, lines, env):
    """Types each line and a Tab into one interactive zsh on a terminal; every match that the
    completion system adds is printed by a compadd wrapper, and Tab shows a numbered marker
    once its completion is over. Gives the matches of each line."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(zsh, [zsh, "-f", "-i"], env)
    out = b""

    def read_until(marker):
        nonlocal out
        end = time.monotonic() + 30
        while marker not in out:
            ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                raise TimeoutError(out.decode(errors="replace"))
            out += os.read(fd, 65536)

    offered = []
    try:
        os.write(fd, ZSH_SETUP.format(dir=COMPLETION).encode())
        read_until(b"READYREADY")
        for n, line in enumerate(lines):
            out = b""
            # Tab; once zle has run its completion, ^U to drop the line, then a marker.
            # Between two commands the terminal stays in cooked mode until zle takes it
            # again: a ^U that got there first would erase the typed line unread.
            os.write(fd, line.encode() + b"\t")
            read_until(f"TABDONE{n + 1}".encode())
            os.write(fd, f"\x15print -r -- DONE''{n}DONE\n".encode())
            read_until(f"DONE{n}DONE".encode())
            offered.append(set(re.findall(r"HIT:(.*?)\r?\n", out.decode(errors="replace"))))
        os.write(fd, b"exit\n")
    finally:
        os.close(fd)
        os.waitpid(pid, 0)
    return offered


def test_zsh(shell_env):
    zsh = tool("zsh", "zsh")
    offered = zsh_complete(zsh, [line for line, _ in CASES], shell_env)
    failures = [(line, got) for (line, expected), got in zip(CASES, offered) if normal(line, got) != expected]
    assert failures == []


@pytest.mark.parametrize("with_library", [False, True], ids=["plain", "bash-completion"])
def test_bash_a_phone_named_like_a_flag_completes_to_a_line_that_reaches_it(linked, with_library):  # noqa: F811
    if with_library and not os.path.exists(BASH_COMPLETION):
        pytest.skip("bash-completion is not installed (Debian package bash-completion; scripts/test installs it)")
    linked.add_phone("--weird")
    env = linked.env(TERM="dumb")
    # (typed before Tab, what bash offers)
    cases = [("nimbrel-link send --to ", {"ops-phone", "--to=--weird"}),
             ("nimbrel-link send --to --w", {"--to=--weird"}),
             ("nimbrel-link send --to=--w", {"--weird"}),
             ("nimbrel-link forget ", {"ops-phone", "--weird"})]  # forget reads no flags
    for line, expected in cases:
        assert set(bash_complete(line, env, with_library)) == expected, line
    r = run("send", "--json", "--to", "--to=--weird", "title", env=env)
    assert r.returncode == 0, r.stderr
    assert [name for name, _ in linked.opened] == ["--weird"]
    assert run("forget", "--weird", env=env).returncode == 0
