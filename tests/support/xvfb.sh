# Sourced (bash) by the scripts that drive real windows: a work folder and a private X server
# of their own, and whatever they started ended on every way out.
#   . tests/support/xvfb.sh
#   lv_xvfb_start            # DISPLAY set; a desktop-like environment in $lv_work
#   lv_spawn CMD ARGS...     # starts CMD in the background, ended at exit; its pid in $lv_spawned
#   lv_wait SECONDS CMD...   # polls CMD until it succeeds; fails when SECONDS pass first
# Every wait is bounded by time rather than by a count of tries, so that a loaded machine
# gets longer to answer and a broken program still fails in a bounded time.

lv_work=$(mktemp -d)
lv_pids=()
lv_cleanup() {
  for p in "${lv_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$lv_work"
}
trap lv_cleanup EXIT

lv_spawn() {
  "$@" &
  lv_spawned=$!
  lv_pids+=("$lv_spawned")
}

lv_now_ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((10#$t / 1000)); }

lv_wait() {  # seconds, command...
  local deadline=$(($(lv_now_ms) + $(awk -v s="$1" 'BEGIN {printf "%d", s * 1000}')))
  shift
  until "$@"; do
    [ "$(lv_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

lv_xvfb_start() {
  # Xvfb takes the first free display itself and writes its number once it accepts clients:
  # two runs at once cannot pick the same one, and nothing connects before the server is up.
  local numfile=$lv_work/display
  lv_spawn Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1
  local xvfb=$lv_spawned
  if ! lv_wait 30 grep -q '^[0-9][0-9]*$' "$numfile"; then
    kill -0 "$xvfb" 2>/dev/null && echo "Xvfb did not start within 30 s" >&2 || echo "Xvfb failed to start" >&2
    return 1
  fi
  export DISPLAY=":$(cat "$numfile")"
  export HOME="$lv_work/home" XDG_RUNTIME_DIR="$lv_work/run" NO_AT_BRIDGE=1
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY
}
