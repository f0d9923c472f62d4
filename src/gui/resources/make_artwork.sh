#!/bin/sh
# Writes the client's images into this folder from the icon themes Debian installs. The results
# are kept in the tree, so neither the build nor CI runs this; run it again only to change the
# artwork (ARTWORK.md says where each image comes from and under which licence):
#     sh src/gui/resources/make_artwork.sh
# It needs rsvg-convert (librsvg2-bin), tango-icon-theme and adwaita-icon-theme.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
tango=/usr/share/icons/Tango
adwaita=/usr/share/icons/Adwaita/scalable
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (apt-get install librsvg2-bin)" >&2; exit 1; }
for theme in "$tango" "$adwaita"; do
    [ -d "$theme" ] || { echo "$theme is missing (tango-icon-theme, adwaita-icon-theme)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The theme's hand-drawn small sizes, unchanged.
while read -r name source; do
    cp "$tango/$source" "$here/$name"
done <<EOF
lock_yellow.png 16x16/emblems/emblem-readonly.png
webcam.png 16x16/devices/camera-video.png
iphone.png 16x16/devices/multimedia-player.png
mass_storage.png 16x16/devices/drive-removable-media.png
printer.png 16x16/devices/printer.png
bluetooth.png 16x16/devices/network-wireless.png
keyboard.png 16x16/devices/input-keyboard.png
mouse.png 16x16/devices/input-mouse.png
connect.png 16x16/devices/network-wired.png
audio.png 16x16/devices/audio-card.png
monitor_link.png 16x16/devices/video-display.png
smartcard.png 16x16/devices/media-flash.png
sign-error-icon.png 24x24/status/dialog-error.png
sign-warning-icon.png 24x24/status/dialog-warning.png
sign-info-icon.png 24x24/status/dialog-information.png
EOF

# The program icon: a network plug reaching into a computer. Each animation frame brings the
# plug 8 px (of 128) nearer, so that even at a notification area's 22 px the steps show.
# librsvg reads images an SVG names only beside it, hence the copies.
cp "$tango/scalable/devices/computer.svg" "$tango/scalable/devices/network-wired.svg" "$work/"
frame=0
for name in usb.png usb_vert1.png usb_vert2.png usb_vert3.png; do
    at=$((52 - 8 * frame))
    cat >"$work/frame.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="128" height="128">
  <image xlink:href="computer.svg" x="0" y="0" width="100" height="100"/>
  <image xlink:href="network-wired.svg" x="$at" y="$at" width="76" height="76"/>
</svg>
EOF
    rsvg-convert "$work/frame.svg" -o "$here/$name"
    frame=$((frame + 1))
done

# The state bullets: the theme's red record button, and the same button in the theme's orange
# and green (each of its reds replaced by the same shade of the other colour).
record="$tango/scalable/actions/media-record.svg"
rsvg-convert -w 16 -h 16 "$record" -o "$here/bullet_red.png"
sed -e 's/#ef2929/#f57900/Ig; s/#cc0000/#ce5c00/Ig; s/#f77d7d/#fcc57a/Ig' "$record" |
    rsvg-convert -w 16 -h 16 -o "$here/bullet_orange.png"
sed -e 's/#ef2929/#73d216/Ig; s/#cc0000/#4e9a06/Ig; s/#f77d7d/#b9e985/Ig' "$record" |
    rsvg-convert -w 16 -h 16 -o "$here/bullet_green.png"

# The star: the symbolic "starred" star, which toolkits colour at run time, coloured here in
# the Tango butter yellow: a dark outline with a light star inside it.
star=$(sed -n 's/.* d="\([^"]*\)".*/\1/p' "$adwaita/status/starred-symbolic.svg")
[ -n "$star" ] || { echo "no star outline in $adwaita/status/starred-symbolic.svg" >&2; exit 1; }
cat >"$work/star.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <path d="$star" fill="#c4a000"/>
  <path d="$star" fill="#fce94f" transform="translate(8 8.4) scale(0.72) translate(-8 -8.4)"/>
</svg>
EOF
rsvg-convert "$work/star.svg" -o "$here/star.png"
