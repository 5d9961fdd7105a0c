#!/usr/bin/env python3
"""Cuts the power of a virtual device in the middle of an upgrade, N times.

scripts/powercut prepares everything and calls this once for each file
system; see there. Each cut copies the prepared medium (the old release
installed), boots the machine, lets it install the new release (or the bad
one, whose daemon exits at once and is rolled back), and kills qemu with
SIGKILL at a moment chosen from the installer's progress lines on the
console. The guest's page cache dies with qemu; what the guest had written
to its disk or flash is in the image file (tests/powercut/machine.py).
Then the same medium boots again, reports what the cut left there, runs
the same install again, and reports what that left.

The first cut, right after the installer's "exit 0", times the phases of an
upgrade on this machine; the other moments are placed from those times.

With --leave, the prepared file system keeps only that much room free, too
little for the new release beside the old one: the installer replaces the
files one by one instead, with no copy to roll back to, so only the sound
release is installed, and a cut between the stop and the exit may leave
the files mixed (each whole) for the next run to install again.
"""
import argparse
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import flashcheck
from machine import FLASH_FS, blank_flash, boot, fresh_medium, seen
from verdict import (BAD, BROKEN, CHECK, EXIT, MARKERS, NEW, RUNNING, START, STOP, TABLE_HEAD, UNPACK,
                     VERIFIED, WIRING, downtime, judge, leftover_count, marker_of, mixed, outside_switch,
                     report, rerun_ok, row)

# The daemon's start, after the wiring, waits this long to see it stay up;
# the bad release's rollback begins then, and is over in well under this
# window (renames and syncs, like the switch).
STAY_UP = 2.0
ROLLBACK_WINDOW = 0.4
# Cuts through the stop and the switch spread over at least this long: the
# console shows the switch as a moment, and the kill lands some tens of
# milliseconds after the line the host reads.
SWITCH_WINDOW = 0.3
# A frozen daemon makes the installer's stop wait ten seconds before it
# kills it; cuts spread over most of that wait, between the start of the
# stop and the switch's first rename.
FROZEN_WINDOW = (0.5, 9.0)
DOWNTIME_TARGET = 0.2
# Seconds after the exit over which later cuts spread: past ext4's journal
# commit (every 5 s) and short of the page cache's writeback (30 s), where
# unsynced renames and truncations are on the disk and the data is not.
AFTER_EXIT_TAIL = 20.0


# The installer's line when the files are replaced one by one.
ONE_BY_ONE = "replaced one by one"


def plan(timeline, n, releases=(NEW, BAD)):
    """Chooses n-1 further moments (release, marker, delay, frozen) from the
    first run's times, for the releases given."""
    t = {m: timeline[m] for m in MARKERS if m in timeline}
    staging = t[STOP] - t[VERIFIED]
    switch = max(SWITCH_WINDOW, t[WIRING] - t[STOP])
    check = t[VERIFIED] - t[CHECK]
    fixed = [(NEW, VERIFIED, staging / 2), (BAD, WIRING, STAY_UP + 0.05), (NEW, STOP, 3.0, True),
             (NEW, UNPACK, 0.02), (NEW, STOP, 0.0), (BAD, EXIT, 0.0), (NEW, EXIT, 10.0),
             (BAD, WIRING, STAY_UP), (NEW, WIRING, 0.0), (NEW, CHECK, check / 2), (BAD, VERIFIED, staging / 2),
             (BAD, STOP, 6.0, True), (NEW, RUNNING, 0.0)]
    fixed = [m for m in fixed if m[0] in releases]
    if BAD not in releases:
        # The file by file way's own moment first: halfway through the
        # replacement, with some files new and the rest old.
        fixed.insert(0, (NEW, UNPACK, switch / 2))
    moments = [m if len(m) == 4 else m + (False,) for m in fixed[:max(0, n - 1)]]
    rest = n - 1 - len(moments)
    # The rest in turns: through the staging, the switch, the stop of a
    # frozen daemon, the rollback (where there is one) and the whole run.
    turns = [0, 1, 2, 3, 4] if BAD in releases else [0, 1, 2, 4]
    kinds = [[], [], [], [], []]
    for i in range(rest):
        kinds[turns[i % len(turns)]].append(i)
    for k, _ in enumerate(kinds[0]):
        moments.append((NEW, VERIFIED, staging * (k + 0.5) / len(kinds[0]), False))
    for k, _ in enumerate(kinds[1]):
        moments.append((NEW, STOP, switch * (k + 0.5) / len(kinds[1]), False))
    low, high = FROZEN_WINDOW
    for k, _ in enumerate(kinds[2]):
        moments.append((releases[k % len(releases)], STOP, low + (high - low) * (k + 0.5) / len(kinds[2]), True))
    for k, _ in enumerate(kinds[3]):
        moments.append((BAD, WIRING, STAY_UP - 0.05 + ROLLBACK_WINDOW * (k + 0.5) / len(kinds[3]), False))
    first, last = t[CHECK], t[EXIT] + AFTER_EXIT_TAIL
    for k, _ in enumerate(kinds[4]):
        at = first + (last - first) * (k + 0.5) / len(kinds[4])
        marker = max((m for m in t if t[m] <= at), key=lambda m: t[m])
        moments.append((NEW, marker, at - t[marker], False))
    return sorted(moments, key=lambda m: (m[0], t[m[1]] + m[2]))


