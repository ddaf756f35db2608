#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds with
# ThreadSanitizer and runs the threaded tests again under it, and builds the
# fuzz targets with clang, runs each over its corpus and fuzzes each for a
# minute, side by side (six targets: one to three minutes, by the cores).
#   bash scripts/test.sh                       everything
#   bash scripts/test.sh --no-tsan --no-fuzz   skip either pass
#   bash scripts/test.sh --quick               build, then only the tests that need
#                                              no root (no namespaces, capture or
#                                              TSan and fuzz passes): about a minute
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=1
fuzz=1
quick=0
for option in "$@"; do
    case "$option" in
        --no-tsan) tsan=0 ;;
        --no-fuzz) fuzz=0 ;;
        --quick) quick=1 ;;
        *) echo "unknown option: $option" >&2; exit 2 ;;
    esac
done

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETKIT_SANITIZE= -DNETKIT_BUILD_TESTS=ON \
    >/dev/null
cmake --build build -j"$jobs"
# Cases run side by side, one per core, except the ones that run alone
# (RUN_SERIAL, see tests/CMakeLists.txt): every "root" case, whose namespaces,
# capture and programs share the machine's cores with what they measure.
if [ "$quick" = 1 ]; then
    ctest --test-dir build --output-on-failure --timeout 600 -j"$jobs" -LE root
    exit 0
fi
ctest --test-dir build --output-on-failure --timeout 600 -j"$jobs"

if [ "$tsan" = 1 ]; then
    cmake -S . -B build-tsan -DNETKIT_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNETKIT_BUILD_TESTS=ON -DNETKIT_BUILD_BENCH=OFF >/dev/null
    cmake --build build-tsan -j"$jobs"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
        ctest --test-dir build-tsan -L threaded --output-on-failure --timeout 900
fi

if [ "$fuzz" = 1 ]; then
    # Only the fuzz targets and what they link: each runs over its corpus,
    # then fuzzes for 60 s. A finding's input is left in
    # build-fuzz/fuzz/findings/, to be kept in fuzz/corpus/<target>.
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNETKIT_FUZZ=ON -DNETKIT_FUZZ_SECONDS=60 -DNETKIT_BUILD_TESTS=OFF -DNETKIT_BUILD_BENCH=OFF \
        >/dev/null
    cmake --build build-fuzz -j"$jobs" --target netkit_fuzzers
    # Each target fuzzes in its own work folder for a fixed wall time, so
    # the targets run side by side, one per core.
    ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs"
fi
