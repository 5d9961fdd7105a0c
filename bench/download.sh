#!/bin/bash
# Download speed and peak memory of Source::Download against curl -o, from
# nginx on 127.0.0.1 serving a 10 MB and an 80 MB file. Prints figures and
# asserts nothing. Usage: bench/download.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
runs=5

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  apt-get install -y -qq nginx-light >/dev/null 2>&1 || apt-get install -y -qq nginx >/dev/null
fi
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
nginx=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target download_bench >/dev/null
bench=$build/bench/download_bench

work=$(mktemp -d /var/tmp/varo-bench.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/www" "$work/out" "$work/logs"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c 10000000 /dev/urandom >"$work/www/file-10MB"
head -c 80000000 /dev/urandom >"$work/www/file-80MB"
chmod 644 "$work/www"/*

port=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
pid=$(cat "$work/nginx.pid")
base=http://127.0.0.1:$port

# best TIMES: the smallest of the numbers on standard input.
best() { sort -g | head -1; }
# Seconds of one run of each tool, the file removed before each run. The
# plain transfers are timed by the tools themselves; the checked downloads
# from outside, processes and all, as curl needs sha256sum for its check.
time_curl() { rm -f "$work/out/$1"; curl -s -o "$work/out/$1" -w '%{time_total}\n' "$base/$1"; }
time_transfer() { rm -f "$work/out/$1"; "$bench" transfer "$base" "$1" "$2" "$work/out"; }
outside() {
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.6f\n", e - s }'
}
curl_sum() { curl -s -o "$work/out/$1" "$base/$1" && sha256sum "$work/out/$1"; }
time_curl_sum() { rm -f "$work/out/$1"; outside curl_sum "$1"; }
time_download() { rm -f "$work/out/$1"; outside "$bench" download "$base" "$1" "$2" "$3" "$work/out"; }
# Peak resident memory in KiB of one run of a command.
peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

echo "best of $runs runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-34s %9s %9s %7s\n' file what seconds MB/s ratio
for name in file-10MB file-80MB; do
  size=$(stat -c %s "$work/www/$name")
  sum=$(sha256sum "$work/www/$name" | cut -d' ' -f1)
  # The tools take turns, so that a busy moment or the page cache's
  # writeback weighs on all of them alike.
  : >"$work/t.curl"; : >"$work/t.sum"; : >"$work/t.dl"; : >"$work/t.tr"
  for _ in $(seq $runs); do
    time_curl "$name" >>"$work/t.curl"
    time_transfer "$name" "$size" >>"$work/t.tr"
    time_download "$name" "$size" "$sum" >>"$work/t.dl"
    time_curl_sum "$name" >>"$work/t.sum"
  done
  curl_s=$(best <"$work/t.curl")
  sum_s=$(best <"$work/t.sum")
  dl_s=$(best <"$work/t.dl")
  tr_s=$(best <"$work/t.tr")
  row() { awk -v f="${name#file-}" -v w="$1" -v t="$2" -v ref="$3" -v n="$size" \
    'BEGIN { printf "%-8s %-34s %9.4f %9.1f %7.2f\n", f, w, t, n / t / 1e6, ref / t }'; }
  row "curl -s -o" "$curl_s" "$curl_s"
  row "Download transfer (no digest)" "$tr_s" "$curl_s"
  row "curl -s -o; sha256sum" "$sum_s" "$sum_s"
  row "Download (size + sha256 check)" "$dl_s" "$sum_s"
done
echo "(ratio: speed against the plain curl line, or against curl with sha256sum for the checked download)"

echo
printf '%-8s %-22s %s\n' file tool "peak RSS (MB)"
for name in file-10MB file-80MB; do
  size=$(stat -c %s "$work/www/$name")
  sum=$(sha256sum "$work/www/$name" | cut -d' ' -f1)
  rm -f "$work/out/$name"
  c=$(peak curl -s -o "$work/out/$name" "$base/$name")
  rm -f "$work/out/$name"
  d=$(peak "$bench" download "$base" "$name" "$size" "$sum" "$work/out")
  rm -f "$work/out/$name"
  t=$(peak "$bench" transfer "$base" "$name" "$size" "$work/out")
  awk -v f="${name#file-}" -v c="$c" -v d="$d" -v t="$t" 'BEGIN {
    printf "%-8s %-22s %.1f\n", f, "curl -s -o", c / 1024
    printf "%-8s %-22s %.1f\n", f, "Download", d / 1024
    printf "%-8s %-22s %.1f\n", f, "transfer (no digest)", t / 1024 }'
done
