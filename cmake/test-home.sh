#!/bin/sh
# test-home.sh ROOT PROGRAM [ARGS...]
# Runs one test program with a home, XDG folders and temporary folder of its own under ROOT (the
# build's test folder), and removes them when the program ends, so no test reads or writes the
# developer's own home or leaves anything in the machine's temporary folder. Every test gets fresh
# folders, so tests that run in parallel never meet in a shared runtime directory or keyring.
set -u
root=$1
shift
mkdir -p "$root" || exit 1
dir=$(mktemp -d "$root/XXXXXXXX") || exit 1
mkdir -p "$dir/home" "$dir/config" "$dir/cache" "$dir/data" "$dir/state" "$dir/tmp" "$dir/run" || exit 1
chmod 700 "$dir" "$dir/run"
export HOME="$dir/home"
export XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data"
export XDG_STATE_HOME="$dir/state" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp"
# The program dies with this script (when ctest kills it at a timeout, say), never outliving it.
setpriv --pdeathsig KILL -- "$@"
rc=$?
chmod -R u+rwx "$dir" 2>/dev/null
rm -rf "$dir"
# A program ended by a signal is reported as ended by that signal, as without this script.
if [ "$rc" -gt 128 ] && [ "$rc" -lt 160 ]; then
  ulimit -c 0
  trap - "$((rc - 128))" 2>/dev/null
  kill -"$((rc - 128))" $$
fi
exit "$rc"
