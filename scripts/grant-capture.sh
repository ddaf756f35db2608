#!/usr/bin/env bash
# Lets the two programs capture without running as root.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
for program in build/node/Morquin build/driver/Velthar; do
    $SUDO setcap cap_net_raw,cap_net_admin+ep "$program"
done
