"""Reading the status files of the devices whose run brought no result on
its session, with plain ssh from the controller: several devices at once,
each tried again after a connection that failed (ssh's exit status 255: a
refused, timed-out or dropped connection), up to a number of tries a delay
apart. Once connected, the read itself waits on the device while the run
goes on (see the role's varo_status_script).
"""
import subprocess
import time

# ssh's own exit status for a connection that failed or broke off.
SSH_FAILED = 255
# How often the runs under way are looked at.
POLL = 0.1


def read_all(commands, tries, delay, parallel, clock=time.monotonic, sleep=time.sleep):
    """Runs each device's command (shell text) until it ends with a status
    other than 255, at most tries times, delay seconds apart, at most
    parallel at once. Returns {device: {"rc", "stdout", "stderr",
    "attempts"}} with the last try's."""
    waiting = [(0.0, device) for device in commands]  # (not before, device)
    running = {}
    done = {}
    attempts = {device: 0 for device in commands}
    while waiting or running:
        now = clock()
        for entry in sorted(waiting):
            if len(running) >= parallel or entry[0] > now:
                continue
            waiting.remove(entry)
            device = entry[1]
            attempts[device] += 1
            running[device] = subprocess.Popen(commands[device], shell=True, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for device, process in list(running.items()):
            if process.poll() is None:
                continue
            del running[device]
            out, err = process.communicate()
            done[device] = {"rc": process.returncode, "stdout": out.decode("utf-8", "replace"),
                            "stderr": err.decode("utf-8", "replace"), "attempts": attempts[device]}
            if process.returncode == SSH_FAILED and attempts[device] < tries:
                waiting.append((clock() + delay, device))
        if waiting or running:
            sleep(POLL)
    return done
