#!/usr/bin/env bash
# Runs a GUI test on its own Xvfb display with a private session bus, so it
# needs no display and leaves nothing behind. Exit 77 (skipped) without Xvfb.
set -u
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run_gui_test: $tool not installed"; exit 77; }
done
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
exec timeout -k 5 "${VELMORA_GUI_TIMEOUT:-150}" xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
  dbus-run-session -- "$@"
