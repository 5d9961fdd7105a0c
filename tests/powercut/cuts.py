#!/usr/bin/env python3
"""Cuts the power of a virtual device in the middle of an upgrade, N times.

scripts/powercut prepares everything and calls this; see there. Each cut
copies the prepared disk (the old release installed), boots the machine,
lets it upgrade, and kills qemu with SIGKILL at a moment chosen from the
installer's progress lines on the console. The guest's page cache dies with
qemu; what the guest had written to its disk is in the image file. Then the
same disk boots again, reports what the cut left there, and installs again.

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
PHASE = {START: "start", CHECK: "check", VERIFIED: "stop", STOP: "stop", UNPACK: "unpack",
         WIRING: "wiring", RUNNING: "start", EXIT: "after exit 0"}

BOOT_LIMIT = 900  # seconds for one boot on a loaded machine under emulation
# Seconds after the exit over which later cuts spread: past ext4's journal
# commit (every 5 s) and short of the page cache's writeback (30 s), where
# unsynced renames and truncations are on the disk and the data is not.
AFTER_EXIT_TAIL = 20.0


def qemu_command(args, disks):
    """disks: (serial, image) pairs; the serial tells the machine the disk's role."""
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
    cut_started = not any(serial == "check" for serial, _ in disks)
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
    """Chooses n-1 further moments (marker, delay, label) from the first run's times."""
    t = {m: timeline[m] for m in MARKERS if m in timeline}
    unpack = t[WIRING] - t[UNPACK]
    check = t[VERIFIED] - t[CHECK]
    wiring = t[RUNNING] - t[WIRING]
    fixed = [(UNPACK, unpack / 2), (EXIT, 10.0), (WIRING, 0.0), (CHECK, check / 2), (STOP, 0.0),
             (RUNNING, 0.0), (WIRING, wiring / 2)]
    moments = fixed[:max(0, n - 1)]
    rest = n - 1 - len(moments)
    # Most of the rest spread over the unpack, the others over the whole run.
    spread_unpack = [i for i in range(rest) if i % 3 != 2]
    spread_all = [i for i in range(rest) if i % 3 == 2]
    for k, _ in enumerate(spread_unpack):
        moments.append((UNPACK, unpack * (k + 0.5) / len(spread_unpack)))
    first, last = t[CHECK], t[EXIT] + AFTER_EXIT_TAIL
    for k, _ in enumerate(spread_all):
        at = first + (last - first) * (k + 0.5) / len(spread_all)
        marker = max((m for m in t if t[m] <= at), key=lambda m: t[m])
        moments.append((marker, at - t[marker]))
    return sorted(moments, key=lambda m: t[m[0]] + m[1])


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


def judge(found, after_exit):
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
    if after_exit and any(s != "new" for s in states.values()):
        faults.append("reported installed, not all new")
    hook = found.get("hook", {})
    if hook.get("lines") != "kept" or hook.get("blocks") != "1" or hook.get("ends") != "1":
        faults.append(f"boot script lines={hook.get('lines')} blocks={hook.get('blocks')}")
    link = found.get("link", {})
    if link.get("target") != "varod":
        faults.append(f"link {link.get('target')}")
    return faults


def rerun_ok(found):
    r = found.get("rerun", {})
    return r.get("exit") == "0" and r.get("daemons") == "1" and \
        r.get("version") == "1.1.0" and r.get("files") == "new"


def summary(states):
    counts = {}
    for s in states.values():
        counts[s] = counts.get(s, 0) + 1
    order = ["new", "old", "empty", "torn", "missing"]
    return ", ".join(f"{counts[s]} {s}" for s in order if s in counts)


