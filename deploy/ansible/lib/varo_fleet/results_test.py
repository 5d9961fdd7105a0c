"""How a device's run is told from what its tasks brought back, whatever
happened to its session. Run by scripts/fleet-check before its devices:

    python3 -m unittest discover -s deploy/ansible/lib -p '*_test.py'
"""
import json
import unittest

from varo_fleet import report
from varo_fleet.results import ENDED_MARK, device_result

PRIOR = {"stdout": json.dumps({"ok": True, "outcome": "installed", "pid": 7}) + "\r\n", "rc": 0}
INSTALLED = {"ok": True, "outcome": "installed", "installed": "1.0.0", "release": "1.1.0", "running": "1.1.0",
             "rolled_back": False, "error": None, "pid": 42}
RUNNING = dict(INSTALLED, outcome="running", running=None)


def status(value, *more, rc=0):
    lines = ([json.dumps(value)] if value is not None else []) + list(more)
    return {"stdout": "".join(l + "\n" for l in lines), "rc": rc}


SKIPPED = {"skipped": True, "changed": False}


class DeviceResult(unittest.TestCase):
    def test_every_way_a_run_can_end(self):
        cases = [
            # name, run (the install task), status (the read after it), outcome, session_lost, result_from
            ("its output", {"stdout": "\r\n" + json.dumps(INSTALLED) + "\r\n", "rc": 0, "attempts": 2},
             SKIPPED, "installed", False, "installer"),
            ("session lost (255)", {"unreachable": True, "msg": "Failed to connect to the host via ssh: "},
             status(INSTALLED), "installed", True, "status file"),
            ("ssh client killed (-9)", {"stdout": "", "rc": -9}, status(INSTALLED), "installed", True,
             "status file"),
            ("the task's time limit", {"failed": True, "msg": "The raw action failed to execute in the expected "
                                       "time frame (1800) and was terminated"},
             status(INSTALLED), "installed", True, "status file"),
            ("lost, then refused again and again", {"unreachable": True, "msg": "closed"},
             {"rc": 255, "stderr": "ssh: connect to host 10.0.0.1 port 22: Connection refused\n"},
             "unknown", True, None),
            ("lost before the run began", {"unreachable": True, "msg": "closed"}, PRIOR, "unknown", True, None),
            ("lost, no status at all", {"unreachable": True, "msg": "closed"}, status(None), "unknown", True, None),
            ("lost, still running", {"unreachable": True, "msg": "closed"}, status(RUNNING), "unknown", True,
             None),
            ("lost, ended without a result", {"unreachable": True, "msg": "closed"},
             status(RUNNING, ENDED_MARK), "unknown", True, None),
            ("no installer", {"stdout": "sh: varo-install: not found\r\n", "rc": 127}, PRIOR, "unknown", False,
             None),
        ]
        for name, run, read, outcome, lost, source in cases:
            with self.subTest(name):
                r = device_result(PRIOR, run, read)
                self.assertEqual((r["outcome"], r["session_lost"], r["result_from"]), (outcome, lost, source),
                                 r.get("error"))
                if outcome == "unknown":
                    self.assertFalse(r["ok"])
                    self.assertFalse(r["error"]["retry"])

    def test_the_words_say_why(self):
        r = device_result(PRIOR, {"unreachable": True, "msg": "Shared connection to 10.0.0.1 closed."},
                          {"rc": 255, "stderr": "ssh: connect to host 10.0.0.1 port 22: Connection refused"})
        self.assertEqual(r["error"]["message"],
                         "the SSH session was lost (Shared connection to 10.0.0.1 closed.); the device could not be "
                         "reached again (ssh: connect to host 10.0.0.1 port 22: Connection refused)")
        r = device_result({"unreachable": True, "msg": "Failed to connect: no route"}, SKIPPED, SKIPPED)
        self.assertEqual((r["outcome"], r["attempts"], r["error"]["message"]),
                         ("unreachable", 0, "the device could not be reached: Failed to connect: no route"))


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
