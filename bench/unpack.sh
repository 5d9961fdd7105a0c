#!/bin/bash
# Unpacking speed and memory: the installer's unpacker against GNU tar,
# busybox tar and plain gzip -dc (the floor: decompression alone), on a
# 200 MB and a 20 MB bundle of program code with a tenth random data.
# Prints best-of-3 wall times with the processor time and peak memory of
# that run, and the ratios of the wall times; asserts nothing. The machine
# should be otherwise idle: the figures are only as quiet as it is.
# Usage: bench/unpack.sh [work-dir]   (default /tmp/varo-unpack-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=${1:-/tmp/varo-unpack-bench}
runs=3

command -v busybox >/dev/null || apt-get install -y busybox >/dev/null
[ -x /usr/bin/time ] || apt-get install -y time >/dev/null

echo "== building (Release)"
cmake -S "$src" -B "$src/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$src/build-bench" -j2 --target unpack_bench >/dev/null
bench=$src/build-bench/bench/unpack_bench

# make_bundle NAME MEGABYTES: program code from /usr/lib and /usr/bin joined
# into files of about 20 MB, plus random data for a tenth of the size.
make_bundle() {
  local name=$1 mb=$2 tree=$work/tree-$1
  [ -f "$work/$name.tar.gz" ] && return
  rm -rf "$tree" && mkdir -p "$tree/bin" "$tree/lib" "$tree/share"
  local code=$((mb * 9 / 10 * 1024 * 1024)) part=$((20 * 1024 * 1024)) i=0
  for dir in /usr/lib/x86_64-linux-gnu /usr/bin; do
    find "$dir" -maxdepth 1 -type f -size +200k -print0 | sort -z
  done | xargs -0 cat 2>/dev/null | head -c "$code" |
    split -b "$part" -d - "$tree/bin/prog" || true
  head -c $((mb * 1024 * 1024 / 10)) /dev/urandom | split -b $((4 * 1024 * 1024)) -d - "$tree/share/data"
  cp /usr/bin/ls "$tree/bin/ls"
  echo "config" >"$tree/share/readme"
  (cd "$tree" && tar czf "$work/$name.tar.gz" .)
  rm -rf "$tree"
}

# measure CMD...: the best wall time, and the processor time (user and
# system, children included) and peak memory of that run: "secs cpu kb".
measure() {
  local best="" cpu="" mem=""
  for _ in $(seq $runs); do
    rm -rf "$work/out" && mkdir -p "$work/out" && sync
    /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$@" >/dev/null 2>&1
    local secs user sys kb
    read -r secs user sys kb <"$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then
      best=$secs
      cpu=$(awk "BEGIN{printf \"%.2f\", $user + $sys}")
      mem=$kb
    fi
  done
  echo "$best $cpu $mem"
}

mkdir -p "$work"
make_bundle small 20
make_bundle large 200

for name in small large; do
  b=$work/$name.tar.gz
  out=$work/out
  echo
  echo "== $name bundle: $(du -m "$b" | cut -f1) MB compressed, $(gzip -l "$b" | awk 'NR==2{printf "%d", $2/1048576}') MB unpacked"
  read -r ours ours_cpu ours_mem <<<"$(measure "$bench" "$b" "$out")"
  read -r gnu gnu_cpu gnu_mem <<<"$(measure tar xzf "$b" -C "$out")"
  read -r bb bb_cpu bb_mem <<<"$(measure busybox tar xzf "$b" -C "$out")"
  read -r gz gz_cpu gz_mem <<<"$(measure sh -c "gzip -dc '$b' >/dev/null")"
  printf "%-22s %6s s wall %6s s cpu %8s KB peak\n" \
    "Unpack" "$ours" "$ours_cpu" "$ours_mem" "GNU tar xzf" "$gnu" "$gnu_cpu" "$gnu_mem" \
    "busybox tar xzf" "$bb" "$bb_cpu" "$bb_mem" "gzip -dc >/dev/null" "$gz" "$gz_cpu" "$gz_mem"
  awk -v o="$ours" -v g="$gnu" -v b="$bb" -v z="$gz" 'BEGIN {
    printf "Unpack / GNU tar %.2f, / busybox tar %.2f, / gzip -dc %.2f\n", o/g, o/b, o/z }'
done
rm -rf "$work/out"
