"""How a device's run is told from what its tasks brought back, whatever
happened to its session; and the status reads that survive refused
connections. Run by scripts/fleet-check before its devices:

    python3 -m unittest discover -s deploy/ansible/lib -p '*_test.py'
"""
import json
import os
import tempfile
import time
import unittest

from varo_fleet import report, status
from varo_fleet.results import NOT_STARTED, STILL_RUNNING, device_result, needs_status

INSTALLED = {"ok": True, "outcome": "installed", "installed": "1.0.0", "release": "1.1.0", "running": "1.1.0",
             "rolled_back": False, "error": None, "pid": 42}
RUNNING = dict(INSTALLED, outcome="running", running=None)
LOST = {"unreachable": True, "msg": "Failed to connect to the host via ssh: Shared connection to 10.0.0.1 closed."}
REFUSED = {"unreachable": True,
           "msg": "Failed to connect to the host via ssh: ssh: connect to host 10.0.0.1 port 22: Connection refused"}


def read(*lines, rc=0):
    """A status read's result: its lines, the run's pid line first."""
    return {"rc": rc, "stdout": "".join((json.dumps(l) if isinstance(l, dict) else l) + "\n" for l in lines)}


RUN = "varo-status: run 42"


class DeviceResult(unittest.TestCase):
    def test_every_way_a_run_can_end(self):
        cases = [
            # name, run (the install task), its status read, outcome, session_lost, result_from
            ("its output", {"stdout": "\r\n" + json.dumps(INSTALLED) + "\r\n", "rc": 0, "attempts": 2}, None,
             "installed", False, "installer"),
            ("session lost (255)", LOST, read(RUN, INSTALLED), "installed", True, "status file"),
            ("ssh client killed (-9)", {"stdout": "", "rc": -9}, read(RUN, INSTALLED), "installed", True,
             "status file"),
            ("the task's time limit", {"failed": True, "msg": "The raw action failed to execute in the expected "
                                       "time frame (1800) and was terminated"},
             read(RUN, INSTALLED), "installed", True, "status file"),
            ("never connected", REFUSED, None, "unreachable", False, None),
            ("lost before the installer started", LOST, read(NOT_STARTED), "unreachable", True, None),
            ("lost, then refused again and again", LOST,
             {"rc": 255, "stderr": "ssh: connect to host 10.0.0.1 port 22: Connection refused\n"},
             "unknown", True, None),
            ("lost, the status an older run's", LOST, read(RUN, dict(INSTALLED, pid=7)), "unknown", True, None),
            ("lost, an older installer's status in a later place", LOST, read(RUN, INSTALLED, dict(INSTALLED, pid=7)),
             "installed", True, "status file"),
            ("lost, no status at all", LOST, read(RUN), "unknown", True, None),
            ("lost, still running", LOST, read(RUN, STILL_RUNNING, RUNNING), "unknown", True, None),
            ("lost, ended without a result", LOST, read(RUN, RUNNING), "unknown", True, None),
            ("no installer", {"stdout": "sh: varo-install: not found\r\n", "rc": 127}, read(RUN),
             "unknown", False, None),
        ]
        for name, run, status_read, outcome, lost, source in cases:
            with self.subTest(name):
                self.assertEqual(needs_status(run), status_read is not None)
                r = device_result(run, status_read)
                self.assertEqual((r["outcome"], r["session_lost"], r["result_from"]), (outcome, lost, source),
                                 r.get("error"))
                if outcome != "installed":
                    self.assertFalse(r["ok"])
                    self.assertFalse(r["error"]["retry"])

    def test_the_words_say_why(self):
        r = device_result(LOST, {"rc": 255, "stderr": "ssh: connect to host 10.0.0.1 port 22: Connection refused"})
        self.assertEqual(r["error"]["message"],
                         "the SSH session was lost (Failed to connect to the host via ssh: Shared connection to "
                         "10.0.0.1 closed.); the device could not be reached again (ssh: connect to host 10.0.0.1 "
                         "port 22: Connection refused)")
        r = device_result(LOST, read(RUN, RUNNING))
        self.assertTrue(r["error"]["message"].endswith("; its run (pid 42) ended without writing a result"))


class FakeTime:
    """A clock that moves only when slept on; each sleep also lets the
    commands under way run for a moment."""

    def __init__(self):
        self.now = 0.0

    def clock(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds
        time.sleep(0.01)


class StatusReads(unittest.TestCase):
    def test_a_refused_connection_is_tried_again_a_delay_later(self):
        t = FakeTime()
        with tempfile.TemporaryDirectory() as tmp:
            tries = os.path.join(tmp, "tries")
            # Refused (255) twice, then connected.
            flaky = ("n=$(cat %s 2>/dev/null || echo 0); echo $((n + 1)) >%s; [ $n -ge 2 ] || exit 255; echo read"
                     % (tries, tries))
            done = status.read_all({"flaky": flaky, "down": "exit 255", "there": "echo read"}, tries=3, delay=5,
                                   parallel=2, clock=t.clock, sleep=t.sleep)
        self.assertEqual({d: (r["rc"], r["attempts"]) for d, r in done.items()},
                         {"flaky": (0, 3), "down": (255, 3), "there": (0, 1)})
        self.assertEqual(done["flaky"]["stdout"], "read\n")
        self.assertGreaterEqual(t.now, 10)


class Rows(unittest.TestCase):
    def test_a_pinned_rollout_marks_devices_on_another_release(self):
        refused = dict(INSTALLED, ok=False, outcome="failed", running="1.0.0",
                       error={"message": "the release is 1.5.0, not the 1.4.0 this run expects", "retry": False})
        rows = [report.row("a", dict(INSTALLED, running="1.4.0", result_from="installer"), "1.4.0"),
                report.row("b", dict(refused, result_from="installer"), "1.4.0"),
                report.row("c", None, "1.4.0")]
        self.assertEqual([(r["approved"], report.failed(r)) for r in rows],
                         [(True, False), (False, True), (None, False)])
        self.assertEqual(report.said(report.counts(rows), "1.4.0"), "1 installed, 1 failed, 1 not reached, 1 not on 1.4.0")


if __name__ == "__main__":
    unittest.main()
