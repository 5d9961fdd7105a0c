# What the fleet check does to devices, links and sessions while a rollout
# runs, sourced by tests/fleet/hub. Each one waits for its moment, acts, and
# writes what it did to WORK/<name>.log for the checks and the reader.

# drop_link N: once the server has sent device N half of the bundle, its
# link to the server drops: nothing more arrives (the run stalls, and gives
# up), and the device cannot reach the server again until its run has
# failed; then the link is back, for the run the playbook repeats.
drop_link() {
  local n=$1 start now pids
  start=$(sent "$n")
  for _ in $(seq 1 6000); do
    now=$(sent "$n")
    [ $((now - start)) -ge $((bundle_size / 2)) ] && break
    sleep 0.01
  done
  # The way back goes first, so that the device cannot reach the server
  # again before its run has failed, however quickly it asks for the rest.
  nsenter -t "${device_pid[$n]}" -n ip route add unreachable "$server/32"
  pids=$(ss -tnpH state established "( sport = :$port )" dst "$(address "$n")" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  echo "cut after $((now - start)) of $bundle_size bytes (server processes: ${pids:-none})" >"$work/cut.log"
  for _ in $(seq 1 1200); do
    status_file "$n" | grep -Eq '"outcome" *: *"failed"' && break
    sleep 0.05
  done
  nsenter -t "${device_pid[$n]}" -n ip route del unreachable "$server/32"
  echo "link back after the run failed: $(status_file "$n")" >>"$work/cut.log"
}

# lose_session N: once device N's run is going on, every SSH session of the
# device is killed, as when the controller's link goes away: the run on the
# device carries on.
lose_session() {
  local n=$1 sessions
  await_run "$n" || return
  sessions=$(ssh_sessions "$n")
  [ -n "$sessions" ] && kill -KILL $sessions
  echo "killed the SSH sessions $sessions during: $(status_file "$n")" >"$work/lost.log"
}

# hang_session N: once device N's run is going on, its SSH sessions stop
# (SIGSTOP): the connection stays open and nothing answers on it, as on a
# half-open link. Only the keep-alives can end it.
hang_session() {
  local n=$1 sessions
  await_run "$n" || return
  sessions=$(ssh_sessions "$n")
  [ -n "$sessions" ] && kill -STOP $sessions
  echo "$(date +%s) stopped the SSH sessions $sessions during: $(status_file "$n")" >"$work/hung.log"
  echo "$sessions" >"$work/hung.pids"
}

# kill_client N: once device N's run is going on, the controller's ssh
# client that runs it is killed with SIGKILL (its exit status is -9, not
# the 255 of a lost connection).
kill_client() {
  local n=$1 clients
  await_run "$n" || return
  # The hub's own pid namespace holds nothing but the check's processes.
  clients=$(pgrep -f "^ssh .* $(address "$n") .*varo-install -json" | tr '\n' ' ')
  [ -n "$clients" ] && kill -KILL $clients
  echo "killed the ssh clients $clients during: $(status_file "$n")" >"$work/killed.log"
}

# server_away N SECONDS: once device N's run is going on, its SSH server and
# every session go, and the server comes back SECONDS later: every
# connection meanwhile is refused.
server_away() {
  local n=$1 seconds=$2 server_pid sessions
  await_run "$n" || return
  touch "$work/dev/$n/away"
  server_pid=$(ssh_server "$n")
  sessions=$(children "$server_pid")
  kill -KILL $server_pid $sessions 2>/dev/null
  echo "$(date +%s) the SSH server $server_pid and sessions $sessions went during: $(status_file "$n")" >"$work/away.log"
  sleep "$seconds"
  rm -f "$work/dev/$n/away"
  echo "$(date +%s) the SSH server is back" >>"$work/away.log"
}

# serve_when N VERSION RELEASE: once device N's status file says it
# installed VERSION, the address "current" serves RELEASE (switched in one
# rename, as a publisher does).
serve_when() {
  local n=$1 version=$2 release=$3
  for _ in $(seq 1 30000); do
    status_file "$n" | grep -Eq '"outcome" *: *"installed"' && status_file "$n" | grep -Eq "\"release\" *: *\"$version\"" && break
    sleep 0.01
  done
  serve "$release"
  echo "$(date +%s) current serves $release after $(name "$n") installed $version" >"$work/switched.log"
}
serve() {
  ln -sfn "$1" "$work/www/current.new"
  mv -T "$work/www/current.new" "$work/www/current"
}
