"""How one device's run ended, from what its tasks brought back.

The devices have no Python: everything read from them arrives as text
through the raw module (or plain ssh) and is made sense of here, on the
controller.
"""
import json

# The words of the report beside the installer's own outcomes.
NOT_REACHED = "not reached"  # its batch came after the rollout stopped
UNREACHABLE = "unreachable"  # no SSH connection before the run
UNKNOWN = "unknown"          # the run's end is not known

# What the status read prints after the status line when the status says
# "running" but its process is gone: the run ended without a result.
ENDED_MARK = "varo-status: ended"


def varo_json(text):
    """The last line of text that is a JSON object, or None.

    Over a terminal the raw module merges standard error into standard
    output and lines end in CR LF; the installer's -json keeps its own output
    to the one object, but the login shell or the SSH server may add lines.
    """
    if not text:
        return None
    for line in reversed(str(text).splitlines()):
        line = line.strip()
        if not (line.startswith("{") and line.endswith("}")):
            continue
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            return value
    return None


def _lines(result, key):
    return [l.strip() for l in str((result or {}).get(key) or "").splitlines() if l.strip()]


def _said(result):
    """The last thing a failed task said: its output, else its message."""
    lines = _lines(result, "stdout") or _lines(result, "stderr") or _lines(result, "msg")
    return lines[-1] if lines else "no output"


def session_lost(run):
    """Why the install task brought back no result although the device ran
    it, or None when the session itself ended normally."""
    run = run or {}
    if run.get("unreachable"):
        return "the SSH session was lost (%s)" % _said(run)
    if "rc" not in run:
        # The task's time limit ended it: no exit status at all.
        return "the session outlived the task's time limit (%s)" % _said(run)
    rc = run.get("rc")
    if rc == 255 or (isinstance(rc, int) and rc < 0):
        return "the SSH client ended with status %s" % rc
    return None


def _unknown(why, attempts, lost):
    return {"ok": False, "outcome": UNKNOWN, "installed": None, "release": None, "running": None,
            "rolled_back": False, "error": {"message": why, "retry": False},
            "attempts": attempts, "session_lost": lost, "result_from": None}


def device_result(prior, run, status):
    """How the device's run ended: the installer's JSON result with
    attempts, session_lost and result_from added, or a result of our own
    (unreachable, unknown).

    prior: the status file read before the run, to tell this run's status
    from an older one; run: the install task; status: the status read after
    a run that gave no result on its session.
    """
    prior = prior or {}
    run = run or {}
    if prior.get("unreachable"):
        return dict(_unknown("the device could not be reached: " + _said(prior), 0, False), outcome=UNREACHABLE)
    attempts = run.get("attempts", 1)
    found = varo_json(run.get("stdout"))
    if found is not None:
        return dict(found, attempts=attempts, session_lost=False, result_from="installer")

    lost = session_lost(run)
    why = lost or "the installer printed no result (exit status %s: %s)" % (run.get("rc"), _first(run))
    status = status or {}
    if status.get("skipped") or status.get("rc") is None:
        return _unknown(why + "; the status file was not read", attempts, bool(lost))
    if status.get("rc") != 0:
        return _unknown(why + "; the device could not be reached again (%s)" % _said(status), attempts, bool(lost))
    found = varo_json(status.get("stdout"))
    before = varo_json(prior.get("stdout"))
    if found is None or (before is not None and found.get("pid") == before.get("pid")):
        return _unknown(why + "; the device has no status of this run", attempts, bool(lost))
    if found.get("outcome") == "running":
        if ENDED_MARK in _lines(status, "stdout"):
            return _unknown(why + "; its run (pid %s) ended without writing a result" % found.get("pid"),
                            attempts, bool(lost))
        return _unknown(why + "; its run (pid %s) was still going on" % found.get("pid"), attempts, bool(lost))
    return dict(found, attempts=attempts, session_lost=bool(lost), result_from="status file")


def _first(result):
    lines = _lines(result, "stdout")
    return lines[0] if lines else "no output"
