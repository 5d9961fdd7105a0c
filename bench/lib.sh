# Timing and memory helpers shared by bench/report and bench/device.
# Sourced, not run. Every figure goes to the directory $times: NAME holds
# the seconds of each timed run, one a line, and NAME.rss the peak resident
# memory in KiB of each memory run.

# sample NAME RUNS WARMUP PREPARE COMMAND: RUNS timed runs of COMMAND (by
# hyperfine, from the shell), after WARMUP untimed ones, PREPARE run before
# each. Appends the seconds of each run to $times/NAME. A failing command
# ends the benchmark.
sample() {
  local name=$1 runs=$2 warmup=$3 prepare=$4 cmd=$5
  if ! hyperfine --style none --runs "$runs" --warmup "$warmup" --prepare "$prepare" \
    --export-json "$times/$name.json" -- "$cmd" >"$times/$name.log" 2>&1; then
    cat "$times/$name.log" >&2
    echo "bench: the run of $name failed: $cmd" >&2
    return 1
  fi
  jq -r '.results[0].times[]' "$times/$name.json" >>"$times/$name"
}

# peak NAME PREPARE COMMAND: one run of COMMAND under /usr/bin/time, after
# PREPARE; appends the largest resident set of any one process of the run
# (the shell's children included), in KiB, to $times/NAME.rss.
peak() {
  local name=$1 prepare=$2 cmd=$3
  sh -c "$prepare"
  if ! /usr/bin/time -f '%M' -o "$times/$name.kib" sh -c "$cmd" >/dev/null 2>"$times/$name.log"; then
    cat "$times/$name.log" >&2
    echo "bench: the memory run of $name failed: $cmd" >&2
    return 1
  fi
  tail -n 1 "$times/$name.kib" >>"$times/$name.rss"
}

# median NAME: the median of the seconds in $times/NAME.
median() {
  sort -g "$times/$1" | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit 1
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# most NAME: the highest peak memory in $times/NAME.rss, in KiB.
most() {
  sort -n "$times/$1.rss" | tail -n 1
}

# downtimes LOG NAME: from a test daemon's log of starts and ends ("start
# S", "exit S", S on the monotonic clock), appends to $times/NAME the
# seconds from each end to the start that follows it: the downtime of each
# upgrade it saw.
downtimes() {
  awk '$1 == "exit" { ended = $2 } $1 == "start" && ended != "" { printf "%.6f\n", $2 - ended; ended = "" }' \
    "$1" >>"$times/$2"
  [ -s "$times/$2" ] || { echo "bench: no upgrade in the daemon's log $1" >&2; return 1; }
}
