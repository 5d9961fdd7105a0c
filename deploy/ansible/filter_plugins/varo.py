# Filters of the varo playbooks, run on the controller: reading the
# installer's JSON from what a device printed, and the plain ssh command
# that reaches a device outside Ansible's own connection.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from varo_fleet import ssh  # noqa: E402
from varo_fleet.results import varo_json  # noqa: E402


def varo_ssh(host_vars, extra_args="", connect_timeout=10):
    """The shell text before the remote command that sends its standard
    input to the device whose hostvars these are (ssh.command)."""
    return ssh.command(host_vars, extra_args, connect_timeout, sends=True)


class FilterModule(object):
    def filters(self):
        return {"varo_json": varo_json, "varo_ssh": varo_ssh}
