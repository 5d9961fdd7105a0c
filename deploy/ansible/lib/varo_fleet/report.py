"""The rollout's report: one row per device, written a batch at a time.

Each batch writes its own rows to a file of its own beside the report
(<report>.batches/), and a small state file keeps the running totals, so
that a batch costs the same however large the inventory is. The whole
report (<report>.json and <report>.csv) is assembled once, when the last
batch is done or when the rollout stops, together with <report>.retry: the
devices to run again (failed or not reached), for --limit @<report>.retry.
"""
import csv
import io
import json
import os

from varo_fleet.results import NOT_REACHED

FIELDS = ("device", "ok", "before", "after", "release", "outcome", "rolled_back", "attempts", "approved",
          "session_lost", "result_from", "error", "retry")
# The table's columns; "approved" only when the rollout is pinned.
TABLE = ("device", "before", "after", "outcome", "rolled_back", "attempts", "approved", "session", "error")


def row(device, result, version):
    """The report's row for one device, from its result (None: not reached)."""
    if not result:
        return {"device": device, "ok": None, "before": None, "after": None, "release": None, "outcome": NOT_REACHED,
                "rolled_back": False, "attempts": 0, "approved": None, "session_lost": False,
                "result_from": None, "error": None, "retry": None}
    error = result.get("error") or {}
    known = result.get("result_from") is not None
    return {"device": device, "ok": bool(result.get("ok")), "before": result.get("installed"),
            "after": result.get("running"),
            "release": result.get("release"), "outcome": result.get("outcome"),
            "rolled_back": bool(result.get("rolled_back")), "attempts": result.get("attempts", 1),
            "approved": (result.get("running") == version) if version and known else None,
            "session_lost": bool(result.get("session_lost")), "result_from": result.get("result_from"),
            "error": error.get("message"), "retry": error.get("retry") if error else None}


def failed(r):
    """A device that counts against its batch: its run did not succeed, or
    it ended on another release than the approved one."""
    return r["ok"] is False or r["approved"] is False


def _cell(r, column):
    if column == "session":
        if not r["session_lost"]:
            return "-"
        return "lost, status file read" if r["result_from"] == "status file" else "lost"
    value = r.get(column)
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if column == "error" and r.get("retry"):
        return "%s (may pass on a later try)" % value
    return str(value)


def table(rows, pinned):
    """The rows as lines of a fixed-width table."""
    columns = [c for c in TABLE if pinned or c != "approved"]
    cells = [[c.replace("_", " ") for c in columns]] + [[_cell(r, c) for c in columns] for r in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns) - 1)]
    return [("  ".join(line[i].ljust(widths[i]) for i in range(len(widths))) + "  " + line[-1]).rstrip()
            for line in cells]


def _csv_cell(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


def as_csv(rows):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(FIELDS)
    for r in rows:
        writer.writerow([_csv_cell(r.get(f)) for f in FIELDS])
    return out.getvalue()


def counts(rows, into=None):
    """How many rows have each outcome, added to into."""
    into = dict(into or {})
    for r in rows:
        into[r["outcome"]] = into.get(r["outcome"], 0) + 1
        if r["approved"] is False:
            into["not approved"] = into.get("not approved", 0) + 1
    return into


# The order of the outcomes in a tally; any other word comes after them.
ORDER = ("installed", "up-to-date", "available", "older", "uninstalled", "failed", "unknown", "unreachable",
         NOT_REACHED)


def said(tally, version=None):
    """A tally in words: "3 installed, 1 failed"; the devices on another
    release than the approved one last."""
    def rank(word):
        return (ORDER.index(word), word) if word in ORDER else (len(ORDER), word)
    words = ["%d %s" % (tally[w], w) for w in sorted(tally, key=rank) if w != "not approved"]
    if tally.get("not approved"):
        words.append("%d not on %s" % (tally["not approved"], version))
    return ", ".join(words) or "none"


def _write(path, text):
    """Replaces path whole: a reader never sees half a report."""
    new = path + ".new"
    with open(new, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(new, path)


class Files:
    """The report's files on the controller, named from one prefix."""

    def __init__(self, prefix):
        self.prefix = os.path.abspath(os.path.expanduser(prefix))
        self.batches = self.prefix + ".batches"
        self.state = os.path.join(self.batches, "state.json")
        self.retry = self.prefix + ".retry"

    def load(self, run):
        """The state of this rollout, or a fresh one (and no files of an
        earlier rollout) when run names another."""
        try:
            with open(self.state, encoding="utf-8") as f:
                state = json.load(f)
            if state.get("run") == run:
                return state
        except (OSError, ValueError):
            pass
        os.makedirs(self.batches, exist_ok=True)
        for name in os.listdir(self.batches):
            os.remove(os.path.join(self.batches, name))
        for path in (self.prefix + ".json", self.prefix + ".csv", self.retry):
            if os.path.exists(path):
                os.remove(path)
        return {"run": run, "batches": 0, "done": 0, "tally": {}}

    def add_batch(self, state, rows):
        state["batches"] += 1
        state["done"] += len(rows)
        state["tally"] = counts(rows, state["tally"])
        _write(os.path.join(self.batches, "batch-%06d.json" % state["batches"]), json.dumps(rows) + "\n")
        _write(self.state, json.dumps(state) + "\n")

    def assemble(self, state, left):
        """Writes the whole report: every batch's rows, then the devices not
        reached (left); and the retry file, or none when nothing is to be
        run again. Returns the devices to run again."""
        rows = []
        for n in range(1, state["batches"] + 1):
            with open(os.path.join(self.batches, "batch-%06d.json" % n), encoding="utf-8") as f:
                rows.extend(json.load(f))
        rows.extend(row(device, None, None) for device in left)
        _write(self.prefix + ".json", json.dumps(rows, indent=1) + "\n")
        _write(self.prefix + ".csv", as_csv(rows))
        again = [r["device"] for r in rows if failed(r) or r["outcome"] == NOT_REACHED]
        if again:
            _write(self.retry, "".join(d + "\n" for d in again))
        elif os.path.exists(self.retry):
            os.remove(self.retry)
        return again
