# The fleet check's rollouts, one function each, sourced by tests/fleet/hub.

# The rollouts in order: each starts from where the one before left the
# devices.
run_scenarios() {
  good_release
  bad_release
  pinned_release
  rerun_after_stop
  key_rotation
  nothing_to_do
}

# playbook NAME PLAYBOOK ARGS...: runs a playbook of deploy/ansible over the
# inventory, its output in WORK/ansible/NAME.log; returns its exit status.
playbook() {
  local name=$1 book=$2 status=0 started=$SECONDS
  shift 2
  (
    cd "$repo/deploy/ansible"
    # A run that hangs fails the check rather than holding up CI.
    VARO_TIMING_LOG=$work/ansible/$name.timing timeout 300 ansible-playbook -i "$work/ansible/inventory" "$book" "$@"
  ) </dev/null >"$work/ansible/$name.log" 2>&1 || status=$?
  for n in $(seq 1 "$count"); do after_logins[$n]=$(logins "$n"); done
  echo "fleet-check: $book ($name) ended with status $status after $((SECONDS - started)) s"
  return $status
}
# rollout NAME ARGS...: the rollout, its report at WORK/ansible/NAME.*,
# shown as a table.
rollout() {
  local name=$1 status=0
  shift
  playbook "$name" rollout.yml -e "varo_report=$work/ansible/$name" "$@" || status=$?
  show "$work/ansible/$name.json" | tee "$work/ansible/$name.table"
  return $status
}
show() {
  python3 - "$repo/deploy/ansible/lib" "$1" <<'EOF' || true
import json, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from varo_fleet import report
rows = json.load(open(sys.argv[2]))
print("\n".join(report.table(rows, any(r["approved"] is not None for r in rows))))
EOF
}
# The bundle requests device N made for the release address "current".
current_requests() { grep -c "^$(address "$1"):[0-9]*: url:/current/varo-armv7.tar.gz" "$work/httpd.log" || true; }

