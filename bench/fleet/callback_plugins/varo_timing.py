# A callback of bench/fleet: the wall time of every task of the play, from
# its start to its last result, one JSON line each in $VARO_TIMING_LOG.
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
        self._log = open(os.environ["VARO_TIMING_LOG"], "a")
        self._task = None

    def _end(self):
        if self._task:
            name, started, last = self._task
            self._log.write(json.dumps({"task": name, "seconds": round(last - started, 4)}) + "\n")
            self._log.flush()
        self._task = None

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._end()
        now = time.monotonic()
        self._task = (task.get_name(), now, now)

    def _result(self, result, *args, **kwargs):
        if self._task:
            self._task = (self._task[0], self._task[1], time.monotonic())

    v2_runner_on_ok = v2_runner_on_failed = v2_runner_on_skipped = v2_runner_on_unreachable = _result

    def v2_playbook_on_stats(self, stats):
        self._end()
