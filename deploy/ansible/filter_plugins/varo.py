# Filters of the varo rollout. They run on the controller: the devices have
# no Python, so everything read from them arrives as text through the raw
# module and is made sense of here.
import csv
import io
import json

# What the report says of a device the rollout never ran on: its batch
# came after the rollout stopped.
NOT_REACHED = "not reached"
# A device whose run ended without anything the installer said: the session
# was lost and no status file told how the run ended, or the installer
# printed no result at all (a program missing, an older installer).
UNKNOWN = "unknown"

# A device the controller could not reach before its run.
UNREACHABLE = "unreachable"

COLUMNS = ("device", "before", "after", "outcome", "rolled_back", "attempts", "error")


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


def _last_line(result):
    lines = [l.strip() for l in str(result.get("stdout", "") or result.get("msg", "")).splitlines() if l.strip()]
    return lines[-1] if lines else "no output"


def _first_line(result):
    lines = [l.strip() for l in str(result.get("stdout", "")).splitlines() if l.strip()]
    return lines[0] if lines else "no output"


def _unknown(message, attempts, lost):
    return {"ok": False, "outcome": UNKNOWN, "installed": None, "release": None, "running": None,
            "rolled_back": False, "error": {"message": message, "retry": False},
            "attempts": attempts, "session_lost": lost}


def varo_result(run, status=None, prior=None):
    """How the device's run ended, from the install task's result (run), the
    status file read after a lost session (status), and the status file as
    it was before the run (prior, to tell a new result from an old one)."""
    run = run or {}
    if (prior or {}).get("unreachable"):
        return dict(_unknown("the device could not be reached: " + _last_line(prior), 0, False),
                    outcome=UNREACHABLE)
    attempts = run.get("attempts", 1)
    if not run.get("unreachable"):
        found = varo_json(run.get("stdout"))
        if found is None:
            return _unknown("the installer printed no result (exit status %s): %s"
                            % (run.get("rc", "unknown"), _first_line(run)), attempts, False)
        return dict(found, attempts=attempts, session_lost=False)
    lost = "the SSH session was lost (" + _last_line(run) + ")"
    status = status or {}
    if status.get("unreachable") or status.get("skipped"):
        return _unknown(lost + " and the device could not be reached again", attempts, True)
    found = varo_json(status.get("stdout"))
    before = varo_json((prior or {}).get("stdout"))
    if found is None or (before is not None and found.get("pid") == before.get("pid")):
        return _unknown(lost + " and the device has no status of this run", attempts, True)
    if found.get("outcome") == "running":
        return _unknown(lost + " and the run is still going on (pid %s)" % found.get("pid"), attempts, True)
    return dict(found, attempts=attempts, session_lost=True)


def varo_rows(hostvars, hosts):
    """One report row per device, in inventory order."""
    rows = []
    for host in hosts:
        r = hostvars[host].get("varo_result") if host in hostvars else None
        if not r:
            rows.append({"device": host, "before": None, "after": None, "outcome": NOT_REACHED,
                         "rolled_back": False, "attempts": 0, "error": None, "retry": None,
                         "session_lost": False})
            continue
        error = r.get("error") or {}
        rows.append({"device": host, "before": r.get("installed"), "after": r.get("running"),
                     "outcome": r.get("outcome", UNKNOWN), "rolled_back": bool(r.get("rolled_back")),
                     "attempts": r.get("attempts", 1), "error": error.get("message"),
                     "retry": error.get("retry") if error else None,
                     "session_lost": bool(r.get("session_lost"))})
    return rows


def _cell(row, column):
    value = row.get(column)
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    text = str(value)
    if column == "error" and row.get("retry"):
        text += " (may pass on a later try)"
    return text


def _note(row):
    """The last column: the error, and how the result was learnt."""
    notes = [] if row.get("error") is None else [_cell(row, "error")]
    if row.get("session_lost"):
        notes.append("SSH session lost; result read from the status file")
    return "; ".join(notes) or "-"


def varo_table(rows):
    """The report as lines of a fixed-width table."""
    cells = [[c.replace("_", " ") for c in COLUMNS]] + [[_cell(r, c) for c in COLUMNS[:-1]] + [_note(r)] for r in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(COLUMNS) - 1)]
    lines = []
    for line in cells:
        lines.append("  ".join(line[i].ljust(widths[i]) for i in range(len(widths))) + "  " + line[-1])
    return [l.rstrip() for l in lines]


def varo_csv(rows):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    fields = COLUMNS + ("retry", "session_lost")
    writer.writerow(fields)
    for r in rows:
        writer.writerow(["" if r.get(f) is None else r.get(f) for f in fields])
    return out.getvalue()


class FilterModule(object):
    def filters(self):
        return {"varo_json": varo_json, "varo_result": varo_result, "varo_rows": varo_rows,
                "varo_table": varo_table, "varo_csv": varo_csv}