# 1.1.0, a good release, while one link drops halfway through a download,
# one session hangs, one ssh client is killed, one session is lost, one SSH
# server is away for 20 s, and one prefix is too small.
good_release() {
  local status=0 helpers=() n dev pids version report=$work/ansible/good.json
  echo "fleet-check: rolling out 1.1.0 in batches of $batch while links, sessions and servers fail"
  snapshot
  for n in "$hung" "$dropped" "$killed" "$lost" "$away"; do
    tc qdisc add dev "vd$n" root tbf rate 8mbit burst 32kb latency 100ms
  done
  drop_link "$dropped" & helpers+=($!)
  hang_session "$hung" & helpers+=($!)
  kill_client "$killed" & helpers+=($!)
  lose_session "$lost" & helpers+=($!)
  server_away "$away" 20 & helpers+=($!)
  rollout good -e "varo_base=$releases/1.1.0/" -e "varo_batch=$batch" -e "varo_max_fail_percentage=$max_fail" || status=$?
  # A fault whose moment never came leaves things as they were; the checks
  # below tell.
  kill "${helpers[@]}" 2>/dev/null || true
  wait "${helpers[@]}" 2>/dev/null || true
  nsenter -t "${device_pid[$dropped]}" -n ip route del unreachable "$server/32" 2>/dev/null || true
  rm -f "$work/dev/$away/away"
  for n in "$hung" "$dropped" "$killed" "$lost" "$away"; do tc qdisc del dev "vd$n" root; done
  if [ -s "$work/hung.pids" ]; then kill -KILL $(cat "$work/hung.pids") 2>/dev/null || true; fi

  check "the playbook ends with status 2 (a device failed)" equal "$status" 2
  for n in $(seq 1 "$count"); do
    dev=$(name "$n")
    read -r pids version <<<"$(probe "$n")"
    if [ "$n" -eq "$small" ]; then
      check "$dev reports a failure, not to be retried" equal "$(fields "$report" "$dev" outcome retry)" '"failed" false'
      check "$dev reports 1.0.0 before and after" equal "$(fields "$report" "$dev" before after)" '"1.0.0" "1.0.0"'
      check "$dev: the same daemon runs, untouched" equal "$pids $version" "${before_pid[$n]} 1.0.0"
      continue
    fi
    check "$dev reports 1.0.0 -> 1.1.0 installed" equal "$(fields "$report" "$dev" before after outcome)" \
      '"1.0.0" "1.1.0" "installed"'
    check "$dev runs 1.1.0, one daemon" equal "$(one_daemon "$pids" "$version")" " 1.1.0"
  done
  cat "$work"/{cut,hung,killed,lost,away}.log 2>/dev/null || true
  # Every device whose session went: installed, and the report says how it
  # was learnt, with no error.
  for n in "$hung" "$killed" "$lost" "$away"; do
    check "$(name "$n"): its session went; the result was read from the status file" equal \
      "$(fields "$report" "$(name "$n")" session_lost result_from error)" 'true "status file" null'
  done
  check "$(name "$hung"): its SSH sessions stopped during the run" grep -qs "stopped the SSH sessions [0-9]" "$work/hung.log"
  # The keep-alives ended the hung session: its batch ended within them
  # (and the status read) of the stop.
  local stopped done
  stopped=$(cut -d' ' -f1 "$work/hung.log" 2>/dev/null || echo 0)
  done=$(stat -c %Y "$work/ansible/good.batches/batch-000001.json" 2>/dev/null || echo 999999999999)
  echo "  the hung session held its batch for $((done - stopped)) s (keep-alives: $keepalive s)"
  check "$(name "$hung"): the hang held its batch no longer than the keep-alives allow" at_most $((done - stopped)) $((keepalive + 25))
  check "$(name "$killed"): the ssh client of its run was killed" grep -qs "killed the ssh clients [0-9]" "$work/killed.log"
  check "$(name "$lost"): its SSH session was lost during the run" grep -qs "killed the SSH sessions [0-9]" "$work/lost.log"
  check "$(name "$away"): its SSH server was away for 20 s" grep -qs "the SSH server is back" "$work/away.log"
  dev=$(name "$dropped")
  check "$dev: the link dropped halfway through the first download" grep -qs "^cut after" "$work/cut.log"
  check "$dev succeeded on a later try" at_least "$(field "$report" "$dev" attempts)" 2
  check "$dev: the server answered a resumed download (206)" \
    grep -q "^$(address "$dropped"):[0-9]*: response:206" "$work/httpd.log"
  # What the server sent the dropped device, against what it sent a device
  # that fetched the bundle once: only the rest was fetched again.
  local dropped_bytes once_bytes
  dropped_bytes=$(($(sent "$dropped") - before_sent[$dropped]))
  once_bytes=$(($(sent 1) - before_sent[1]))
  echo "  sent to $dev: $dropped_bytes bytes; to $(name 1): $once_bytes bytes; the bundle: $bundle_size bytes"
  check "$dev: no more than a tenth of the bundle fetched twice" at_most "$dropped_bytes" $((once_bytes + bundle_size / 10))
  # Each batch printed its own rows and a total; the whole report once.
  check "the first batch printed its rows and a total" holds "$work/ansible/good.log" "batch 1: 4 installed; so far 4 of 8 devices: 4 installed"
  check "the second batch printed its rows and a total" holds "$work/ansible/good.log" "batch 2: 3 installed, 1 failed; so far 8 of 8 devices: 7 installed, 1 failed"
  check "the rollout says it is done" holds "$work/ansible/good.log" "the rollout is done"
  check "the device to run again is listed" equal "$(cat "$work/ansible/good.retry" 2>/dev/null)" "$(name "$small")"
}

