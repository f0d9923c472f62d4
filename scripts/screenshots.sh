#!/bin/sh
# Takes screenshots of the graphical client's windows: the main window, Settings, the hot-keys
# dialog, the device password prompt, device properties and the message list.
#   scripts/screenshots.sh OUTDIR [SUFFIX]   (files OUTDIR/<window>SUFFIX.png)
# It starts itself again in a network namespace of its own under a virtual display, with
# testhub on loopback and a machine folder, HOME and configuration made for the run; a
# window manager and a notification area run when they are installed (openbox, trayer), and
# then the notification-area icon and its animation are taken too (tray, trayanimation).
# Each picture is the window with its frame.
set -eu
out=$(realpath -m "$1"); suffix=${2:-}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$here/build/bin}
if [ "${QO_SHOTS_INNER:-}" != 1 ]; then
  mkdir -p "$out"
  exec unshare -n sh -c 'ip link set lo up && QO_SHOTS_INNER=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"' \
    "$0" "$out" "$suffix"
fi

dir=$(mktemp -d)
export QOCL_SYSROOT="$dir/machine" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config"
mkdir -p "$QOCL_SYSROOT" "$HOME"
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & pids="$pids $!"; sleep 1; fi
if command -v trayer >/dev/null; then
  trayer --edge bottom --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  pids="$pids $!"; sleep 1
fi

# Two notices a few seconds after the client is ready fill the message list.
cat >"$dir/notices.txt" <<'EOF'
expect CLIENT_READY within=30000
sleep 4000
send SERVER_NOTICE text="The server will restart at midnight"
send DEVICE_UNBIND addr=7 result=-1
EOF
"$bin/testhub" --listen 127.0.0.1:17577 --deadline 600000 --log "$dir/hub.log" --script "$dir/notices.txt" \
  --name DemoHub --hostname demohub --device addr=7,kind=loopback,product=Loopback,serial=TH0001 \
  --device addr=9,kind=storage,pid=0x567a,product=Locked,serial=TH0003,password=secret >/dev/null &
pids="$pids $!"
printf '[Settings]\nManualHubs=127.0.0.1:17577\n' >"$dir/qocl.ini"
"$bin/qocl32" -c "$dir/qocl.ini" -l "$dir/q.log" 2>"$dir/client.err" &
pids="$pids $!"

window() {  # the first window titled $1, waited for up to 30 s
  i=0
  while [ $i -lt 150 ]; do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1) || true
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.2; i=$((i + 1))
  done
  return 1
}
shot() {  # $1: the picture's name, $2: the window
  sleep 1; import -frame -window "$2" "$out/$1$suffix.png"; echo "$out/$1$suffix.png"
}
keys() { for k in "$@"; do if [ "$k" = sleep ]; then sleep 1; else xdotool key "$k"; fi; done; }
focusMain() { xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus --sync "$main"; }
rowMenu() {  # $1: rows down from the root; opens that row's menu
  focusMain; xdotool mousemove --window "$main" 30 12 click 1; keys Home
  n=0; while [ $n -lt "$1" ]; do keys Down; n=$((n + 1)); done
  keys sleep shift+F10 sleep
}

main=$(window '^Velantra$')
sleep 8  # the hub's devices and its two notices
msgs=$(xdotool search --onlyvisible --name '^Velantra$' 2>/dev/null | grep -v -x "$main" | head -n1) || true
[ -n "$msgs" ] && { shot messages "$msgs"; xdotool windowactivate --sync "$msgs" 2>/dev/null || true; keys Return sleep; }
shot main "$main"

# The root menu's Advanced Settings... is the third entry from the end.
rowMenu 0; keys Up Up Up Return
w=$(window 'Settings') && { shot settings "$w"; xdotool windowactivate --sync "$w" 2>/dev/null || true; keys Escape; }

# Rows: root, hub, Locked (9), Loopback (7). Hot-Keys... is above Properties, the last entry.
rowMenu 3; keys Up Up Return
w=$(window 'Hot Keys') && { shot hotkeys "$w"; xdotool windowactivate --sync "$w" 2>/dev/null || true; keys Escape; }
rowMenu 3; keys Up Return
w=$(window 'Properties') && { shot deviceproperties "$w"; xdotool windowactivate --sync "$w" 2>/dev/null || true; keys Escape; }
# Using the locked device asks for its password.
rowMenu 2; keys Down Return
w=$(window 'assword') && { shot devicepassword "$w"; xdotool windowactivate --sync "$w" 2>/dev/null || true; keys Escape; }

# The notification area, four times enlarged: the program icon, then its animation, which
# starts when the main window is closed to the notification area. Pictures are taken as fast
# as they come for the animation's length; the first of each different one is kept, in order.
tray=$(xdotool search --onlyvisible --class '^trayer$' 2>/dev/null | head -n1) || true
if [ -n "$tray" ]; then
  import -window "$tray" -filter point -resize 400% "$out/tray$suffix.png"; echo "$out/tray$suffix.png"
  mkdir "$dir/frames"
  focusMain; xdotool key alt+F4
  i=0
  while [ $i -lt 60 ]; do
    import -window "$tray" -define png:exclude-chunks=date,time "$dir/frames/$(printf %03d $i).png"; i=$((i + 1))
  done
  seen=""; kept=""
  for f in "$dir"/frames/*.png; do
    sum=$(md5sum <"$f" | cut -c1-32)
    case "$seen" in *"$sum"*) ;; *) seen="$seen $sum"; kept="$kept $f" ;; esac
  done
  # shellcheck disable=SC2086
  montage $kept -filter point -resize 400% -tile x1 -geometry +4+0 -background '#808080' \
    "$out/trayanimation$suffix.png"
  echo "$out/trayanimation$suffix.png"
fi
sed -n '1,40p' "$dir/client.err" >&2 || true
