#!/bin/bash
# Times SumFile against sha256sum and openssl dgst on a 200 MB file (best of
# three runs each, from the page cache) and shows the peak memory of each.
# Usage: bench/sumfile.sh
set -euo pipefail
cd "$(dirname "$0")/.."

size=200000000
runs=3

if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get install -y -qq time >/dev/null
fi

echo "building the Release tree in build-release ..."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j2 --target sumfile_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/data
head -c "$size" /dev/urandom >"$file"
cat "$file" >/dev/null # every tool reads from memory, not from the disk

declare -A cmds secs kib sums
tools=("SumFile" "sha256sum" "openssl dgst")
cmds[SumFile]="build-release/bench/sumfile_bench"
cmds[sha256sum]="sha256sum"
cmds[openssl dgst]="openssl dgst -sha256"

# once TOOL: one timed run, keeping the tool's best time and highest peak.
once() {
  local tool=$1 start end took kb
  start=$(date +%s%N)
  # shellcheck disable=SC2086 # the command is words on purpose
  /usr/bin/time -v -o "$work/time" ${cmds[$tool]} "$file" >"$work/out" 2>/dev/null
  end=$(date +%s%N)
  took=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }')
  kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time")
  if [ -z "${secs[$tool]:-}" ] || awk -v a="$took" -v b="${secs[$tool]}" 'BEGIN { exit !(a < b) }'; then
    secs[$tool]=$took
  fi
  if [ "$kb" -gt "${kib[$tool]:-0}" ]; then kib[$tool]=$kb; fi
  sums[$tool]=$(grep -o '[0-9a-f]\{64\}' "$work/out" | head -1)
}

# The tools take turns, so a change in the machine's load hits them alike.
for _ in $(seq "$runs"); do
  for t in "${tools[@]}"; do once "$t"; done
done

for t in "${tools[@]}"; do
  if [ "${sums[$t]}" != "${sums[SumFile]}" ]; then echo "digests differ: $t gave ${sums[$t]}" >&2; exit 1; fi
done

echo
echo "SHA-256 of $size bytes, best of $runs runs, $(nproc) cores, digest ${sums[SumFile]:0:12}…"
printf '%-14s %10s %10s %12s %14s\n' tool seconds "MB/s" "vs openssl" "peak RSS KiB"
for t in "${tools[@]}"; do
  awk -v t="$t" -v s="${secs[$t]}" -v o="${secs[openssl dgst]}" -v k="${kib[$t]}" -v n="$size" \
    'BEGIN { printf "%-14s %10.3f %10.1f %12.3f %14d\n", t, s, n / s / 1e6, o / s, k }'
done