# 1.2.0, whose daemon exits at once: rolled back on the first batch, which
# stops the rollout.
bad_release() {
  local status=0 n dev pids version report=$work/ansible/bad.json
  echo "fleet-check: rolling out 1.2.0, whose daemon exits at once"
  snapshot
  rollout bad -e "varo_base=$releases/1.2.0/" -e "varo_batch=$batch" -e "varo_max_fail_percentage=$max_fail" || status=$?
  check "the playbook ends with status 2 (the rollout stopped)" equal "$status" 2
  for n in $(seq 1 "$count"); do
    dev=$(name "$n")
    read -r pids version <<<"$(probe "$n")"
    if [ "$n" -le "$batch" ]; then
      check "$dev reports a failed 1.2.0 rolled back to 1.1.0" equal \
        "$(fields "$report" "$dev" outcome rolled_back before after)" '"failed" true "1.1.0" "1.1.0"'
      check "$dev runs 1.1.0 again, one daemon" equal "$(one_daemon "$pids" "$version")" " 1.1.0"
      check "$dev: the report's write is no change" equal "$(recap "$work/ansible/bad.log" "$dev")" "changed=0"
      continue
    fi
    check "$dev is reported as not reached" equal "$(field "$report" "$dev" outcome)" '"not reached"'
    check "$dev: no SSH login during the rollout" equal "${after_logins[$n]}" "${before_logins[$n]}"
    check "$dev: the same daemon runs, untouched" equal "$pids" "${before_pid[$n]}"
    check "$dev: its status file is unchanged" equal "$(status_file "$n" | sha256sum)" "${before_status[$n]}"
  done
  check "the stop names its batch and its threshold" holds "$work/ansible/bad.log" \
    "the rollout stops after batch 1: all 4 of its devices failed"
  check "every device is to be run again" equal "$(cat "$work/ansible/bad.retry" 2>/dev/null | tr '\n' ' ')" \
    "$(for n in $(seq 1 "$count"); do printf '%s ' "$(name "$n")"; done)"
  check "the stop prints the command that runs them again" holds "$work/ansible/bad.log" "--limit @$work/ansible/bad.retry"
}

# 1.3.0, pinned (varo_version and varo_sha256), from the address "current",
# a canary first; after it the address starts serving 1.4.0, which the next
# batch refuses before downloading it, and the rollout stops.
pinned_release() {
  local status=0 n dev pids version digest report=$work/ansible/pinned.json helper
  echo "fleet-check: rolling out 1.3.0, pinned, while the address starts serving 1.4.0"
  snapshot
  serve 1.3.0
  digest=$(sha256sum <"$work/www/1.3.0/varo-armv7.tar.gz" | cut -d' ' -f1)
  serve_when 1 1.3.0 1.4.0 & helper=$!
  rollout pinned -e "varo_base=$releases/current/" -e varo_version=1.3.0 -e "varo_sha256=$digest" \
    -e '{"varo_batch": [1, 7]}' -e "varo_max_fail_percentage=$max_fail" || status=$?
  kill "$helper" 2>/dev/null || true
  wait "$helper" 2>/dev/null || true
  cat "$work/switched.log" 2>/dev/null || true
  check "the playbook ends with status 2 (the rollout stopped)" equal "$status" 2
  check "$(name 1) installed the approved 1.3.0" equal "$(fields "$report" "$(name 1)" outcome after approved)" \
    '"installed" "1.3.0" true'
  for n in $(seq 2 "$count"); do
    dev=$(name "$n")
    read -r pids version <<<"$(probe "$n")"
    was=1.1.0
    [ "$n" -eq "$small" ] && was=1.0.0
    check "$dev refused 1.4.0, once, naming both releases" equal "$(fields "$report" "$dev" outcome attempts error retry)" \
      '"failed" 1 "the release is 1.4.0, not the 1.3.0 this run expects, so it was refused before anything was downloaded" false'
    check "$dev is marked as not on the approved release" equal "$(fields "$report" "$dev" after approved)" "\"$was\" false"
    check "$dev: 1.4.0's bundle was never asked for" equal "$(current_requests "$n")" 0
    check "$dev: the same daemon runs, untouched" equal "$pids $version" "${before_pid[$n]} $was"
  done
  check "the stop names its batch and its threshold" holds "$work/ansible/pinned.log" \
    "the rollout stops after batch 2: all 7 of its devices failed"
  check "the report says which devices are not on 1.3.0" holds "$work/ansible/pinned.log" \
    "batch 2: 7 failed, 7 not on 1.3.0; so far 8 of 8 devices: 1 installed, 7 failed, 7 not on 1.3.0"
}

