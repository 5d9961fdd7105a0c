"""The plain ssh command that reaches a device as Ansible's ssh connection
does, for what must happen outside that connection: reading a status file
again after a refused connection (which Ansible's connection does not retry
within a task), and sending the installer.
"""
import os
import shlex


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


def command(host_vars, extra_args="", connect_timeout=10, sends=False):
    """The ssh command line, as shell text, for the device whose inventory
    variables are host_vars: its address, port, user and key, its
    ssh_common_args, Ansible's host key checking, and extra_args (the
    play's keep-alives). The remote command follows it. Unless it sends
    its standard input (sends), it reads none."""
    words = ["ssh"] + ([] if sends else ["-n"])
    words += ["-o", "BatchMode=yes", "-o", "ConnectTimeout=%d" % int(connect_timeout)]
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
    text = " ".join(shlex.quote(w) for w in words)
    # Ansible splits these as a shell would; so does the shell here.
    for args in (_first(host_vars, "ansible_ssh_common_args"), extra_args):
        if args:
            text += " " + str(args)
    address = _first(host_vars, "ansible_host", "ansible_ssh_host", "inventory_hostname")
    return text + " " + shlex.quote(str(address))
