#!/bin/sh
# Runs the command in a network namespace of its own with only loopback up, so the
# real executable can serve its fixed gateway port (9527) while another copy uses it
# on this machine. Without root a user namespace mapping our own ids gives the right.
# Usage: private-network.sh COMMAND [ARGS...]
set -e
if [ -z "$VELMORA_IN_PRIVATE_NETWORK" ]; then
  export VELMORA_IN_PRIVATE_NETWORK=1
  if unshare --net true 2>/dev/null; then
    exec unshare --net "$0" "$@"
  fi
  exec unshare --net --map-root-user "$0" "$@"
fi
ip link set lo up
exec "$@"