# The publisher serves 1.3.0 again, and the operator runs the command the
# stop printed: only the devices that failed or were not reached.
rerun_after_stop() {
  local status=0 n dev line report=$work/ansible/pinned.json
  echo "fleet-check: running again only the devices the pinned rollout did not finish"
  cp "$report" "$work/ansible/pinned-stopped.json"
  serve 1.3.0
  snapshot
  line=$(grep -A1 "^to run again only the 7 devices that failed or were not reached" "$work/ansible/pinned.log" | tail -n 1)
  echo "  $line"
  check "the stop printed the command" equal "${line:0:19}" "  ansible-playbook "
  (
    cd "$repo/deploy/ansible"
    eval "VARO_TIMING_LOG=$work/ansible/rerun.timing timeout 300 $line"
  ) </dev/null >"$work/ansible/rerun.log" 2>&1 || status=$?
  for n in $(seq 1 "$count"); do after_logins[$n]=$(logins "$n"); done
  show "$report" | tee "$work/ansible/rerun.table"
  check "the re-run ends with status 0" equal "$status" 0
  check "$(name 1) is left out: no SSH login" equal "${after_logins[1]}" "${before_logins[1]}"
  check "the report has the 7 devices of the re-run" equal "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$report")" 7
  for n in $(seq 2 "$count"); do
    dev=$(name "$n")
    check "$dev installed 1.3.0" equal "$(fields "$report" "$dev" outcome after approved)" '"installed" "1.3.0" true'
    check "$dev: one change" equal "$(recap "$work/ansible/rerun.log" "$dev")" "changed=1"
  done
  check "nothing is left to run again" test ! -e "$work/ansible/pinned.retry"
}

# Key rotation: every device gets an installer that trusts the old and the
# next key, put there by deploy/ansible/installer.yml, and then a release
# signed with the next key rolls out to all of them.
key_rotation() {
  local status=0 n dev keys sum report=$work/ansible/rotation.json
  [ "$rotation" = 1 ] || return 0
  echo "fleet-check: putting an installer that trusts the next key on every device"
  keys="$(cat "$repo/tests/testdata/release.pub"),$(cat "$repo/tests/testdata/release-next.pub")"
  sum=$(sha256sum <"$work/installer-bothkeys" | cut -d' ' -f1)
  playbook push installer.yml -e "varo_installer_file=$work/installer-bothkeys" -e "varo_installer_keys=$keys" \
    -e varo_batch=4 || status=$?
  check "the installer playbook ends with status 0" equal "$status" 0
  for n in $(seq 1 "$count"); do
    dev=$(name "$n")
    check "$dev has the new installer" equal "$(installer_sum "$n")" "$sum"
    check "$dev: one change" equal "$(recap "$work/ansible/push.log" "$dev")" "changed=1"
  done
  check "the new installer says which keys it trusts" equal "$(on 1 /usr/sbin/varo-install -version | sed -n 2p)" \
    "trusted keys: ${keys/,/, }"
  echo "fleet-check: rolling out 1.5.0, signed with the next key"
  status=0
  rollout rotation -e "varo_base=$releases/1.5.0/" -e varo_version=1.5.0 -e "varo_batch=$batch" \
    -e "varo_max_fail_percentage=$max_fail" || status=$?
  check "the rollout ends with status 0" equal "$status" 0
  for n in $(seq 1 "$count"); do
    check "$(name "$n") installed 1.5.0" equal "$(fields "$report" "$(name "$n")" outcome after)" '"installed" "1.5.0"'
  done
}

# The last release again: nothing to do, no change anywhere.
nothing_to_do() {
  local status=0 n last=1.3.0 report=$work/ansible/again.json
  [ "$rotation" = 1 ] && last=1.5.0
  echo "fleet-check: rolling out $last again"
  rollout again -e "varo_base=$releases/$last/" -e "varo_version=$last" -e "varo_batch=$batch" || status=$?
  check "the playbook ends with status 0" equal "$status" 0
  for n in $(seq 1 "$count"); do
    check "$(name "$n") is up to date, no change" equal \
      "$(fields "$report" "$(name "$n")" outcome after) $(recap "$work/ansible/again.log" "$(name "$n")")" \
      "\"up-to-date\" \"$last\" changed=0"
  done
}
