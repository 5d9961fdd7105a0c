"""The flash's own check: after a cut it holds exactly what its driver had
written, no more and no less.

The machine erases and writes the raw flash (no file system) one step after
the other and prints a line once each step is done (tests/powercut/init,
flash-write): the first blocks erased, written piece by piece with a first
pattern, erased again, written with a second one. The host kills qemu at a
random moment of that, and the next boot reports what each piece holds
(flash-read): the first pattern, the second, blank, or anything else.

The flash is sound when what it holds is the state after some number of
whole steps, at least as many as the host saw reported (the console lags
behind the machine, never ahead of it), with at most the one step after
them done in part: no step that was reported done is missing, and nothing
of any step after the one in progress is there.
"""
import os
import random

from machine import blank_flash, boot, seen

WRITING = "==== flash-write pieces="
OVER = "==== flash-write over"


def steps(pieces):
    """The machine's steps in order: ("erase", round) or ("write", round, piece)."""
    out = []
    for rnd in (1, 2):
        out.append(("erase", rnd))
        out += [("write", rnd, n) for n in range(pieces)]
    return out


def after(ops, pieces):
    state = ["blank"] * pieces
    for op in ops:
        if op[0] == "erase":
            state = ["blank"] * pieces
        else:
            state[op[2]] = str(op[1])
    return state


def explain(found, reported, pieces):
    """The number of whole steps that explains what the flash holds, and
    whether the step after them is there in part; None when nothing does."""
    ops = steps(pieces)
    for done in range(reported, len(ops) + 1):
        before = after(ops[:done], pieces)
        if found == before:
            return done, False
        if done == len(ops):
            break
        touched = range(pieces) if ops[done][0] == "erase" else [ops[done][2]]
        whole = after(ops[:done + 1], pieces)
        if all(found[i] == before[i] or (i in touched and found[i] in (whole[i], "other"))
               for i in range(pieces)):
            return done, True
    return None


def run(args):
    image = os.path.join(args.work, "flash-check.img")

    def write(name, cut):
        blank_flash(args.fs, image)
        lines, _, _ = boot(args, [("flash-write", image)], os.path.join(args.work, f"{name}.log"), cut)
        return lines

    def read(name):
        lines, _, _ = boot(args, [("flash-read", image)], os.path.join(args.work, f"{name}.log"))
        return [line.split()[3] for _, line in lines if line.startswith("==== piece ")]

    # A whole run first: how long the steps take, and what they leave.
    lines = write("flash-whole", (OVER, 0.0))
    began, ended = seen(lines, WRITING), seen(lines, OVER)
    if began is None or ended is None:
        print(f"== flash check: the machine did not write its flash; see {args.work}", flush=True)
        return 1
    pieces = int(next(line for _, line in lines if line.startswith(WRITING))[len(WRITING):].split()[0])
    whole = read("flash-whole-read")
    if whole != after(steps(pieces), pieces):
        print(f"== flash check: a whole run left {whole[:8]}...; see {args.work}", flush=True)
        return 1
    span = ended - began
    print(f"== flash check on the {args.fs} flash: {len(steps(pieces))} steps of {pieces} pieces in "
          f"{span:.1f} s; a whole run reads back whole", flush=True)

    rng = random.Random(args.cuts)
    sound, in_part, ahead = 0, 0, []
    for i in range(args.cuts):
        delay = rng.uniform(0.0, span)
        lines = write(f"flash-cut{i:02d}", (WRITING, delay))
        reported = sum(1 for _, line in lines if line.startswith("==== done "))
        found = read(f"flash-cut{i:02d}-read")
        verdict = explain(found, reported, pieces) if len(found) == pieces else None
        if verdict is None:
            print(f"== flash cut {i + 1} at +{delay:.1f} s: {reported} steps reported, and no number of "
                  f"steps explains what the flash holds: {' '.join(found)}", flush=True)
            continue
        done, part = verdict
        sound += 1
        in_part += part
        ahead.append(done - reported)
        print(f"== flash cut {i + 1} at +{delay:.1f} s: {reported} steps reported; the flash holds {done} "
              f"whole{', and the next in part' if part else ''}", flush=True)
    print(f"flash check, {args.fs}: {args.cuts} cuts, {sound} left the flash as some number of whole steps "
          f"(at least those reported) and at most the next in part; {in_part} cut a step in the middle; "
          f"the flash was from {min(ahead, default=0)} to {max(ahead, default=0)} steps ahead of the console",
          flush=True)
    print(f"{args.fs}: {sound} passed, {args.cuts - sound} failed", flush=True)
    return 0 if sound == args.cuts else 1
