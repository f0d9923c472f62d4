#!/bin/sh
# Runs one test program with a machine folder, HOME and configuration of its own, so that
# nothing one test does can reach another. The folder is removed afterwards unless
# QO_KEEP_TEST_DIRS is set.
set -u
base=${TMPDIR:-/tmp}
dir=$(mktemp -d "$base/qocl-test.XXXXXXXX") || exit 99
mkdir -p "$dir/machine" "$dir/home/.config" "$dir/home/.local/state" "$dir/work"
export QOCL_SYSROOT="$dir/machine"
export HOME="$dir/home"
export XDG_CONFIG_HOME="$dir/home/.config"
export XDG_STATE_HOME="$dir/home/.local/state"
export QO_TEST_DIR="$dir/work"
while [ $# -gt 0 ]; do
  case "$1" in
    [A-Z]*=*) export "$1"; shift ;;
    *) break ;;
  esac
done
"$@"
rc=$?
if [ -z "${QO_KEEP_TEST_DIRS:-}" ]; then
  rm -rf "$dir"
fi
exit $rc
