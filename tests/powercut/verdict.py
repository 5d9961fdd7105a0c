"""What a cut left, read from the check boot's console, and whether it is sound.

A cut's record r holds the moment it was cut at (release, marker, delay,
frozen), the installer's last line before it, and, once checked, the check
boot's findings (r["found"]).
"""

# The installer's lines and the guest's own, in the order an upgrade shows
# them; a cut lands a chosen delay after one of them.
START = "==== install at"
CHECK = "   release: "
VERIFIED = "   signature and checksum verified"
STOP = "   stopping "
UNPACK = "   unpacking into "
WIRING = "   command line tool at "
RUNNING = "   daemon running"
EXIT = "==== exit "
MARKERS = [START, CHECK, VERIFIED, STOP, UNPACK, WIRING, RUNNING, EXIT]
# Where a cut after each line lands. From the stop on, the files change
# places (the switch, and for the bad release the rollback after its
# daemon's start): a cut there may leave the releases mixed, for the next
# run to finish or undo. Everywhere else one release must be whole.
PHASE = {START: "check", CHECK: "check", VERIFIED: "staging", STOP: "switch", UNPACK: "switch",
         WIRING: "switch", RUNNING: "start", EXIT: "after exit"}
SWITCHING = {STOP, UNPACK, WIRING}
NEW, BAD = "new", "bad"
# What each release's install ends with: its exit status, the release whose
# files stay, the daemon's version.
OUTCOME = {NEW: ("0", "new", "1.1.0"), BAD: ("1", "old", "1.0.0")}
BROKEN = ("empty", "torn", "missing")


def report(lines):
    """The check boot's findings as a dict."""
    found = {"files": {}, "rerun_out": [], "extra": "", "leftovers": {}, "space": {}}
    for _, line in lines:
        if not line.startswith("==== "):
            continue
        body = line[5:]
        word, _, rest = body.partition(" ")
        if word == "file":
            path, state, _size = rest.split(" ")
            found["files"][path] = state
        elif word == "rerun:":
            found["rerun_out"].append(rest)
        elif word in ("hook", "link", "at", "rerun"):
            found[word] = dict(kv.split("=", 1) for kv in rest.split() if "=" in kv)
            if word == "link":
                found["link"]["target"] = rest.split(" ")[0]
        elif word == "extra":
            found["extra"] = rest.strip()
        elif word in ("leftovers", "space"):
            fields = rest.split()
            values = dict(kv.split("=", 1) for kv in fields if "=" in kv)
            values["names"] = " ".join(f for f in fields if "=" not in f)
            found[word][values.get("when", "")] = values
    return found


def marker_of(text):
    return next(m for m in MARKERS if text.startswith(m))


def outside_switch(r):
    """Whether the cut came where one release must be whole: before the stop,
    or after the install's end (exit or the new daemon's start)."""
    if r["exited"]:
        return True
    return r["lastmarker"] not in SWITCHING and not (r["release"] == BAD and r["lastmarker"] == WIRING)


def leftover_count(found, when):
    seen = found["leftovers"].get(when)
    if seen is None:
        return None
    return int(seen.get("tokens", 0)) + int(seen.get("journals", 0))


def judge(found, r):
    """The faults the cut left, as short texts; empty when the device is sound."""
    faults = []
    states = found["files"]
    if not states:
        return ["no report"]
    for state in BROKEN:
        paths = sorted(p for p, s in states.items() if s == state)
        if paths:
            more = f" and {len(paths) - 1} more" if len(paths) > 1 else ""
            faults.append(f"{len(paths)} {state} ({paths[0]}{more})")
    if outside_switch(r):
        kinds = set(states.values())
        # Before the stop the old release stays; after the end, the one the
        # install ended with.
        whole = OUTCOME[r["release"]][1] if r["exited"] else None
        if r["lastmarker"] in (START, CHECK, VERIFIED) and not r["exited"]:
            whole = "old"
        if len(kinds) > 1:
            faults.append("releases mixed outside the switch")
        elif whole and kinds != {whole}:
            faults.append(f"{kinds.pop()} files after the exit, not {whole}")
        elif found.get("at", {}).get("daemons") != "1":
            faults.append(f"{found.get('at', {}).get('daemons')} daemons at boot")
    hook = found.get("hook", {})
    if hook.get("lines") != "kept" or hook.get("blocks") != "1" or hook.get("ends") != "1":
        faults.append(f"boot script lines={hook.get('lines')} blocks={hook.get('blocks')}")
    link = found.get("link", {})
    if link.get("target") != "varod":
        faults.append(f"link {link.get('target')}")
    return faults


def mixed(r):
    return outside_switch(r) and len(set(r["found"]["files"].values())) > 1


def rerun_ok(found, release):
    """The plain re-run ended whole: its outcome, one daemon, and nothing of
    the installer's own left on the file system."""
    r = found.get("rerun", {})
    code, files, version = OUTCOME[release]
    return r.get("exit") == code and r.get("daemons") == "1" and \
        r.get("version") == version and r.get("files") == files and leftover_count(found, "rerun") == 0


def downtime(lines):
    """Seconds from the old daemon's end to the new one's start, from the
    daemons' log the machine prints; None when the install did not get so far."""
    ended = None
    for _, line in lines:
        if line.startswith("==== daemon exit "):
            ended = float(line.split()[3])
        elif line.startswith("==== daemon start ") and ended is not None:
            return float(line.split()[3]) - ended
    return None


def summary(states):
    counts = {}
    for s in states.values():
        counts[s] = counts.get(s, 0) + 1
    order = ["new", "old", "bad", "empty", "torn", "missing"]
    return ", ".join(f"{counts[s]} {s}" for s in order if s in counts)


def phase_of(r):
    marker = marker_of(r["marker"])
    if r["frozen"]:
        return "stop (the old daemon slow to stop)"
    if r["release"] == BAD and marker == WIRING:
        return "rollback"
    # The file by file way replaces the files where the switch renames them.
    return "replacement" if r.get("file_by_file") and PHASE[marker] == "switch" else PHASE[marker]


def leftovers_text(found, when):
    seen = found["leftovers"].get(when)
    if seen is None:
        return "-"
    n = leftover_count(found, when)
    return "0" if n == 0 else f"{n}: {seen['names']}".strip()


def row(r):
    moment = f"{r['release']}, {phase_of(r)}: {r['marker'].strip('= ').rstrip(':')} +{r['delay']:.1f} s"
    files = summary(r["found"]["files"]) or "-"
    state = "sound" if not r["faults"] else "; ".join(r["faults"])
    rr = r["found"].get("rerun", {})
    if r["rerun_ok"]:
        rerun = "installed 1.1.0, daemon runs" if r["release"] == NEW else "1.0.0 put back, daemon runs"
    else:
        rerun = f"exit {rr.get('exit')}, {rr.get('daemons')} daemon(s), {rr.get('version')}, files {rr.get('files')}"
    return (f"| {r['index']} | {moment} | {r['last']} | {files} | {state} | "
            f"{leftovers_text(r['found'], 'cut')} | {rerun} | {leftovers_text(r['found'], 'rerun')} |")


TABLE_HEAD = ["| # | cut at (release, phase: line + delay) | last installer line before the cut |"
              " files after the cut | device after the cut | token names and journals after the cut |"
              " plain re-run | left after the re-run |",
              "|---|---|---|---|---|---|---|---|"]
