#!/bin/sh
# Installs the Debian packages the project needs; quiet when all of them are there.
set -eu
PACKAGES="cmake ninja-build pkg-config g++ clang ccache iproute2 util-linux
 libwxgtk3.2-dev libx11-dev libmbedtls-dev liblz4-dev libtinyxml2-dev
 libgtest-dev libgmock-dev googletest libbenchmark-dev
 xvfb xauth x11-utils xdotool imagemagick xdg-user-dirs
 avahi-daemon avahi-utils dbus socat openssl valgrind locales"
# The client's languages: the toolkit's own texts (Yes, No, Cancel) follow them where the
# system has the locale. Each takes about two seconds to make, once.
LOCALES="en_US zh_CN fr_FR ru_RU de_DE it_IT es_AR"
make_locales() {
  command -v localedef >/dev/null || return 0
  have=$(locale -a 2>/dev/null)
  for l in $LOCALES; do
    echo "$have" | grep -qx "$l.utf8" && continue
    $SUDO localedef -i "$l" -f UTF-8 "$l.UTF-8" 2>/dev/null || echo "could not make the locale $l.UTF-8"
  done
}
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
[ -z "$missing" ] && { make_locales; exit 0; }
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
make_locales
