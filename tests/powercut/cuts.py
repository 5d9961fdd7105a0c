#!/usr/bin/env python3
"""Cuts the power of a virtual device in the middle of an upgrade, N times.

scripts/powercut prepares everything and calls this; see there. Each cut
copies the prepared disk (the old release installed), boots the machine,
lets it install the new release (or the bad one, whose daemon exits at once
and is rolled back), and kills qemu with SIGKILL at a moment chosen from
the installer's progress lines on the console. The guest's page cache dies
with qemu; what the guest had written to its disk is in the image file.
Then the same disk boots again, reports what the cut left there, and runs
the same install again.

The first cut, right after the installer's "exit 0", times the phases of an
upgrade on this machine; the other moments are placed from those times.
"""
import argparse
import os
import select
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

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
# The daemon's start, after the wiring, waits this long to see it stay up;
# the bad release's rollback begins then, and is over in well under this
# window (renames and syncs, like the switch).
STAY_UP = 2.0
ROLLBACK_WINDOW = 0.4
# Cuts through the stop and the switch spread over at least this long: the
# console shows the switch as a moment, and the kill lands some tens of
# milliseconds after the line the host reads.
SWITCH_WINDOW = 0.3
DOWNTIME_TARGET = 0.2

BOOT_LIMIT = 900  # seconds for one boot on a loaded machine under emulation
# Seconds after the exit over which later cuts spread: past ext4's journal
# commit (every 5 s) and short of the page cache's writeback (30 s), where
# unsynced renames and truncations are on the disk and the data is not.
AFTER_EXIT_TAIL = 20.0


def qemu_command(args, disks):
    """disks: (serial, image) pairs; the serial tells the machine the disk's
    role and release (check-new, cut-bad, ...)."""
    roles = ",".join(serial for serial, _ in disks)
    command = ["qemu-system-arm", "-M", "virt", "-m", "384", "-nographic", "-no-reboot", "-nic", "none",
               "-kernel", args.kernel, "-initrd", args.initrd,
               "-append", f"console=ttyAMA0 rdinit=/init quiet loglevel=1 panic=-1 varo.disks={roles}"]
    for serial, image in disks:
        # A raw image written through the host's page cache: what the guest
        # wrote survives qemu's death, what it kept in its own page cache
        # does not.
        command += ["-drive", f"file={image},format=raw,if=none,id={serial},cache=unsafe",
                    "-device", f"virtio-blk-device,drive={serial},serial={serial}"]
    return command


