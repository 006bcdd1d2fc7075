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
. "$(dirname "$0")/../support/xvfb.sh"
work=$lv_work
shots=$work/shots
mkdir -p "$shots"
lv_xvfb_start

# How long the program may take to answer a key or to draw. A loaded machine takes seconds
# where an idle one takes milliseconds; a check that is not met by then fails.
patience=${LV_XVFB_PATIENCE:-20}
# Where the views begin below their windows' tops: the main window's button panel (32) and
# its maroon rule (5); the companion's button panel.
main_top=37
comp_top=32

failures=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
title_is() { [ "$(xdotool getwindowname "$1")" = "$2" ]; }
wait_title() {  # window, title: the caption changes once the load is done
  lv_wait "$patience" title_is "$1" "$2" && return 0
  echo "     caption is '$(xdotool getwindowname "$1")', not '$2'"
  return 1
}
press() {  # window, keys...
  local w=$1; shift
  timeout "$patience" xdotool windowfocus --sync "$w"
  xdotool key --delay 20 "$@"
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
# The screen follows a key once the program has drawn: these look again until it has.
shot_shows() { shot "$1" && [ "$(pixel "$1" "$2" "$3")" = "$4" ]; }
shows() {  # shot, x, y, colour: the pixel is (or comes to be) that colour
  lv_wait "$patience" shot_shows "$@" && return 0
  echo "     pixel $2,$3 is $(pixel "$1" "$2" "$3"), not $4"
  return 1
}
geometry_is() { geometry "$1" && [ "$X $Y $WIDTH $HEIGHT" = "$2" ]; }
placed() {  # window, "X Y WIDTH HEIGHT"
  lv_wait "$patience" geometry_is "$1" "$2" && return 0
  echo "     window at $X $Y $WIDTH $HEIGHT, not $2"
  return 1
}
narrower() { geometry "$1" && [ "$WIDTH" -lt "$2" ]; }
find_window() {  # caption pattern -> its window, once it is mapped
  local id
  id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) && [ -n "$id" ] && echo "$id"
}
start() {  # args... -> WIN1 WIN2
  lv_spawn "$bin" "$@" >"$work/out.txt" 2>&1
  app=$lv_spawned
  WIN1="" WIN2=""
  lv_wait "$patience" eval 'WIN1=$(find_window "^Lorvane View 1")' &&
    lv_wait "$patience" eval 'WIN2=$(find_window "^Lorvane View 2")' && return 0
  echo "     the windows did not show; the program said:"
  sed 's/^/     | /' "$work/out.txt"
  return 1
}
ended() { ! kill -0 "$app" 2>/dev/null; }
quit() {
  press "$WIN1" ctrl+q
  lv_wait "$patience" ended && return 0
  # Ended all the same, so that the next start cannot find this run's windows.
  kill "$app" 2>/dev/null
  lv_wait "$patience" ended
  return 1
}
# The colour at a point, sampled at uneven moments: 0 when it stood still for `needed`
# samples in a row before `tries` were taken (then the colour is in $still). Frames of the
# test animation change every 50 ms, and uneven gaps keep the samples from falling on its
# period, so a running animation holds one colour for that many samples once in thousands.
holds_still() {  # shot, x, y, needed, tries
  local last="" run=0 c i
  for i in $(seq "$5"); do
    shot "$1"
    c=$(pixel "$1" "$2" "$3")
    if [ "$c" = "$last" ]; then run=$((run + 1)); else run=1; last=$c; fi
    [ "$run" -ge "$4" ] && { still=$c; return 0; }
    sleep "0.0$((i * 37 % 9 + 1))"
  done
  echo "     the colour at $2,$3 kept changing"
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
check "start: the companion's caption too" wait_title "$WIN2" "Lorvane View 2- pics/img1.png"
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
check "End: the last picture (img10)" wait_title "$WIN1" "Lorvane View 1- $work/pics/img10.png"

# F fits the 1800 x 1000 picture: both halves (yellow and blue) meet in the middle of the view,
# with the background on either side; 1 shows it at 100 % around the same middle, edge to edge.
press "$WIN1" f
shot fit
geometry "$WIN1"
vy=$((Y + main_top + 30)); mid=$((X + WIDTH / 2))
check "F: the picture's left half shows left of the view's middle" shows fit $((mid - 20)) $vy "#FFFF00"
check "F: and its right half right of it" shows fit $((mid + 20)) $vy "#0000FF"
geometry "$WIN2"
check "F: the companion fits the same way" shows fit $((X + WIDTH / 2 + 20)) $((Y + comp_top + 30)) "#0000FF"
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
check "F11 again: the pair is back" lv_wait "$patience" narrower "$WIN1" 960
check "Ctrl+Q ends the program" quit

# ---- an animation plays, and pauses on P
start pics/anim.gif
check "an animation: its caption" wait_title "$WIN1" "Lorvane View 1- pics/anim.gif"
geometry "$WIN1"
ax=$((X + WIDTH / 2)) ay=$((Y + main_top + 40))
# Screenshots come at their own pace: look, at uneven moments, until all three frames showed.
seen=""
for i in $(seq 30); do
  shot anim
  seen="$seen $(pixel anim $ax $ay)"
  [ "$(echo "$seen" | tr ' ' '\n' | sort -u | grep -c .)" -ge 3 ] && break
  sleep "0.0$((i * 37 % 9))"
done
check "the animation plays its frames ($seen)" bash -c "echo '$seen' | tr ' ' '\n' | sort -u | grep -c . | grep -qx 3"
press "$WIN1" p
still=""
check "P pauses it" holds_still paused $ax $ay 10 60
# The frames are red, green, blue; stepping stops at either end rather than wrapping.
if [ "$still" = "#0000FF" ]; then
  press "$WIN1" ctrl+Prior
  check "Ctrl+PageUp steps back a frame while paused" shows stepped $ax $ay "#00FF00"
else
  declare -A next_frame=(["#FF0000"]="#00FF00" ["#00FF00"]="#0000FF")
  press "$WIN1" ctrl+Next
  check "Ctrl+PageDown steps a frame while paused" shows stepped $ax $ay "${next_frame[${still:-none}]:-none}"
fi
check "... and it stays there" holds_still stepped $ax $ay 10 10
check "Ctrl+Q ends the animating program" quit

# ---- two files compared: blink and difference
start pics/img1.png other/dot.png
check "A B: view 1 names A" wait_title "$WIN1" "Lorvane View 1- pics/img1.png"
check "A B: view 2 names B" wait_title "$WIN2" "Lorvane View 2- other/dot.png"
press "$WIN2" b
check "B: the pictures change places" wait_title "$WIN1" "Lorvane View 1- other/dot.png"
shot blink
geometry "$WIN1"
check "B: view 1 shows B's white dot where it is" shows blink $((X + 110)) $((Y + main_top + 60)) "#FFFFFF"
press "$WIN1" b
check "B again: back" wait_title "$WIN1" "Lorvane View 1- pics/img1.png"
press "$WIN1" d
shot difference
geometry "$WIN2"
check "D: view 2 is black where A and B agree" shows difference $((X + 300)) $((Y + comp_top + 60)) "#000000"
check "D: and shows the dot where they differ" shows difference $((X + 110)) $((Y + comp_top + 60)) "#00FFFF"
press "$WIN1" d
shot nodifference
check "D again: view 2 shows B" shows nodifference $((X + 300)) $((Y + comp_top + 60)) "#FF0000"
press "$WIN2" space
# Nothing shows that view 2 stayed: B, which swaps the captions, shows that the key before it
# was handled, and what view 2 then names is what view 1 had.
press "$WIN2" b
check "comparing, Space in view 2 is handled" wait_title "$WIN1" "Lorvane View 1- other/dot.png"
check "comparing, Space in view 2 moves view 2 alone (its folder has one picture)" title_is "$WIN2" "Lorvane View 2- pics/img1.png"
press "$WIN1" b
check "B: the captions back" wait_title "$WIN1" "Lorvane View 1- pics/img1.png"
press "$WIN1" space
check "comparing, Space in view 1 moves view 1 alone" wait_title "$WIN1" "Lorvane View 1- $work/pics/img2.png"
check "... and view 2 stays" title_is "$WIN2" "Lorvane View 2- other/dot.png"
check "Ctrl+Q ends the comparing program" quit

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  for f in fit actual fullscreen blink difference; do convert "$shots/$f.ppm" "$keep/$f.png"; done
  echo "screenshots: $keep"
fi
[ "$failures" -eq 0 ]
