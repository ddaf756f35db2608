#!/usr/bin/env bash
# Throughput of the node's load generator against iperf3, in one run on one
# veth pair between two fresh network namespaces (198.18.0.1 -> 198.18.0.2).
# Both are measured the same way: bytes the receiving end of the link
# counted, over the same window after a warm-up. Needs root.
#   bash scripts/bench-generator.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
window=${2:-5}
warmup=1
run=$((window + warmup + 1))
bench="$build/bench/generator_bench"
port=20000

if [ "$(id -u)" -ne 0 ]; then
    echo "bench-generator: needs root (network namespaces)" >&2
    exit 1
fi
command -v iperf3 >/dev/null || { echo "bench-generator: iperf3 is missing" >&2; exit 1; }
if [ ! -x "$bench" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j2 --target generator_bench >/dev/null
fi

tag="gb$$"
node="${tag}n"
driver="${tag}d"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    ip netns del "$node" 2>/dev/null || true
    ip netns del "$driver" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

ip netns add "$node"
ip netns add "$driver"
ip link add "v${tag}n" netns "$node" type veth peer name "v${tag}d" netns "$driver"
ip -n "$node" link set lo up
ip -n "$driver" link set lo up
ip -n "$node" addr add 198.18.0.1/24 dev "v${tag}n"
ip -n "$driver" addr add 198.18.0.2/24 dev "v${tag}d"
ip -n "$node" link set "v${tag}n" up
ip -n "$driver" link set "v${tag}d" up

received() {
    ip netns exec "$driver" cat "/sys/class/net/v${tag}d/statistics/rx_bytes"
}

# Starts the sending command in the node namespace, lets it warm up, then
# prints the rate in Gbit/s that the driver's end received over the window.
measure() {
    ip netns exec "$node" "$@" >/dev/null 2>&1 &
    local sender=$!
    pids+=("$sender")
    sleep "$warmup"
    local b0 t0 b1 t1
    b0=$(received); t0=$(date +%s.%N)
    sleep "$window"
    b1=$(received); t1=$(date +%s.%N)
    wait "$sender" || true
    echo "($b1 - $b0) * 8 / ($t1 - $t0) / 1000000000" | bc -l
}

background() {
    ip netns exec "$driver" "$@" >/dev/null 2>&1 &
    pids+=($!)
}

background "$bench" sink-stream 198.18.0.1 "$port"
gen_tcp=$(measure "$bench" node-stream "$port" "$run")

background iperf3 -s -1 -p 5201
sleep 0.3
iperf_tcp=$(measure iperf3 -c 198.18.0.2 -p 5201 -t "$run")

background "$bench" sink-datagram 198.18.0.2 "$port"
sleep 0.3
gen_udp=$(measure "$bench" node-datagram 198.18.0.1 "$port" 198.18.0.2 "$run")

background iperf3 -s -1 -p 5202
sleep 0.3
iperf_udp=$(measure iperf3 -c 198.18.0.2 -p 5202 -u -b 0 -l 1000 -t "$run")

printf 'TCP  generator %6.2f Gbit/s  iperf3 %6.2f Gbit/s  ratio %.2f (goal >= 0.9)\n' \
    "$gen_tcp" "$iperf_tcp" "$(echo "$gen_tcp / $iperf_tcp" | bc -l)"
printf 'UDP  generator %6.2f Gbit/s  iperf3 %6.2f Gbit/s  ratio %.2f (goal >= 1.0)\n' \
    "$gen_udp" "$iperf_udp" "$(echo "$gen_udp / $iperf_udp" | bc -l)"
