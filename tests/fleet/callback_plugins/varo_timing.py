# A callback of the fleet check and bench/fleet: when every task of the
# play started (the clock's seconds) and how long it took to its last
# result, one JSON line each in $VARO_TIMING_LOG (nothing when it is not
# set, as for a playbook run only to list its hosts).
import json
import os
import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "varo_timing"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        path = os.environ.get("VARO_TIMING_LOG")
        self._log = open(path, "a") if path else None
        self._task = None

    def _end(self):
        if self._task and self._log:
            name, started, last, wall = self._task
            self._log.write(json.dumps({"task": name, "start": round(wall, 3), "seconds": round(last - started, 4)})
                            + "\n")
            self._log.flush()
        self._task = None

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._end()
        now = time.monotonic()
        self._task = (task.get_name(), now, now, time.time())

    def _result(self, result, *args, **kwargs):
        if self._task:
            self._task = (self._task[0], self._task[1], time.monotonic(), self._task[3])

    v2_runner_on_ok = v2_runner_on_failed = v2_runner_on_skipped = v2_runner_on_unreachable = _result

    def v2_playbook_on_stats(self, stats):
        self._end()
