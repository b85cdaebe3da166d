#!/bin/sh
# Runs a test program on a virtual X server of its own (xvfb-run picks a free
# display), drawn by Mesa's software OpenGL: the 3-D view needs an OpenGL
# context, which the offscreen platform does not give. Nothing is skipped:
# when the server cannot start, the test fails with xvfb-run's message.
# The server's authority file lives in a folder of ours, removed here: the
# folder xvfb-run makes itself can still be in use when it removes it, and
# it then fails a run that passed.
# Mesa's shader compiler registers unwind tables for the code it makes;
# AddressSanitizer's slow unwinder (fast_unwind_on_malloc=0) then allocates
# inside the unwinder's own lock and waits on itself. The frame-pointer
# unwinder still names the library that allocated, as the leak
# suppressions need.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=1"
  export ASAN_OPTIONS
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-xvfb.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
xvfb-run -a -f "$dir/Xauthority" -s "-screen 0 1400x900x24" \
  env QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 "$@"
