#!/bin/sh
# Installs the Debian packages the project needs; quiet when all of them are there.
set -eu
PACKAGES="cmake ninja-build pkg-config g++ clang ccache iproute2 util-linux
 libwxgtk3.2-dev libx11-dev libmbedtls-dev liblz4-dev libtinyxml2-dev
 libgtest-dev libgmock-dev googletest libbenchmark-dev
 xvfb xauth x11-utils xdotool imagemagick xdg-user-dirs
 avahi-daemon avahi-utils dbus socat openssl valgrind"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
