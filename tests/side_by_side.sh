#!/bin/sh
# Many processes that each start the flow solver at the same moment, on a
# temporary directory nobody has used: every one must start, and nothing of
# Open MPI's session state may be left behind.
#   side_by_side.sh PROGRAM [ARGS...]
set -u
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/run"
pids=""
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
  TMPDIR="$tmp/run" "$@" >"$tmp/out.$i" 2>&1 &
  pids="$pids $!"
done
status=0
i=0
for pid in $pids; do
  i=$((i + 1))
  if ! wait "$pid"; then
    echo "process $i failed:"; cat "$tmp/out.$i"; status=1
  fi
done
left=$(ls -A "$tmp/run")
if [ -n "$left" ]; then
  echo "left behind in TMPDIR: $left"; status=1
fi
exit $status
