#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan+UBSan, libFuzzer) in build-fuzz and
# fuzzes each of them for SECONDS (default 60), one after the other.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs go to build-fuzz/work/<target>, the repository's corpus in
# fuzz/corpus/<target> is only read; a finding stops with its input saved
# in build-fuzz/findings/ and a non-zero exit. Copy inputs worth keeping
# into fuzz/corpus/<target> by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(results_loader results_round_trip datagram_path text_numbers addresses node_messages)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNETKIT_FUZZ=ON -DNETKIT_BUILD_TESTS=OFF -DNETKIT_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/findings
for target in "${targets[@]}"; do
    work=build-fuzz/work/$target
    mkdir -p "$work"
    options=(-max_total_time="$seconds" -artifact_prefix=build-fuzz/findings/"$target"- -print_final_stats=1)
    [ -f fuzz/"$target".dict ] && options+=(-dict=fuzz/"$target".dict)
    echo "fuzz: $target for $seconds s"
    QT_QPA_PLATFORM=offscreen build-fuzz/fuzz/"$target" "${options[@]}" "$work" fuzz/corpus/"$target"
done
