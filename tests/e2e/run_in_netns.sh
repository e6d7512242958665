#!/bin/sh
# Runs a command inside the private network namespace that `unshare -n` made:
# brings the loopback interface up first, so that 127.0.0.1 and ::1 work.
set -e
ip link set lo up
exec "$@"
