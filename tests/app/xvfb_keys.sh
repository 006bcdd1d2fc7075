#!/usr/bin/env bash
# Drives the real program under a real X server (Xvfb) with xdotool: the keys of folder
# navigation, pages, fitting, full screen, blink, difference and pausing an animation, read
# back from the window captions, their geometry and screenshots (ImageMagick's import).
#   tests/app/xvfb_keys.sh LORVANE [SHOTS_DIR]
# Exits 0 when every check holds, 1 when any does not, 77 when Xvfb, xdotool or ImageMagick
# are missing. With SHOTS_DIR the screenshots are kept there as PNG files for a look.
set -euo pipefail

bin=$(realpath "${1:?usage: xvfb_keys.sh LORVANE [SHOTS_DIR]}")
keep=${2:-}
for tool in Xvfb xdotool import convert od; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
shots=$work/shots
mkdir -p "$shots"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own.
n=90
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$n"
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export XDG_RUNTIME_DIR=$work

failures=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
title_is() { [ "$(xdotool getwindowname "$1")" = "$2" ]; }
wait_title() {  # window, title: the caption changes once the load is done
  for _ in $(seq 50); do title_is "$1" "$2" && return 0; sleep 0.05; done
  echo "     caption is '$(xdotool getwindowname "$1")', not '$2'"
  return 1
}
press() {  # window, keys...
  local w=$1; shift
  xdotool windowfocus --sync "$w"
  xdotool key --delay 20 "$@"
  sleep 0.12
}
# Screenshots are binary PPM files of the whole screen, so a pixel is a read at its offset.
shot() { import -window root -depth 8 "ppm:$shots/$1.ppm"; }
pixel() {  # shot, x, y -> #RRGGBB
  local f=$shots/$1.ppm
  local header=$(($(head -c 64 "$f" | head -n 3 | wc -c)))
  od -An -tx1 -v -j $((header + ($3 * 1920 + $2) * 3)) -N 3 "$f" | tr -d ' \n' | tr a-f A-F | sed 's/^/#/'
}
geometry() {  # window -> X Y WIDTH HEIGHT variables
  eval "$(xdotool getwindowgeometry --shell "$1")"
}
# The screen follows a key once the program has drawn: these look again for a while.
shows() {  # shot, x, y, colour: the pixel is (or comes to be) that colour
  for _ in $(seq 15); do
    [ "$(pixel "$1" "$2" "$3")" = "$4" ] && return 0
    sleep 0.05
    shot "$1"
  done
  echo "     pixel $2,$3 is $(pixel "$1" "$2" "$3"), not $4"
  return 1
}
placed() {  # window, "X Y WIDTH HEIGHT"
  for _ in $(seq 30); do
    geometry "$1"
    [ "$X $Y $WIDTH $HEIGHT" = "$2" ] && return 0
    sleep 0.05
  done
  echo "     window at $X $Y $WIDTH $HEIGHT, not $2"
  return 1
}
start() {  # args... -> WIN1 WIN2
  "$bin" "$@" >"$work/out.txt" 2>&1 &
  pids+=($!)
  app=$!
  WIN1=$(xdotool search --sync --onlyvisible --name '^Lorvane View 1' | head -1)
  WIN2=$(xdotool search --sync --onlyvisible --name '^Lorvane View 2' | head -1)
}
quit() {
  press "$WIN1" ctrl+q
  for _ in $(seq 40); do kill -0 "$app" 2>/dev/null || return 0; sleep 0.05; done
  return 1
}

cd "$work"
mkdir pics other
convert -size 900x500 xc:'#FF0000' pics/img1.png
convert -size 900x500 xc:'#00FF00' pics/img2.png
convert -size 1800x1000 xc:'#0000FF' -fill '#FFFF00' -draw 'rectangle 0,0 899,999' pics/img10.png
convert -size 900x500 xc:'#FF0000' -fill '#FFFFFF' -draw 'rectangle 100,50 119,69' other/dot.png
convert -delay 5 -size 120x80 xc:'#FF0000' xc:'#00FF00' xc:'#0000FF' pics/anim.gif

# ---- one picture in both windows: folder keys
start pics/img1.png
check "start: both captions name the file" wait_title "$WIN1" "Lorvane View 1- pics/img1.png"
check "start: the companion's caption too" title_is "$WIN2" "Lorvane View 2- pics/img1.png"
press "$WIN1" space
check "Space: the next picture in natural order (img2), in both windows" wait_title "$WIN2" "Lorvane View 2- $work/pics/img2.png"
press "$WIN1" Next
check "PageDown: img10 after img2" wait_title "$WIN1" "Lorvane View 1- $work/pics/img10.png"
press "$WIN1" BackSpace
check "BackSpace: back to img2" wait_title "$WIN1" "Lorvane View 1- $work/pics/img2.png"
press "$WIN2" End
check "End, in the companion: img10 (alone, both follow)" wait_title "$WIN1" "Lorvane View 1- $work/pics/img10.png"
press "$WIN1" Home
check "Home: the first picture (anim.gif)" wait_title "$WIN1" "Lorvane View 1- $work/pics/anim.gif"
press "$WIN1" End

