#!/usr/bin/env bash
# Does the capture keep up with the link? Floods 1000-byte UDP datagrams at
# full speed for 10 s between two network namespaces joined by a veth pair
# while CPacket + TrafficMeter count on the receiving end, and compares the
# counted bytes with the kernel's interface counters over the same time.
# tcpdump (default options, writing to /dev/null) gets the same flood in a
# second, separate 10 s window of the same run, so that the two captures do
# not compete for the CPU. Needs root.
#   bash scripts/bench-capture.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
seconds=10
size=1000
port=47100
node_address=198.18.0.1
driver_address=198.18.0.2
link_header=14

if [ "$(id -u)" != 0 ]; then
    echo "bench-capture: needs root (network namespaces and capture)" >&2
    exit 1
fi
command -v tcpdump >/dev/null || { echo "bench-capture: tcpdump is missing" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target udp_flood capture_counter >/dev/null
flood="$build/bench/udp_flood"
counter="$build/bench/capture_counter"

source scripts/veth-pair.sh
make_veth_pair bc$$ "$node_address" "$driver_address"

# rx_bytes rx_packets tx_bytes tx_packets of the receiving veth end.
counters() {
    ip netns exec "$node_ns" sh -c "cd /sys/class/net/$node_if/statistics &&
        echo \$(cat rx_bytes) \$(cat rx_packets) \$(cat tx_bytes) \$(cat tx_packets)"
}

# Runs one flood window; prints "ip_bytes packets" that the kernel counted.
flood_window() {
    local sink_pid before after
    ip netns exec "$node_ns" "$flood" --sink "$node_address" "$port" $((seconds + 3)) &
    sink_pid=$!
    pids+=("$sink_pid")
    sleep 0.3
    before=$(counters)
    ip netns exec "$driver_ns" "$flood" "$driver_address" "$node_address" "$port" "$seconds" "$size" \
        >"$work/flood.txt"
    sleep 0.5
    after=$(counters)
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
    read -r rb0 rp0 tb0 tp0 <<<"$before"
    read -r rb1 rp1 tb1 tp1 <<<"$after"
    local packets=$(((rp1 - rp0) + (tp1 - tp0)))
    local bytes=$(((rb1 - rb0) + (tb1 - tb0) - link_header * packets))
    echo "$bytes $packets"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.5f", a / b }'; }

echo "== window 1: CPacket + TrafficMeter on $node_address, ${seconds}s flood of ${size}-byte UDP"
ip netns exec "$node_ns" "$counter" "$node_address" >"$work/counter.txt" 2>&1 &
counter_pid=$!
pids+=("$counter_pid")
for _ in $(seq 100); do grep -q ready "$work/counter.txt" && break; sleep 0.05; done
grep -q ready "$work/counter.txt" || { cat "$work/counter.txt"; exit 1; }
read -r kernel_bytes kernel_packets <<<"$(flood_window)"
cat "$work/flood.txt"
kill -INT "$counter_pid"
wait "$counter_pid"
result=$(grep counted_bytes "$work/counter.txt")
echo "capture_counter: $result"
counted=$(sed -n 's/.*counted_bytes=\([0-9]*\).*/\1/p' <<<"$result")
datagrams=$(sed -n 's/.*datagrams=\([0-9]*\).*/\1/p' <<<"$result")
drops=$(sed -n 's/.*pcap_drops=\([0-9]*\).*/\1/p' <<<"$result")
echo "kernel: ip_bytes=$kernel_bytes packets=$kernel_packets"

echo "== window 2: tcpdump -i $node_if -w /dev/null, same ${seconds}s flood"
ip netns exec "$node_ns" tcpdump -i "$node_if" -w /dev/null 2>"$work/tcpdump.txt" &
tcpdump_pid=$!
pids+=("$tcpdump_pid")
for _ in $(seq 100); do grep -q listening "$work/tcpdump.txt" && break; sleep 0.05; done
read -r tcpdump_kernel_bytes tcpdump_kernel_packets <<<"$(flood_window)"
cat "$work/flood.txt"
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true
tcpdump_captured=$(sed -n 's/^\([0-9]*\) packets\{0,1\} captured.*/\1/p' "$work/tcpdump.txt")
tcpdump_dropped=$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel.*/\1/p' "$work/tcpdump.txt")
echo "tcpdump: captured=$tcpdump_captured dropped_by_kernel=$tcpdump_dropped"
echo "kernel: ip_bytes=$tcpdump_kernel_bytes packets=$tcpdump_kernel_packets"

echo "== summary"
echo "CPacket+TrafficMeter: counted/kernel bytes = $(ratio "$counted" "$kernel_bytes"), datagrams/kernel packets = $(ratio "$datagrams" "$kernel_packets"), pcap drops = $drops"
echo "tcpdump:              captured/kernel packets = $(ratio "$tcpdump_captured" "$tcpdump_kernel_packets"), kernel drops = $tcpdump_dropped"
echo "goal: no drops, counted bytes within 0.5 % of the kernel's"
