# SPDX-License-Identifier: Apache-2.0
"""Runs of nimbrel-link from the event loop: `send --stdin --json` for deliveries and
`status --json` for what the configuration holds. Each run dies with the service (a run
left behind by a killed service could otherwise post an older state after the next
service posted a newer one), and is killed when its time is up."""

import asyncio
import errno
import os
import shutil

from .. import sending

# setpriv (util-linux) gives the run the parent-death signal before nimbrel-link starts.
SETPRIV = shutil.which("setpriv") or ("/usr/bin/setpriv" if os.access("/usr/bin/setpriv", os.X_OK) else None)


def launched(cmd):
    if not SETPRIV:
        return list(cmd)
    # A program that cannot be run says so as itself, not as setpriv's failure to run it.
    exe = cmd[0] if os.sep in cmd[0] else shutil.which(cmd[0])
    if not exe or not os.path.isfile(exe):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT))
    if not os.access(exe, os.X_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))
    return [SETPRIV, "--pdeathsig", "KILL", "--", *cmd]


async def run(cmd, stdin, seconds, env=None):
    """(exit status, stdout, stderr) of one run; raises OSError when it cannot start and
    asyncio.TimeoutError when it ran out of time (it is killed then)."""
    proc = await asyncio.create_subprocess_exec(*launched(cmd), stdin=asyncio.subprocess.PIPE
                                                if stdin is not None else asyncio.subprocess.DEVNULL,
                                                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                                                env=env)
    try:
        out, err = await asyncio.wait_for(proc.communicate(stdin), seconds)
    except BaseException:  # out of time, or the service stops: the run goes too
        try:
            proc.kill()
        except ProcessLookupError:
            pass
        await asyncio.shield(proc.wait())
        raise
    return proc.returncode, out, err


async def send(program, body, to, seconds, env=None):
    """One run of send --stdin --json, as sending.Outcome."""
    try:
        code, out, err = await run(sending.command(program, to), body, seconds, env)
    except OSError as e:
        return sending.Outcome(problems=["cannot run %s: %s" % (program, e.strerror)], before=True)
    except asyncio.TimeoutError:
        return sending.Outcome(problems=["nimbrel-link did not finish within %d s" % seconds], transient=True)
    return sending.outcome(code, out, err)