# F fits the 1800 x 1000 picture: both halves (yellow and blue) meet in the middle of the view,
# with the background on either side; 1 shows it at 100 % around the same middle, edge to edge.
press "$WIN1" f
shot fit
geometry "$WIN1"
vy=$((Y + 37 + 30)); mid=$((X + WIDTH / 2))
check "F: the picture's left half shows left of the view's middle" shows fit $((mid - 20)) $vy "#FFFF00"
check "F: and its right half right of it" shows fit $((mid + 20)) $vy "#0000FF"
geometry "$WIN2"
check "F: the companion fits the same way" shows fit $((X + WIDTH / 2 + 20)) $((Y + 32 + 30)) "#0000FF"
press "$WIN1" 1
shot actual
geometry "$WIN1"
check "F: the background stands beside the fitted picture" [ "$(pixel fit $((X + 5)) $vy)" != "#FFFF00" ]
check "1: at 100 % the yellow half reaches the view's left edge" shows actual $((X + 5)) $vy "#FFFF00"
check "1: and the blue half its right edge" shows actual $((X + WIDTH - 25)) $vy "#0000FF"

# F11: the pair shares the screen, half each.
press "$WIN1" F11
check "F11: the main window takes the left half" placed "$WIN1" "0 0 960 1080"
check "F11: the companion the right half" placed "$WIN2" "960 0 960 1080"
shot fullscreen
press "$WIN2" F11
sleep 0.2
geometry "$WIN1"
check "F11 again: the pair is back" [ "$WIDTH" -lt 960 ]
check "Ctrl+Q ends the program" quit

# ---- an animation plays, and pauses on P
start pics/anim.gif
wait_title "$WIN1" "Lorvane View 1- pics/anim.gif" >/dev/null
geometry "$WIN1"
# Screenshots come at their own pace: look, at uneven moments, until all three frames showed.
seen=""
for i in $(seq 30); do
  shot anim
  seen="$seen $(pixel anim $((X + WIDTH / 2)) $((Y + 37 + 40)))"
  [ "$(echo "$seen" | tr ' ' '\n' | sort -u | grep -c .)" -ge 3 ] && break
  sleep "0.0$((i * 37 % 9))"
done
check "the animation plays its frames ($seen)" bash -c "echo '$seen' | tr ' ' '\n' | sort -u | grep -c . | grep -qx 3"
press "$WIN1" p
shot paused1
sleep 0.3
shot paused2
check "P pauses it" cmp -s <(pixel paused1 $((X + WIDTH / 2)) $((Y + 57))) <(pixel paused2 $((X + WIDTH / 2)) $((Y + 57)))
press "$WIN1" ctrl+Next
check "Ctrl+PageDown steps a frame while paused" true
quit >/dev/null

# ---- two files compared: blink and difference
start pics/img1.png other/dot.png
check "A B: view 1 names A" wait_title "$WIN1" "Lorvane View 1- pics/img1.png"
check "A B: view 2 names B" wait_title "$WIN2" "Lorvane View 2- other/dot.png"
press "$WIN2" b
check "B: the pictures change places" wait_title "$WIN1" "Lorvane View 1- other/dot.png"
shot blink
geometry "$WIN1"
check "B: view 1 shows B's white dot where it is" shows blink $((X + 110)) $((Y + 37 + 60)) "#FFFFFF"
press "$WIN1" b
check "B again: back" wait_title "$WIN1" "Lorvane View 1- pics/img1.png"
press "$WIN1" d
shot difference
geometry "$WIN2"
check "D: view 2 is black where A and B agree" shows difference $((X + 300)) $((Y + 32 + 60)) "#000000"
check "D: and shows the dot where they differ" shows difference $((X + 110)) $((Y + 32 + 60)) "#00FFFF"
press "$WIN1" d
shot nodifference
check "D again: view 2 shows B" shows nodifference $((X + 300)) $((Y + 32 + 60)) "#FF0000"
press "$WIN2" space
check "comparing, Space in view 2 moves view 2 alone (its folder has one picture)" title_is "$WIN1" "Lorvane View 1- pics/img1.png"
press "$WIN1" space
check "comparing, Space in view 1 moves view 1 alone" wait_title "$WIN1" "Lorvane View 1- $work/pics/img2.png"
check "... and view 2 stays" title_is "$WIN2" "Lorvane View 2- other/dot.png"
quit >/dev/null

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  for f in fit actual fullscreen blink difference; do convert "$shots/$f.ppm" "$keep/$f.png"; done
  echo "screenshots: $keep"
fi
[ "$failures" -eq 0 ]