def run_boot(args, check, cut):
    """One boot: checks the cut result `check` (if any), then cuts the medium
    of `cut` = (index, (release, marker, delay, frozen)) (if any). Returns the
    new cut's result, whose check is still to come."""
    roles, made, name = [], None, "check" if cut is None else f"boot{cut[0]:02d}"
    if check:
        roles.append((f"check-{check['release']}", check["disk"]))
    if cut:
        index, (release, marker, delay, frozen) = cut
        disk = os.path.join(args.work, f"cut{index:02d}.img")
        fresh_medium(args, disk)
        roles.append((f"cut-{release}", disk))
        made = {"index": index, "release": release, "marker": marker, "delay": delay, "frozen": frozen,
                "disk": disk, "file_by_file": bool(args.leave)}
    log = os.path.join(args.work, f"{name}.log" if check is None else f"{name}-checks-{check['index']:02d}.log")
    lines, killed, secs = boot(args, roles, log, (made["marker"], made["delay"]) if made else None,
                               "varo.freeze=1" if made and made["frozen"] else "")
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
                     "downtime": downtime(upgrade), "boot_secs": secs,
                     "said_one_by_one": any(ONE_BY_ONE in line for _, line in upgrade)})
    return made


def chain(args, cuts, pending, done):
    """Cuts one medium after the other, each boot checking the one before."""
    for cut in cuts:
        made = run_boot(args, pending, cut)
        if pending:
            done(pending)
        pending = made
    if pending:
        run_boot(args, pending, None)
        done(pending)


def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def time_downtime(args):
    """--downtime: N upgrades to the new release, one boot each, no cuts."""
    figures = []
    for i in range(args.cuts):
        disk = os.path.join(args.work, f"timed{i:02d}.img")
        fresh_medium(args, disk)
        lines, _, secs = boot(args, [("cut-new", disk)], os.path.join(args.work, f"timed{i:02d}.log"),
                              (EXIT, 0.0))
        os.remove(disk)
        d = downtime(lines)
        if d is None or seen(lines, EXIT + "0") is None:
            print(f"== upgrade {i + 1}: did not end with exit 0; see {args.work}", flush=True)
            return 1
        figures.append(d)
        print(f"== upgrade {i + 1} of {args.cuts}: downtime {d:.3f} s (one boot, {secs:.0f} s)", flush=True)
    print(downtime_line(args, figures), flush=True)
    return 0


def downtime_line(args, figures):
    m = median(figures)
    verdict = "met" if m <= DOWNTIME_TARGET else "NOT MET"
    if args.leave:
        # The daemon is down while the files are replaced: no switch to time.
        verdict = "the file by file way, which the target is not for"
    return (f"downtime of an upgrade to the 20 MB release (the old daemon's end to the new one's start), "
            f"ARMv7 virtual machine, {args.fs}: median {m:.3f} s of {len(figures)} (from {min(figures):.3f} to "
            f"{max(figures):.3f} s); target <= {DOWNTIME_TARGET} s: {verdict}")


def prepare(args):
    """Installs the old release on a new medium (args.disk); its free space."""
    if args.fs in FLASH_FS:
        blank_flash(args.fs, args.disk)
    lines, _, secs = boot(args, [("prepare", args.disk)], os.path.join(args.work, "prepare.log"),
                          cmdline_extra=f"varo.leave={args.leave}" if args.leave else "")
    booted = seen(lines, "==== booted")
    prepared = any(line.startswith("==== prepared exit=0 daemons=1") for _, line in lines)
    found = report(lines)
    space = found["space"].get("prepared", {})
    print(f"== {args.fs}: the old release installed: one boot, {secs:.0f} s, of which {booted or 0:.0f} s "
          f"until the first process ran; {space.get('free', '?')} KiB free of {space.get('total', '?')}",
          flush=True)
    if not prepared:
        for _, line in lines[-30:]:
            print("   ", line)
        return None
    return space


