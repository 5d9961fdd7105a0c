# The fleet check's checks and its ways of looking at the devices, sourced by
# tests/fleet/hub (which sets work, repo, count, net, ssh_options and
# device_pid).

failures=0
checks=0
# check DESCRIPTION COMMAND...: every check goes to WORK/checks.log; only
# the failed ones are shown, with what was found.
check() {
  local what=$1 said
  shift
  checks=$((checks + 1))
  if said=$("$@" 2>&1); then
    echo "ok      $what" >>"$work/checks.log"
  else
    printf 'FAILED  %s\n%s' "$what" "${said:+$said$'\n'}" | tee -a "$work/checks.log" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}
equal() { [ "$1" = "$2" ] || { echo "          got $1, want $2"; return 1; }; }
at_least() { [ "$1" -ge "$2" ] || { echo "          got $1, want at least $2"; return 1; }; }
at_most() { [ "$1" -le "$2" ] || { echo "          got $1, want at most $2"; return 1; }; }
holds() { grep -qF -- "$2" "$1" || { echo "          $1 does not say: $2"; return 1; }; }

address() { echo "$net.$((10 + $1))"; }
name() { printf 'dev%02d' "$1"; }

# field REPORT DEVICE KEY: a device's value in the playbook's JSON report,
# as JSON (strings quoted; null when the report or the device is missing).
field() { fields "$@"; }
# fields REPORT DEVICE KEY...: the values, separated by spaces.
fields() {
  python3 - "$@" <<'EOF'
import json, sys
try:
    rows = {r["device"]: r for r in json.load(open(sys.argv[1]))}
except (OSError, ValueError):
    rows = {}
print(" ".join(json.dumps(rows.get(sys.argv[2], {}).get(k)) for k in sys.argv[3:]))
EOF
}

# on N COMMAND: runs a shell command on device N over SSH.
on() {
  local n=$1
  shift
  ssh -n "${ssh_options[@]}" -i "$work/ssh/id" "root@$(address "$n")" "$*"
}
# probe N: "PIDS VERSION" of device N: the processes running its daemon
# (joined by commas) and the version its installed daemon reports.
probe() {
  on "$1" 'p=; for d in /proc/[0-9]*; do [ "$d/exe" -ef /usr/local/bin/varod ] && p="$p${p:+,}${d#/proc/}"; done;
    echo "${p:-none} $(/usr/local/bin/varod -version 2>/dev/null || echo none)"'
}
# one_daemon PIDS VERSION: " VERSION" when exactly one daemon runs.
one_daemon() { echo "$([[ $1 == *,* || $1 == none ]] && echo "$1") $2"; }
# The installer's status file on device N, where the installer keeps it
# now or where installers before kept it.
status_file() {
  local f
  for f in run/varo-install/varo-install.json run/varo-install.json; do
    if [ -e "$work/dev/$1/upper/$f" ]; then cat "$work/dev/$1/upper/$f"; return; fi
  done
}
logins() { grep -c "Child connection from" "$work/dev/$1/dropbear.log" || true; }
# The bytes the hub has sent device N over its link.
sent() { awk -v link="vd$1:" '$1 == link { print $10 }' /proc/net/dev; }
children() { cat "/proc/$1/task/$1/children" 2>/dev/null | tr ' ' '\n' | grep . || true; }
# The SSH server of device N (a child of the device's first process), and
# its sessions.
ssh_server() {
  local p
  for p in $(children "$(children "${device_pid[$1]}")"); do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = dropbear ]; then echo "$p"; fi
  done
}
ssh_sessions() { children "$(ssh_server "$1")"; }
# await_run N: waits until device N's status file says that a new run is
# going on.
await_run() {
  local old
  old=$(status_file "$1")
  for _ in $(seq 1 6000); do
    status_file "$1" | grep -Eq '"outcome" *: *"running"' && [ "$(status_file "$1")" != "$old" ] && return 0
    sleep 0.01
  done
  return 1
}
# installer_sum N: the SHA-256 of the installer on device N.
installer_sum() { on "$1" sha256sum /usr/sbin/varo-install | cut -d' ' -f1; }

declare -A before_pid before_status before_logins before_sent after_logins
snapshot() {
  local n
  for n in $(seq 1 "$count"); do
    read -r before_pid[$n] _ <<<"$(probe "$n")"
    before_status[$n]=$(status_file "$n" | sha256sum)
    before_logins[$n]=$(logins "$n")
    before_sent[$n]=$(sent "$n")
  done
}

# recap LOG DEVICE: the device's "changed=N" in the play recap of LOG.
recap() { grep -E "^$2 +:" "$1" | grep -o 'changed=[0-9]*'; }
