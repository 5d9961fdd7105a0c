# Timed rollouts over the fleet check's simulated devices, sourced by
# tests/fleet/hub in place of the check's own (scripts/fleet-check
# --scenarios bench/fleet/rollouts.sh). Each rollout is timed whole
# (/usr/bin/time: the controller's processes and the ssh clients they wait
# for) and task by task (tests/fleet/callback_plugins/varo_timing.py); the
# CPU of the ssh connection masters, which outlive the playbook, is added
# from /proc. One line of figures per rollout goes to WORK/bench.log.

run_scenarios() {
  # 1.3.0 over every device in one batch, as many forks as devices; then
  # again, reinstalled (-force) in batches of 8 with 8 forks; then again
  # with nothing to do.
  timed_rollout all-at-once 1.3.0 "" "$count" "$count"
  timed_rollout batches-of-8 1.3.0 -force 8 8
  timed_rollout up-to-date 1.3.0 "" "$count" "$count"
}

# The ssh connection masters: ssh processes whose parent is the hub.
masters() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = ssh ] || continue
    [ "$(awk '{ print $4 }' "$p/stat" 2>/dev/null)" = 1 ] && echo "${p#/proc/}"
  done
}
# The CPU seconds of the given processes so far.
cpu_of() {
  local ticks=0 p
  for p in "$@"; do ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# timed_rollout NAME VERSION FLAGS BATCH FORKS
timed_rollout() {
  local name=$1 version=$2 flags=$3 size=$4 forks=$5 status=0 p
  # Every rollout opens its own connections.
  for p in $(masters); do kill "$p" 2>/dev/null || true; done
  sleep 1
  (
    cd "$repo/deploy/ansible"
    VARO_TIMING_LOG=$work/timing-$name.jsonl ANSIBLE_FORKS=$forks /usr/bin/time -f '%e %U %S' -o "$work/time-$name" \
      ansible-playbook -i "$work/ansible/inventory" rollout.yml -e "varo_base=$releases/$version/" -e "varo_batch=$size" \
      -e "varo_flags=$flags" -e "varo_report=$work/ansible/$name"
  ) </dev/null >"$work/ansible/$name.log" 2>&1 || status=$?
  local masters_cpu wall cpu tasks ok
  masters_cpu=$(cpu_of $(masters))
  read -r wall cpu <<<"$(tail -n 1 "$work/time-$name" | awk '{ printf "%s %.2f", $1, $2 + $3 }')"
  ok=$(python3 -c 'import json,sys; print(sum(1 for r in json.load(open(sys.argv[1])) if r["ok"]))' \
    "$work/ansible/$name.json" 2>/dev/null || echo 0)
  # Each task's time, summed over the batches.
  tasks=$(python3 - "$work/timing-$name.jsonl" <<'EOF'
import collections, json, sys
total = collections.OrderedDict()
for t in map(json.loads, open(sys.argv[1])):
    name = t["task"].split(" : ")[-1]
    total[name] = total.get(name, 0) + t["seconds"]
print("; ".join("%s %.1f s" % (k, v) for k, v in total.items()))
EOF
)
  local line
  line=$(printf '%s: %d devices, batches of %d, %d forks, status %d, %d ok: %s s wall, %s s CPU in the playbook + %s s in the ssh masters = %s s CPU per device | %s' \
    "$name" "$count" "$size" "$forks" "$status" "$ok" "$wall" "$cpu" "$masters_cpu" \
    "$(awk -v a="$cpu" -v b="$masters_cpu" -v n="$count" 'BEGIN { printf "%.3f", (a + b) / n }')" "$tasks")
  echo "$line" | tee -a "$work/bench.log"
  check "$name: every device succeeded" equal "$ok" "$count"
}