def boot(args, disks, log, cut=None):
    """Boots once. cut = (marker, delay): SIGKILL that long after the line.

    Returns (lines with their times since the start, killed, seconds)."""
    started = time.monotonic()
    proc = subprocess.Popen(qemu_command(args, disks), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, pending, deadline, killed = [], b"", None, False
    cut_started = not any(serial.startswith("check") for serial, _ in disks)
    with open(log, "w", encoding="utf-8", errors="replace") as out:
        while True:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                proc.send_signal(signal.SIGKILL)
                killed = True
                break
            if now - started > BOOT_LIMIT:
                proc.send_signal(signal.SIGKILL)
                out.write("==== the boot took too long\n")
                break
            wait = 0.5 if deadline is None else max(0.0, min(0.5, deadline - now))
            ready, _, _ = select.select([proc.stdout], [], [], wait)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").rstrip("\r")
                at = time.monotonic() - started
                out.write(f"{at:8.2f} {line}\n")
                lines.append((at, line))
                if line.startswith("==== checked at"):
                    cut_started = True
                if cut and cut_started and deadline is None and line.startswith(cut[0]):
                    deadline = time.monotonic() + cut[1]
                    if cut[1] == 0:
                        proc.send_signal(signal.SIGKILL)
                        killed = True
                        break
            if killed:
                break
    proc.wait()
    return lines, killed, time.monotonic() - started


def seen(lines, marker):
    for at, line in lines:
        if line.startswith(marker):
            return at
    return None


def plan(timeline, n):
    """Chooses n-1 further moments (release, marker, delay) from the first run's times."""
    t = {m: timeline[m] for m in MARKERS if m in timeline}
    staging = t[STOP] - t[VERIFIED]
    switch = max(SWITCH_WINDOW, t[WIRING] - t[STOP])
    check = t[VERIFIED] - t[CHECK]
    fixed = [(NEW, VERIFIED, staging / 2), (BAD, WIRING, STAY_UP + 0.05), (NEW, UNPACK, 0.02),
             (NEW, STOP, 0.0), (BAD, EXIT, 0.0), (NEW, EXIT, 10.0), (BAD, WIRING, STAY_UP),
             (NEW, WIRING, 0.0), (NEW, CHECK, check / 2), (BAD, VERIFIED, staging / 2), (NEW, RUNNING, 0.0)]
    moments = fixed[:max(0, n - 1)]
    rest = n - 1 - len(moments)
    # The rest in turns: through the staging, the switch, the rollback and
    # the whole run.
    kinds = [[], [], [], []]
    for i in range(rest):
        kinds[i % 4].append(i)
    for k, _ in enumerate(kinds[0]):
        moments.append((NEW, VERIFIED, staging * (k + 0.5) / len(kinds[0])))
    for k, _ in enumerate(kinds[1]):
        moments.append((NEW, STOP, switch * (k + 0.5) / len(kinds[1])))
    for k, _ in enumerate(kinds[2]):
        moments.append((BAD, WIRING, STAY_UP - 0.05 + ROLLBACK_WINDOW * (k + 0.5) / len(kinds[2])))
    first, last = t[CHECK], t[EXIT] + AFTER_EXIT_TAIL
    for k, _ in enumerate(kinds[3]):
        at = first + (last - first) * (k + 0.5) / len(kinds[3])
        marker = max((m for m in t if t[m] <= at), key=lambda m: t[m])
        moments.append((NEW, marker, at - t[marker]))
    return sorted(moments, key=lambda m: (m[0], t[m[1]] + m[2]))


def report(lines):
    """The check boot's findings as a dict."""
    found = {"files": {}, "rerun_out": [], "extra": ""}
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
    return found


def marker_of(text):
    return next(m for m in MARKERS if text.startswith(m))


def outside_switch(r):
    """Whether the cut came where one release must be whole: before the stop,
    or after the install's end (exit or the new daemon's start)."""
    if r["exited"]:
        return True
    return r["lastmarker"] not in SWITCHING and not (r["release"] == BAD and r["lastmarker"] == WIRING)


def judge(found, r):
    """The faults the cut left, as short texts; empty when the device is sound."""
    faults = []
    states = found["files"]
    if not states:
        return ["no report"]
    for state in ("empty", "torn", "missing"):
        paths = sorted(p for p, s in states.items() if s == state)
        if paths:
            more = f" and {len(paths) - 1} more" if len(paths) > 1 else ""
            faults.append(f"{len(paths)} {state} ({paths[0]}{more})")
    if outside_switch(r):
        kinds = set(states.values())
        # Before the stop the old release stays; after the end, the one the
        # install ended with.
        whole = OUTCOME[r["release"]][1] if r["exited"] else None
        if r["lastmarker"] in (START, CHECK, VERIFIED):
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
    r = found.get("rerun", {})
    code, files, version = OUTCOME[release]
    return r.get("exit") == code and r.get("daemons") == "1" and \
        r.get("version") == version and r.get("files") == files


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


def run_boot(args, check, cut):
    """One boot: checks the cut result `check` (if any), then cuts the disk
    of `cut` = (index, (release, marker, delay)) (if any). Returns the new
    cut's result, whose check is still to come."""
    disks, made, name = [], None, "check" if cut is None else f"boot{cut[0]:02d}"
    if check:
        disks.append((f"check-{check['release']}", check["disk"]))
    if cut:
        index, (release, marker, delay) = cut
        disk = os.path.join(args.work, f"cut{index:02d}.img")
        subprocess.run(["cp", "--sparse=always", args.disk, disk], check=True)
        disks.append((f"cut-{release}", disk))
        made = {"index": index, "release": release, "marker": marker, "delay": delay, "disk": disk}
    log = os.path.join(args.work, f"{name}.log" if check is None else f"{name}-checks-{check['index']:02d}.log")
    lines, killed, secs = boot(args, disks, log, (made["marker"], made["delay"]) if made else None)
    split = next((i for i, (_, line) in enumerate(lines) if line.startswith("==== checked at")), None)
    if check:
        checked = lines[:split] if split is not None else lines
        check["found"] = report(checked)
        check["faults"] = judge(check["found"], check)
        check["rerun_ok"] = rerun_ok(check["found"], check["release"])
        check["check_secs"] = secs
        if not args.keep:
            os.remove(check["disk"])
    if made:
        upgrade = lines[split + 1:] if check and split is not None else lines
        timeline = {m: seen(upgrade, m) for m in MARKERS}
        last = [(at, line) for at, line in upgrade if line.startswith("   ") and line.strip()]
        lastmarker = START
        for _, line in last:
            lastmarker = next((m for m in MARKERS if line.startswith(m)), lastmarker)
        made.update({"killed": killed, "exited": seen(upgrade, EXIT) is not None,
                     "timeline": {m: at - timeline[START] for m, at in timeline.items()
                                  if at is not None and START in timeline and timeline[START] is not None},
                     "last": last[-1][1].strip() if last else "(none yet)", "lastmarker": lastmarker,
                     "downtime": downtime(upgrade), "boot_secs": secs})
    return made


def chain(args, cuts, pending, done):
    """Cuts one disk after the other, each boot checking the one before."""
    for cut in cuts:
        made = run_boot(args, pending, cut)
        if pending:
            done(pending)
        pending = made
    if pending:
        run_boot(args, pending, None)
        done(pending)


def row(r):
    marker = marker_of(r["marker"])
    phase = "rollback" if r["release"] == BAD and marker == WIRING else PHASE[marker]
    moment = f"{r['release']}, {phase}: {r['marker'].strip('= ').rstrip(':')} +{r['delay']:.1f} s"
    files = summary(r["found"]["files"]) or "-"
    state = "sound" if not r["faults"] else "; ".join(r["faults"])
    rr = r["found"].get("rerun", {})
    if r["rerun_ok"]:
        rerun = "installed 1.1.0, daemon runs" if r["release"] == NEW else "1.0.0 put back, daemon runs"
    else:
        rerun = f"exit {rr.get('exit')}, {rr.get('daemons')} daemon(s), {rr.get('version')}, files {rr.get('files')}"
    return f"| {r['index']} | {moment} | {r['last']} | {files} | {state} | {rerun} |"


def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def time_downtime(args):
    """--downtime: N upgrades to the new release, one boot each, no cuts."""
    figures = []
    for i in range(args.cuts):
        disk = os.path.join(args.work, f"timed{i:02d}.img")
        subprocess.run(["cp", "--sparse=always", args.disk, disk], check=True)
        lines, _, secs = boot(args, [("cut-new", disk)], os.path.join(args.work, f"timed{i:02d}.log"),
                              (EXIT, 0.0))
        os.remove(disk)
        d = downtime(lines)
        if d is None or seen(lines, EXIT + "0") is None:
            print(f"== upgrade {i + 1}: did not end with exit 0; see {args.work}", flush=True)
            return 1
        figures.append(d)
        print(f"== upgrade {i + 1} of {args.cuts}: downtime {d:.3f} s (one boot, {secs:.0f} s)", flush=True)
    print_downtime(figures)
    return 0


def print_downtime(figures):
    m = median(figures)
    verdict = "met" if m <= DOWNTIME_TARGET else "NOT MET"
    print(f"downtime of an upgrade to the 20 MB release (the old daemon's end to the new one's start), "
          f"ARMv7 virtual machine, ext4: median {m:.3f} s of {len(figures)} (from {min(figures):.3f} to "
          f"{max(figures):.3f} s); target <= {DOWNTIME_TARGET} s: {verdict}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--disk", required=True, help="the prepared disk, before the old release")
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", type=int, default=30)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--downtime", action="store_true")
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    began = time.monotonic()

    lines, _, secs = boot(args, [("prepare", args.disk)], os.path.join(args.work, "prepare.log"))
    booted = seen(lines, "==== booted")
    prepared = any(line.startswith("==== prepared exit=0 daemons=1") for _, line in lines)
    print(f"== the old release installed on the disk: one boot, {secs:.0f} s, of which "
          f"{booted or 0:.0f} s until the first process ran", flush=True)
    if not prepared:
        for _, line in lines[-30:]:
            print("   ", line)
        return 1
    if args.downtime:
        return time_downtime(args)

    # The first cut, right after the exit, times the phases of the upgrade.
    first = run_boot(args, None, (1, (NEW, EXIT + "0", 0.0)))
    t = first["timeline"]
    needed = [START, CHECK, VERIFIED, STOP, UNPACK, WIRING, RUNNING, EXIT]
    if not all(m in t for m in needed) or first["downtime"] is None:
        print("== the first upgrade did not show every step; see", args.work, flush=True)
        return 1
    print(f"== one boot with an upgrade: {first['boot_secs']:.0f} s; the upgrade took "
          f"{t[EXIT] - t[START]:.1f} s: check {t[VERIFIED] - t[CHECK]:.1f} s, staging "
          f"{t[STOP] - t[VERIFIED]:.1f} s, stop and switch {t[WIRING] - t[STOP]:.1f} s, start "
          f"{t[EXIT] - t[WIRING]:.1f} s; downtime {first['downtime']:.3f} s", flush=True)

    results = []

    def done(r):
        results.append(r)
        print(f"== cut {r['index']} ({len(results)} of {args.cuts}): its boot {r['boot_secs']:.0f} s, "
              f"the boot that checked it {r['check_secs']:.0f} s; {time.monotonic() - began:.0f} s so far",
              flush=True)
        print("   ", row(r), flush=True)

    moments = [(i + 2, m) for i, m in enumerate(plan(t, args.cuts))]
    jobs = max(1, min(args.jobs, len(moments) or 1))
    chains = [moments[j::jobs] for j in range(jobs)]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(chain, args, c, first if j == 0 else None, done)
                   for j, c in enumerate(chains)]
        for f in futures:
            f.result()

    def at(r):
        return (r["release"], t[marker_of(r["marker"])] + r["delay"])

    results.sort(key=at)
    table = ["| # | cut at (release, phase: line + delay) | last installer line before the cut |"
             " files after the cut | device after the cut | plain re-run |",
             "|---|---|---|---|---|---|"] + [row(r) for r in results]
    torn = sum(1 for r in results for s in r["found"]["files"].values() if s in ("empty", "torn", "missing"))
    faulty = sum(1 for r in results if r["faults"])
    mixed_outside = sum(1 for r in results if mixed(r))
    outside = sum(1 for r in results if outside_switch(r))
    reruns = sum(1 for r in results if not r["rerun_ok"])
    per_release = {rel: sum(1 for r in results if r["release"] == rel) for rel in (NEW, BAD)}
    total = time.monotonic() - began
    counts = (f"{args.label}{len(results)} cuts ({per_release[NEW]} installing 1.1.0, {per_release[BAD]} "
              f"1.2.0 that rolls back): {torn} torn, empty or missing files; releases mixed after "
              f"{mixed_outside} of the {outside} cuts outside the switch and the rollback; {faulty} left a "
              f"fault of any kind; {reruns} plain re-runs did not end whole with the daemon running. "
              f"{total / 60:.1f} minutes, {total / max(1, len(results)):.0f} s a cut")
    with open(os.path.join(args.work, "table.md"), "w", encoding="utf-8") as out:
        out.write("\n".join(table) + "\n\n" + counts + "\n")
    print("\n".join(table))
    print()
    print(counts)
    figures = [r["downtime"] for r in results if r["downtime"] is not None and r["release"] == NEW]
    if figures:
        print_downtime(figures)
    passed = sum(1 for r in results if not r["faults"] and r["rerun_ok"])
    print(f"powercut: {passed} passed, {len(results) - passed} failed")
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
