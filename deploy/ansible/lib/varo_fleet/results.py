"""How one device's run ended, from what its install task brought back and,
when that is no result, from its status file read again afterwards.

The devices have no Python: everything read from them arrives as text
through the raw module (or plain ssh) and is made sense of here, on the
controller.
"""
import json
import re

# The words of the report beside the installer's own outcomes.
NOT_REACHED = "not reached"  # its batch came after the rollout stopped
UNREACHABLE = "unreachable"  # the installer never started: no SSH session
UNKNOWN = "unknown"          # the run's end is not known

# The lines the status read prints beside the status itself (see the
# role's varo_status_script).
NOT_STARTED = "varo-status: not started"  # the device has no mark of this run
STILL_RUNNING = "varo-status: still running"
RUN_PID = re.compile(r"^varo-status: run ([0-9]+)$")

# ssh's words for a connection that never became a session, so that no
# command ran: the run never started. Any other loss may have come after
# the installer started.
NEVER_CONNECTED = re.compile(r"ssh: connect to host |ssh: Could not resolve hostname |Permission denied \(|"
                             r"Host key verification failed|kex_exchange_identification|banner exchange")


def json_objects(text):
    """Every line of text that is a JSON object, in order."""
    found = []
    for line in str(text or "").splitlines():
        line = line.strip()
        if not (line.startswith("{") and line.endswith("}")):
            continue
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            found.append(value)
    return found


def varo_json(text):
    """The last line of text that is a JSON object, or None.

    Over a terminal the raw module merges standard error into standard
    output and lines end in CR LF; the installer's -json keeps its own output
    to the one object, but the login shell or the SSH server may add lines.
    """
    found = json_objects(text)
    return found[-1] if found else None


def _lines(result, key):
    return [l.strip() for l in str((result or {}).get(key) or "").splitlines() if l.strip()]


def _said(result):
    """The last thing a task said: its output, else its error output, else
    its message."""
    lines = _lines(result, "stdout") or _lines(result, "stderr") or _lines(result, "msg")
    return lines[-1] if lines else "no output"


def never_connected(run):
    """True when the install task's session was never opened."""
    return bool((run or {}).get("unreachable")) and NEVER_CONNECTED.search(str(run.get("msg") or "")) is not None


def session_lost(run):
    """Why the install task brought back no result although its session may
    have run the installer, or None when the session ended normally."""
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


def needs_status(run):
    """True when the run's end must be read from the device's status file."""
    return varo_json((run or {}).get("stdout")) is None and not never_connected(run)


def _result(outcome, why, attempts, lost):
    return {"ok": False, "outcome": outcome, "installed": None, "release": None, "running": None,
            "rolled_back": False, "error": {"message": why, "retry": False},
            "attempts": attempts, "session_lost": lost, "result_from": None}


def device_result(run, status):
    """How the device's run ended: the installer's JSON result with
    attempts, session_lost and result_from added, or a result of our own
    (unreachable, unknown). run: the install task's result; status: the
    status read after a run that gave no result (None when not read)."""
    run = run or {}
    attempts = run.get("attempts", 1)
    found = varo_json(run.get("stdout"))
    if found is not None:
        return dict(found, attempts=attempts, session_lost=False, result_from="installer")
    if never_connected(run):
        return _result(UNREACHABLE, "the device could not be reached: " + _said(run), 0, False)

    lost = session_lost(run)
    why = lost or "the installer printed no result (exit status %s: %s)" % (run.get("rc"), _first(run))
    if not status:
        return _result(UNKNOWN, why + "; the status file was not read", attempts, bool(lost))
    if status.get("rc") != 0:
        return _result(UNKNOWN, why + "; the device could not be reached again (%s)" % _said(status), attempts,
                       bool(lost))
    lines = _lines(status, "stdout")
    if NOT_STARTED in lines:
        if lost:
            return _result(UNREACHABLE, "the installer did not start: " + why, 0, True)
        return _result(UNKNOWN, why + "; the device has no mark of this run", attempts, False)
    pid = next((m.group(1) for m in map(RUN_PID.match, lines) if m), None)
    # Every status file the device has, from its one place and the places
    # of installers before: only the one this run wrote counts.
    found = next((s for s in json_objects(status.get("stdout")) if str(s.get("pid")) == pid), None)
    if found is None:
        return _result(UNKNOWN, why + "; the device has no status of this run (pid %s)" % pid, attempts, bool(lost))
    if found.get("outcome") == "running":
        if STILL_RUNNING in lines:
            return _result(UNKNOWN, why + "; its run (pid %s) was still going on" % pid, attempts, bool(lost))
        return _result(UNKNOWN, why + "; its run (pid %s) ended without writing a result" % pid, attempts,
                       bool(lost))
    return dict(found, attempts=attempts, session_lost=bool(lost), result_from="status file")


def _first(result):
    lines = _lines(result, "stdout")
    return lines[0] if lines else "no output"
