"""varo_report: the report of one batch of the rollout, run once per batch on
the controller (see deploy/ansible/lib/varo_fleet/report.py).

It first reads, with plain ssh, the status file of every device whose
install task brought no result (varo_fleet/status.py), then adds the
batch's rows to the report, prints them with a one-line total,
and decides whether the rollout stops after this batch, by the rule the
play's max_fail_percentage applies: more than that share of the batch
failed, or all of it. After the last batch, and when the rollout stops, it
assembles the whole report, writes the list of devices to run again, and
prints the command that runs only them. It returns the devices that failed
(failed) for the play to count against the batch. It changes nothing on
any device and reports no change.
"""
import os
import shlex
import sys

from ansible import context
from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from varo_fleet import report, ssh, status  # noqa: E402
from varo_fleet.results import device_result, needs_status  # noqa: E402

display = Display()


def _run_id():
    """This ansible-playbook run: the process the workers were forked from,
    with its start time, so that a later run with the same process id is
    another run."""
    parent = os.getppid()
    try:
        with open("/proc/%d/stat" % parent) as f:
            started = f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        started = "?"
    return "%d:%s" % (parent, started)


def _percent(value):
    return float(str(value).strip().rstrip("%"))


def stop_reason(failed, size, limit):
    """Why the rollout stops after a batch of size devices of which failed
    failed, or None: the play's own rule."""
    if size and failed == size:
        return "all %d of its devices failed" % size
    if failed and failed * 100 > limit * size:
        return "%d of its %s failed, more than varo_max_fail_percentage (%g%%) allows" % (
            failed, _count(size, "device"), limit)
    return None


def rerun_command(retry_file):
    """The command line of this run, limited to the devices in retry_file."""
    argv, out, skip = list(sys.argv), [], False
    for arg in argv[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-l", "--limit"):
            skip = True
            continue
        if arg.startswith("--limit=") or (arg.startswith("-l") and not arg.startswith("--")):
            continue
        out.append(arg)
    return shlex.join([os.path.basename(argv[0])] + out + ["--limit", "@" + retry_file])


def _count(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def _devices(first, last, total):
    return "device %d of %d" % (first, total) if first == last else "devices %d-%d of %d" % (first, last, total)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("path", "version", "max_fail_percentage", "status_script", "status_tries",
                             "status_delay", "ssh_extra_args", "connect_timeout"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        version = args.get("version") or None
        try:
            limit = _percent(args.get("max_fail_percentage", 0))
        except ValueError:
            raise AnsibleActionFail("max_fail_percentage must be a number: %r" % args.get("max_fail_percentage"))
        hostvars = task_vars["hostvars"]
        batch = list(task_vars["ansible_play_batch"])
        everyone = task_vars["ansible_play_hosts_all"]

        runs = {host: hostvars[host].get("varo_run") for host in batch}
        script = shlex.quote(args["status_script"])
        reads = status.read_all(
            {host: ssh.command(hostvars[host], args.get("ssh_extra_args", ""), args.get("connect_timeout", 10)) + " "
             + script for host in batch if needs_status(runs[host])},
            tries=int(args.get("status_tries", 12)), delay=float(args.get("status_delay", 5)),
            parallel=int(context.CLIARGS.get("forks") or 5))
        rows = [report.row(host, device_result(runs[host], reads.get(host)), version) for host in batch]
        files = report.Files(args["path"])
        state = files.load(_run_id())
        first = state["done"] + 1
        files.add_batch(state, rows)
        number = state["batches"]
        failed = [r["device"] for r in rows if report.failed(r)]
        why = stop_reason(len(failed), len(rows), limit)
        last = state["done"] >= len(everyone)

        lines = ["batch %d, %s:" % (number, _devices(first, state["done"], len(everyone)))]
        lines += report.table(rows, bool(version))
        lines.append("batch %d: %s; so far %d of %d devices: %s" % (
            number, report.said(report.counts(rows), version), state["done"], len(everyone),
            report.said(state["tally"], version)))
        if why or last:
            left = everyone[state["done"]:]
            again = files.assemble(state, left)
            if why:
                lines.append("the rollout stops after batch %d: %s%s" % (number, why, (
                    "; the %s of later batches %s not reached" % (_count(len(left), "device"),
                                                                 "is" if len(left) == 1 else "are")) if left else ""))
            else:
                lines.append("the rollout is done")
            lines.append("report: %s.json and %s.csv" % (files.prefix, files.prefix))
            if again:
                lines.append("to run again only the %s that failed or were not reached, once the cause is fixed "
                             "(the list is in %s):" % (_count(len(again), "device"), files.retry))
                lines.append("  " + rerun_command(files.retry))
        for line in lines:
            display.display(line)
        result.update(changed=False, failed_devices=failed, stops=bool(why), batch=number,
                      errors={r["device"]: r["error"] or r["outcome"] for r in rows if r["device"] in failed})
        return result