def run_boot(args, check, cut):
    """One boot: checks the cut result `check` (if any), then cuts the disk
    of `cut` = (index, moment) (if any). Returns the new cut's result, whose
    check is still to come."""
    disks, made, name = [], None, "check" if cut is None else f"boot{cut[0]:02d}"
    if check:
        disks.append(("check", check["disk"]))
    if cut:
        index, (marker, delay) = cut
        disk = os.path.join(args.work, f"cut{index:02d}.img")
        subprocess.run(["cp", "--sparse=always", args.disk, disk], check=True)
        disks.append(("cut", disk))
        made = {"index": index, "marker": marker, "delay": delay, "disk": disk}
    log = os.path.join(args.work, f"{name}.log" if check is None else f"{name}-checks-{check['index']:02d}.log")
    lines, killed, secs = boot(args, disks, log, (made["marker"], made["delay"]) if made else None)
    split = next((i for i, (_, line) in enumerate(lines) if line.startswith("==== checked at")), None)
    if check:
        checked = lines[:split] if split is not None else lines
        check["found"] = report(checked)
        check["faults"] = judge(check["found"], check["exited"])
        check["rerun_ok"] = rerun_ok(check["found"])
        check["check_secs"] = secs
        if not args.keep:
            os.remove(check["disk"])
    if made:
        upgrade = lines[split + 1:] if check and split is not None else lines
        timeline = {m: seen(upgrade, m) for m in MARKERS}
        last = [line.strip() for _, line in upgrade if line.startswith("   ") and line.strip()]
        made.update({"killed": killed, "exited": seen(upgrade, EXIT + "0") is not None,
                     "timeline": {m: at - timeline[START] for m, at in timeline.items()
                                  if at is not None and START in timeline and timeline[START] is not None},
                     "last": last[-1] if last else "(none yet)", "boot_secs": secs})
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
    phase = next(PHASE[m] for m in MARKERS if r["marker"].startswith(m))
    moment = f"{phase}: {r['marker'].strip('= ').rstrip(':')} +{r['delay']:.1f} s"
    files = summary(r["found"]["files"]) or "-"
    state = "sound" if not r["faults"] else "; ".join(r["faults"])
    rr = r["found"].get("rerun", {})
    rerun = "installed 1.1.0, daemon runs" if r["rerun_ok"] else \
        f"exit {rr.get('exit')}, {rr.get('daemons')} daemon(s), {rr.get('version')}, files {rr.get('files')}"
    return f"| {r['index']} | {moment} | {r['last']} | {files} | {state} | {rerun} |"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--disk", required=True, help="the prepared disk, before the old release")
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", type=int, default=30)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--keep", action="store_true")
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

    # The first cut, right after the exit, times the phases of the upgrade.
    first = run_boot(args, None, (1, (EXIT + "0", 0.0)))
    t = first["timeline"]
    needed = [START, CHECK, VERIFIED, UNPACK, WIRING, RUNNING, EXIT]
    if not all(m in t for m in needed):
        print("== the first upgrade did not show every step; see", args.work, flush=True)
        return 1
    print(f"== one boot with an upgrade: {first['boot_secs']:.0f} s; the upgrade took "
          f"{t[EXIT] - t[START]:.1f} s: check {t[VERIFIED] - t[CHECK]:.1f} s, unpack "
          f"{t[WIRING] - t[UNPACK]:.1f} s, wiring and start {t[EXIT] - t[WIRING]:.1f} s", flush=True)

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
        return t.get(r["marker"], t[EXIT]) + r["delay"]

    results.sort(key=at)
    table = ["| # | cut at (line + delay) | last installer line before the cut | files after the cut |"
             " device after the cut | plain re-run |",
             "|---|---|---|---|---|---|"] + [row(r) for r in results]
    torn = sum(1 for r in results if any(s in ("empty", "torn", "missing")
                                         for s in r["found"]["files"].values()))
    faulty = sum(1 for r in results if r["faults"])
    after = [r for r in results if r["exited"]]
    lost = sum(1 for r in after if any(s != "new" for s in r["found"]["files"].values()))
    reruns = sum(1 for r in results if not r["rerun_ok"])
    total = time.monotonic() - began
    counts = (f"{args.label}{len(results)} cuts: {torn} left empty, torn or missing files; "
              f"{faulty} left a fault of any kind; after exit 0, {lost} of {len(after)} lost the new "
              f"release; {reruns} plain re-runs failed. {total / 60:.1f} minutes, "
              f"{total / max(1, len(results)):.0f} s a cut")
    with open(os.path.join(args.work, "table.md"), "w", encoding="utf-8") as out:
        out.write("\n".join(table) + "\n\n" + counts + "\n")
    print("\n".join(table))
    print()
    print(counts)
    passed = sum(1 for r in results if not r["faults"] and r["rerun_ok"])
    print(f"powercut: {passed} passed, {len(results) - passed} failed")
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
