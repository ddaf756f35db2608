#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds with
# ThreadSanitizer and runs the threaded tests again under it.
#   bash scripts/test.sh            everything
#   bash scripts/test.sh --no-tsan  skip the TSan pass
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=1
[ "${1:-}" = "--no-tsan" ] && tsan=0

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETKIT_SANITIZE= -DNETKIT_BUILD_TESTS=ON \
    >/dev/null
cmake --build build -j"$jobs"
# Network tests share the machine's two cores with the programs they measure,
# so they run one at a time.
ctest --test-dir build --output-on-failure --timeout 600

if [ "$tsan" = 1 ]; then
    cmake -S . -B build-tsan -DNETKIT_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNETKIT_BUILD_TESTS=ON -DNETKIT_BUILD_BENCH=OFF >/dev/null
    cmake --build build-tsan -j"$jobs"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
        ctest --test-dir build-tsan -L threaded --output-on-failure --timeout 900
fi
