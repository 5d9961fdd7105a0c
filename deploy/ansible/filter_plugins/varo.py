# Filters of the varo rollout, run on the controller: reading the
# installer's JSON from what a device printed, and the plain ssh command that
# reaches a device outside Ansible's own connection.
import os
import shlex
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from varo_fleet.results import varo_json  # noqa: E402


def _first(host_vars, *names):
    for name in names:
        value = host_vars.get(name)
        if value not in (None, ""):
            return value
    return None


def _checks_host_keys(host_vars):
    value = _first(host_vars, "ansible_ssh_host_key_checking", "ansible_host_key_checking")
    if value is None:
        from ansible import constants as C
        value = C.HOST_KEY_CHECKING
    return str(value).lower() not in ("false", "no", "0", "off")


def varo_ssh(host_vars, extra_args="", connect_timeout=10):
    """The ssh command line, as shell text, that reaches the device whose
    inventory variables are host_vars as Ansible's ssh connection does: its
    address, port, user and key, its ssh_common_args, and extra_args (the
    play's keep-alives). Used where a connection must be tried again after
    it was refused, which Ansible's own connection does not do within a
    task."""
    words = ["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=%d" % int(connect_timeout)]
    if not _checks_host_keys(host_vars):
        words += ["-o", "StrictHostKeyChecking=no"]
    port = _first(host_vars, "ansible_port", "ansible_ssh_port")
    if port is not None:
        words += ["-p", str(port)]
    user = _first(host_vars, "ansible_user", "ansible_ssh_user")
    if user is not None:
        words += ["-l", str(user)]
    key = _first(host_vars, "ansible_ssh_private_key_file", "ansible_private_key_file")
    if key is not None:
        words += ["-i", os.path.expanduser(str(key))]
    command = " ".join(shlex.quote(w) for w in words)
    # Ansible splits these as a shell would; so does the shell here.
    for args in (_first(host_vars, "ansible_ssh_common_args"), extra_args):
        if args:
            command += " " + str(args)
    address = _first(host_vars, "ansible_host", "ansible_ssh_host", "inventory_hostname")
    return command + " " + shlex.quote(str(address))


class FilterModule(object):
    def filters(self):
        return {"varo_json": varo_json, "varo_ssh": varo_ssh}
