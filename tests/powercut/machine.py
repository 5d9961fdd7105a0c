"""The virtual device: one boot of qemu-system-arm, and its power cut.

A boot is given roles (see tests/powercut/init): each names what the boot
does with one medium, an image file on the host. On ext4 the medium is a
virtio disk, written through the host's page cache: what the guest wrote to
it survives qemu's death, what it kept in its own page cache does not.

A flash (UBIFS on NAND, JFFS2 on NOR) is a stretch of the machine's memory
that the guest kernel is told not to use (mem=). The whole memory is a file
on the host, mapped shared, so every byte the flash driver stores is in that
file the moment it is stored, whatever comes after: killing qemu keeps
exactly what had reached the flash and nothing that had not. The image of
each flash role is copied into its stretch before the boot and back out of
it after, the flash to check in the first stretch and the flash to cut in
the second.
"""
import os
import select
import signal
import subprocess
import time

BOOT_LIMIT = 900  # seconds for one boot on a loaded machine under emulation

# The memory the guest kernel manages, and where the flash stretches begin:
# the machine's memory starts at 0x40000000 on qemu's virt board.
SYSTEM_MIB = 384
MEMORY_BASE = 0x40000000
STRETCH_MIB = 136
FLASH_FS = ("ubifs", "jffs2")
# The flash's image: NAND of 128 MiB in pages of 2048 bytes and 64 bytes of
# OOB each (the simulator keeps them side by side); NOR of 128 MiB.
FLASH_BYTES = {"ubifs": 1024 * 64 * (2048 + 64), "jffs2": 128 << 20}


def stretch(role):
    """The stretch a flash role uses: the one to cut is the second."""
    return 1 if role.startswith(("cut-", "flash-write")) else 0


def stretch_address(k):
    return MEMORY_BASE + (SYSTEM_MIB + k * STRETCH_MIB) * (1 << 20)


def blank_flash(fs, path):
    """An erased flash: every byte 0xFF."""
    chunk = b"\xff" * (1 << 20)
    left = FLASH_BYTES[fs]
    with open(path, "wb") as out:
        while left:
            n = min(left, len(chunk))
            out.write(chunk[:n])
            left -= n


def copy_range(src, dst, src_at, dst_at, size):
    with open(src, "rb") as i, open(dst, "r+b") as o:
        i.seek(src_at)
        o.seek(dst_at)
        left = size
        while left:
            block = i.read(min(left, 8 << 20))
            if not block:
                raise IOError(f"{src}: short at {src_at + size - left}")
            o.write(block)
            left -= len(block)


def qemu_command(args, roles, memory, cmdline_extra=""):
    """roles: (role, image) pairs."""
    names = ",".join(role for role, _ in roles)
    append = (f"console=ttyAMA0 rdinit=/init quiet loglevel=1 panic=-1 varo.fs={args.fs} "
              f"varo.disks={names} {cmdline_extra}").strip()
    command = ["qemu-system-arm", "-nographic", "-no-reboot", "-nic", "none",
               "-kernel", args.kernel, "-initrd", args.initrd]
    if args.fs in FLASH_FS:
        total = SYSTEM_MIB + 2 * STRETCH_MIB
        append += (f" mem={SYSTEM_MIB}M vmalloc=256M varo.flash={stretch_address(0):#x},"
                   f"{stretch_address(1):#x},{FLASH_BYTES[args.fs]}")
        command += ["-M", "virt,memory-backend=ram", "-m", f"{total}M", "-object",
                    f"memory-backend-file,id=ram,size={total}M,mem-path={memory},share=on"]
    else:
        command += ["-M", "virt", "-m", f"{SYSTEM_MIB}"]
        for role, image in roles:
            # A raw image written through the host's page cache.
            command += ["-drive", f"file={image},format=raw,if=none,id={role},cache=unsafe",
                        "-device", f"virtio-blk-device,drive={role},serial={role}"]
    command += ["-drive", f"file={args.releases},format=raw,if=none,id=releases,readonly=on",
                "-device", "virtio-blk-device,drive=releases,serial=releases",
                "-append", append]
    return command


def boot(args, roles, log, cut=None, cmdline_extra=""):
    """Boots once with roles, (role, image) pairs. cut = (marker, delay):
    SIGKILL that long after the first line that starts with marker (after
    the check, when the boot has one).

    Returns (lines with their times since the start, killed, seconds)."""
    memory = None
    if args.fs in FLASH_FS:
        memory = log + ".memory"
        with open(memory, "wb") as out:
            out.truncate((SYSTEM_MIB + 2 * STRETCH_MIB) << 20)
        for role, image in roles:
            copy_range(image, memory, 0, stretch_address(stretch(role)) - MEMORY_BASE, FLASH_BYTES[args.fs])
    started = time.monotonic()
    proc = subprocess.Popen(qemu_command(args, roles, memory, cmdline_extra), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, pending, deadline, killed = [], b"", None, False
    cut_started = not any(role.startswith("check") for role, _ in roles)
    with open(log, "w", encoding="utf-8", errors="replace", buffering=1) as out:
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
    if memory:
        # The flash as the cut left it, back into its image.
        for role, image in roles:
            copy_range(memory, image, stretch_address(stretch(role)) - MEMORY_BASE, 0, FLASH_BYTES[args.fs])
        os.remove(memory)
    return lines, killed, time.monotonic() - started


def fresh_medium(args, path):
    """A copy of the prepared medium for one cut."""
    subprocess.run(["cp", "--sparse=always", args.disk, path], check=True)


def seen(lines, marker):
    for at, line in lines:
        if line.startswith(marker):
            return at
    return None
