#!/usr/bin/env bash
# Start-up beside other viewers, under one Xvfb server, in one run:
#   bench/startup.sh [RUNS]
# For a 24-megapixel JPEG, the time from starting each program until its window shows the
# picture (both windows for lorvane), measured from outside by bench/paintprobe, as the
# median of RUNS runs taken in turn (7 by default, after one warm-up run each), and the
# ratio to feh's. Then the peak memory of a 12000 x 12000 picture in lorvane and feh, beside
# the picture's bytes and lorvane's own (the peak with a 700 x 500 picture).
# Builds what it needs in build/bench (Release); needs Xvfb; feh, eog and geeqie are measured
# when installed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_BENCH=ON -DLORVANE_TESTS=OFF >/dev/null
if ! cmake --build "$build" -j4 --target lorvane paintprobe makejpeg; then
  echo "startup.sh: the probe needs the X11 headers (apt-get install libx11-dev libxext-dev)" >&2
  exit 1
fi
lorvane=$(realpath "$build/app/lorvane")
probe=$(realpath "$build/bench/paintprobe")
makejpeg=$(realpath "$build/bench/makejpeg")

. tests/support/xvfb.sh
work=$lv_work
lv_xvfb_start
if command -v dbus-launch >/dev/null; then eval "$(dbus-launch --sh-syntax)"; lv_pids+=("$DBUS_SESSION_BUS_PID"); fi

# Photo-like pictures of a strong magenta that no window decoration has; the small one fills
# the views as the others do, so that its peak memory is the program's own.
"$makejpeg" 6000 4000 "$work/big.jpg"
"$makejpeg" 700 500 "$work/small.jpg"

declare -A cmd windows
cmd[lorvane]="$lorvane $work/big.jpg"; windows[lorvane]=2
programs=(lorvane)
for p in feh eog geeqie; do
  command -v "$p" >/dev/null || { echo "($p is not installed: not measured)"; continue; }
  programs+=("$p")
  windows[$p]=1
done
cmd[feh]="feh $work/big.jpg"
cmd[eog]="eog --new-instance $work/big.jpg"
cmd[geeqie]="geeqie $work/big.jpg"

declare -A times firsts
for p in "${programs[@]}"; do "$probe" "${windows[$p]}" -- ${cmd[$p]} >/dev/null 2>&1 || true; done  # warm-up
for r in $(seq "$runs"); do
  for p in "${programs[@]}"; do
    out=$("$probe" "${windows[$p]}" -- ${cmd[$p]} 2>/dev/null) || out="-1 -1 -1"
    read -r first all _ <<<"$out"
    times[$p]+="$all "
    firsts[$p]+="$first "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "24 MP JPEG (6000 x 4000), $runs runs each, ms until the windows show the picture:"
feh_ms=$( [ -n "${times[feh]:-}" ] && echo "${times[feh]}" | median || echo "")
for p in "${programs[@]}"; do
  m=$(echo "${times[$p]}" | median)
  f=$(echo "${firsts[$p]}" | median)
  ratio=""
  [ -n "$feh_ms" ] && ratio=$(awk -v a="$m" -v b="$feh_ms" 'BEGIN {printf "%.2f x feh", a / b}')
  printf "  %-8s median %7.1f ms (first window %7.1f ms) %s   runs: %s\n" "$p" "$m" "$f" "$ratio" "${times[$p]}"
done

echo "Peak memory (VmHWM) with a 12000 x 12000 JPEG (432 000 000 bytes of 24-bit pixels):"
"$makejpeg" 12000 12000 "$work/huge.jpg"
own=$("$probe" 2 -- "$lorvane" "$work/small.jpg" 2>/dev/null | awk '{print $3}')
huge=$("$probe" 2 -- "$lorvane" "$work/huge.jpg" 2>/dev/null | awk '{print $3}')
awk -v own="$own" -v huge="$huge" 'BEGIN {
  bytes = 432000000 / 1024
  printf "  lorvane  %d kB with the picture, %d kB with a small one: %.2f x the picture'"'"'s bytes beyond its own\n", huge, own, (huge - own) / bytes }'
if command -v feh >/dev/null; then
  fehpeak=$("$probe" 1 -- feh "$work/huge.jpg" 2>/dev/null | awk '{print $3}')
  echo "  feh      $fehpeak kB"
fi
