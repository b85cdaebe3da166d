#!/bin/sh
# Runs a test program on a virtual X server of its own (xvfb-run picks a free
# display), drawn by Mesa's software OpenGL: the 3-D view needs an OpenGL
# context, which the offscreen platform does not give. Nothing is skipped:
# when the server cannot start, the test fails with xvfb-run's message.
# The server's authority file lives in a folder of ours, removed here: the
# folder xvfb-run makes itself can still be in use when it removes it, and
# it then fails a run that passed.
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-xvfb.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
xvfb-run -a -f "$dir/Xauthority" -s "-screen 0 1400x900x24" \
  env QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 "$@"