def space_line(args, prepared, results):
    after = [int(r["found"]["space"]["rerun"]["free"]) for r in results if "rerun" in r["found"]["space"]]
    if not after:
        return f"free space on the {args.fs} file system: {prepared.get('free')} KiB before the cuts"
    return (f"free space on the {args.fs} file system ({prepared.get('total')} KiB): "
            f"{prepared.get('free')} KiB with the old release installed, before the cuts; after the plain "
            f"re-runs from {min(after)} to {max(after)} KiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--releases", required=True, help="the disk with the releases, read-only")
    ap.add_argument("--fs", required=True, choices=["ext4", "ubifs", "jffs2"])
    ap.add_argument("--disk", required=True, help="the medium to prepare: the old release goes on it")
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", type=int, default=30)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--downtime", action="store_true")
    ap.add_argument("--flash-check", action="store_true")
    ap.add_argument("--leave", type=int, default=0,
                    help="KiB left free once the old release is installed (the file by file way)")
    args = ap.parse_args()
    began = time.monotonic()
    if args.flash_check:
        return flashcheck.run(args)

    prepared = prepare(args)
    if prepared is None:
        return 1
    if args.downtime:
        return time_downtime(args)

    # The first cut, right after the exit, times the phases of the upgrade.
    first = run_boot(args, None, (1, (NEW, EXIT + "0", 0.0, False)))
    t = first["timeline"]
    if not all(m in t for m in MARKERS) or first["downtime"] is None:
        print("== the first upgrade did not show every step; see", args.work, flush=True)
        return 1
    if bool(args.leave) != first["said_one_by_one"]:
        print(f"== the first upgrade {'did not replace' if args.leave else 'replaced'} the files one by one; "
              f"see {args.work}", flush=True)
        return 1
    print(f"== {args.fs}: one boot with an upgrade: {first['boot_secs']:.0f} s; the upgrade took "
          f"{t[EXIT] - t[START]:.1f} s: check {t[VERIFIED] - t[CHECK]:.1f} s, staging "
          f"{t[STOP] - t[VERIFIED]:.1f} s, stop and switch {t[WIRING] - t[STOP]:.1f} s, start "
          f"{t[EXIT] - t[WIRING]:.1f} s; downtime {first['downtime']:.3f} s", flush=True)

    results = []

    def done(r):
        results.append(r)
        print(f"== {args.fs} cut {r['index']} ({len(results)} of {args.cuts}): its boot {r['boot_secs']:.0f} s, "
              f"the boot that checked it {r['check_secs']:.0f} s; {time.monotonic() - began:.0f} s so far",
              flush=True)
        print("   ", row(r), flush=True)

    moments = [(i + 2, m) for i, m in enumerate(plan(t, args.cuts, (NEW,) if args.leave else (NEW, BAD)))]
    jobs = max(1, min(args.jobs, len(moments) or 1))
    chains = [moments[j::jobs] for j in range(jobs)]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(chain, args, c, first if j == 0 else None, done)
                   for j, c in enumerate(chains)]
        for f in futures:
            f.result()

    results.sort(key=lambda r: (r["release"], t[marker_of(r["marker"])] + r["delay"]))
    table = TABLE_HEAD + [row(r) for r in results]
    broken = sum(1 for r in results for s in r["found"]["files"].values() if s in BROKEN)
    faulty = sum(1 for r in results if r["faults"])
    mixed_outside = sum(1 for r in results if mixed(r))
    outside = sum(1 for r in results if outside_switch(r))
    reruns = sum(1 for r in results if not r["rerun_ok"])
    left_cut = sum(1 for r in results if (leftover_count(r["found"], "cut") or 0) > 0)
    left_rerun = sum(1 for r in results if leftover_count(r["found"], "rerun") != 0)
    frozen = sum(1 for r in results if r["frozen"])
    per_release = {rel: sum(1 for r in results if r["release"] == rel) for rel in (NEW, BAD)}
    total = time.monotonic() - began
    way = "file by file" if args.leave else f"{per_release[BAD]} 1.2.0 that rolls back"
    changing = "replacement" if args.leave else "switch and the rollback"
    counts = (f"{args.fs}: {len(results)} cuts ({per_release[NEW]} installing 1.1.0, {way}; "
              f"{frozen} while the stop waited for a frozen daemon): {broken} torn, "
              f"empty or missing files; releases mixed after {mixed_outside} of the {outside} cuts outside "
              f"the {changing}; {faulty} left a fault of any kind; {left_cut} left token names "
              f"or a journal behind them, {left_rerun} still after the plain re-run; {reruns} plain re-runs "
              f"did not end whole with the daemon running and nothing of the installer's own left. "
              f"{total / 60:.1f} minutes, {total / max(1, len(results)):.0f} s a cut")
    space = space_line(args, prepared, results)
    figures = [r["downtime"] for r in results if r["downtime"] is not None and r["release"] == NEW]
    times = downtime_line(args, figures) if figures else ""
    # The table is printed by scripts/powercut once every file system is done.
    with open(os.path.join(args.work, f"table-{args.fs}.md"), "w", encoding="utf-8") as out:
        out.write("\n".join(table) + "\n\n" + "\n\n".join(filter(None, [counts, space, times])) + "\n")
    print(counts)
    print(space)
    if times:
        print(times)
    passed = sum(1 for r in results if not r["faults"] and r["rerun_ok"])
    print(f"{args.fs}: {passed} passed, {len(results) - passed} failed", flush=True)
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
