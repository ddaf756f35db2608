#!/usr/bin/env bash
# Installs what is missing, builds, and starts the node (Morquin) and the
# driver (Velthar). Capture needs root, or the capabilities that
# scripts/grant-capture.sh gives the two programs.
#   bash scripts/run.sh           both programs
#   bash scripts/run.sh node      only Morquin
#   bash scripts/run.sh driver    only Velthar
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target Morquin Velthar

which=${1:-both}
pids=()
if [ "$which" = both ] || [ "$which" = node ]; then
    ./build/node/Morquin &
    pids+=($!)
fi
if [ "$which" = both ] || [ "$which" = driver ]; then
    ./build/driver/Velthar &
    pids+=($!)
fi
wait "${pids[@]}"
