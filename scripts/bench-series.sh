#!/usr/bin/env bash
# A real series against iperf3, in one run on one veth pair between two fresh
# network namespaces (node 198.18.0.1, driver 198.18.0.2). Each round runs,
# in this order:
#   series     Morquin hosting and Velthar running tests 1-6 (their windows on
#              the offscreen platform, both capturing, as in use)
#   capture    iperf3 for the same six tests while capture_counter (the same
#              capture and meter) runs on both ends
#   tcpdump    iperf3 while tcpdump -s 128 (the same snapshot length) writes
#              to /dev/null on both ends
#   plain      iperf3 alone
# The series' value is its median sample (what the driver recorded); iperf3's
# is the median of its one-second rates at the driver's interface (IP bytes,
# as the capture counts them), after one second of warm-up. Before the
# rounds it measures the CPU time of an idle hosting node (alone and with ten
# silent drivers connected) and of an idle driver window over 10 s each.
# Single rounds
# vary a lot on a shared machine: the summary gives medians over the rounds
# and the ratios of those medians. Needs root.
#   bash scripts/bench-series.sh [build-dir] [rounds] [seconds-per-test]
# (rounds 0: only the idle figures)
# With BENCH_PROBES=1 each round instead runs the series twice, with the
# latency probes and without them, in alternating order, and the summary
# gives what the probes cost the series' rates.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
rounds=${2:-3}
seconds=${3:-5}
port=20000
iperf_port=5201
node_address=198.18.0.1
driver_address=198.18.0.2
link_header=14
snap_length=128

if [ "$(id -u)" -ne 0 ]; then
    echo "bench-series: needs root (network namespaces and capture)" >&2
    exit 1
fi
for tool in iperf3 tcpdump; do
    command -v "$tool" >/dev/null || { echo "bench-series: $tool is missing" >&2; exit 1; }
done
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target series_bench capture_counter >/dev/null
series_bench="$build/bench/series_bench"
counter="$build/bench/capture_counter"

source scripts/veth-pair.sh
make_veth_pair bs$$ "$node_address" "$driver_address"

# A process that lives in the driver namespace, to read its /proc/net/dev.
ip netns exec "$driver_ns" sleep infinity &
driver_anchor=$!
pids+=("$driver_anchor")
sleep 0.2

# "time rx_ip_bytes tx_ip_bytes" of the driver's end, link headers taken off.
sample() {
    local now
    now=$(date +%s.%N)
    awk -v dev="$driver_if:" -v now="$now" -v header="$link_header" \
        '$1 == dev { printf "%s %.0f %.0f\n", now, $2 - header * $3, $10 - header * $11 }' \
        "/proc/$driver_anchor/net/dev"
}

# Datagrams the veth pair itself dropped (driver end: rx and tx), which pcap
# reports among its drops although no capture missed them.
link_drops() {
    awk -v dev="$driver_if:" '$1 == dev { print $5 + $13 }' "/proc/$driver_anchor/net/dev"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Records "<mode> <test> <direction> <Gbit/s>" lines of one round.
record() { echo "$1 $2 $3 $4" >>"$work/results.txt"; }

iperf_options() {
    case $1 in
        1) echo "" ;;
        2) echo "-R" ;;
        3) echo "--bidir" ;;
        4) echo "-u -b 0 -l 1000" ;;
        5) echo "-u -b 0 -l 1000 -R" ;;
        6) echo "-u -b 0 -l 1000 --bidir" ;;
    esac
}

# Runs iperf3 for one test and records the median one-second rates of the
# directions that the test loads.
iperf_test() {
    local mode=$1 test=$2
    ip netns exec "$node_ns" iperf3 -s -1 -p "$iperf_port" >/dev/null 2>&1 &
    local server=$!
    pids+=("$server")
    sleep 0.3
    # shellcheck disable=SC2046
    ip netns exec "$driver_ns" iperf3 -c "$node_address" -p "$iperf_port" -t $((seconds + 1)) \
        $(iperf_options "$test") >/dev/null 2>&1 &
    local client=$!
    pids+=("$client")
    sleep 1
    sample >"$work/samples.txt"
    for _ in $(seq "$seconds"); do
        sleep 1
        sample >>"$work/samples.txt"
    done
    wait "$client" || true
    wait "$server" 2>/dev/null || true
    awk 'NR > 1 { dt = $1 - t; printf "%.6f %.6f\n", ($2 - rx) * 8 / dt / 1e9, ($3 - tx) * 8 / dt / 1e9 }
         { t = $1; rx = $2; tx = $3 }' "$work/samples.txt" >"$work/rates.txt"
    local down up
    down=$(cut -d' ' -f1 "$work/rates.txt" | median)
    up=$(cut -d' ' -f2 "$work/rates.txt" | median)
    case $test in
        1 | 4) record "$mode" "$test" up "$up" ;;
        2 | 5) record "$mode" "$test" down "$down" ;;
        *) record "$mode" "$test" up "$up"; record "$mode" "$test" down "$down" ;;
    esac
}

iperf_series() {
    for test in 1 2 3 4 5 6; do iperf_test "$1" "$test"; done
}

wait_for() {  # file pattern
    for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    cat "$1" >&2
    return 1
}

run_series() {  # [mode] [driver kind]
    local mode=${1:-series} kind=${2:-driver}
    QT_QPA_PLATFORM=offscreen ip netns exec "$node_ns" "$series_bench" node "$node_address" "$port" \
        >"$work/node.txt" 2>&1 &
    local node=$!
    pids+=("$node")
    wait_for "$work/node.txt" ready
    QT_QPA_PLATFORM=offscreen ip netns exec "$driver_ns" "$series_bench" "$kind" "$node_address" \
        "$driver_address" "$port" "$seconds" >"$work/driver.txt" 2>&1 || cat "$work/driver.txt" >&2
    kill -TERM "$node" 2>/dev/null || true
    wait "$node" 2>/dev/null || true
    sed 's/^/    /' "$work/driver.txt"
    while read -r _ test _ down _ up _; do
        case $test in
            1 | 4) record "$mode" "$test" up "$up" ;;
            2 | 5) record "$mode" "$test" down "$down" ;;
            *) record "$mode" "$test" up "$up"; record "$mode" "$test" down "$down" ;;
        esac
    done < <(grep '^test ' "$work/driver.txt")
}

run_with_captures() {
    ip netns exec "$node_ns" "$counter" "$node_address" >"$work/counter-node.txt" 2>&1 &
    local at_node=$!
    ip netns exec "$driver_ns" "$counter" "$driver_address" >"$work/counter-driver.txt" 2>&1 &
    local at_driver=$!
    pids+=("$at_node" "$at_driver")
    wait_for "$work/counter-node.txt" ready
    wait_for "$work/counter-driver.txt" ready
    local link_before link_after
    link_before=$(link_drops)
    iperf_series capture
    link_after=$(link_drops)
    kill -INT "$at_node" "$at_driver"
    wait "$at_node" "$at_driver" || true
    local drops
    drops=$(sed -n 's/.*pcap_drops=\([0-9]*\).*/\1/p' "$work/counter-node.txt" "$work/counter-driver.txt" | awk '{ s += $1 } END { print s + 0 }')
    echo "    capture_counter drops (both ends): $drops; the link itself dropped $((link_after - link_before))"
    echo "$drops" >>"$work/drops.txt"
}

run_with_tcpdump() {
    ip netns exec "$node_ns" tcpdump -i "$node_if" -s "$snap_length" -w /dev/null 2>"$work/tcpdump-node.txt" &
    local at_node=$!
    ip netns exec "$driver_ns" tcpdump -i "$driver_if" -s "$snap_length" -w /dev/null 2>"$work/tcpdump-driver.txt" &
    local at_driver=$!
    pids+=("$at_node" "$at_driver")
    wait_for "$work/tcpdump-node.txt" listening
    wait_for "$work/tcpdump-driver.txt" listening
    iperf_series tcpdump
    kill -INT "$at_node" "$at_driver"
    wait "$at_node" "$at_driver" || true
    local drops
    drops=$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel.*/\1/p' "$work/tcpdump-node.txt" "$work/tcpdump-driver.txt" | awk '{ s += $1 } END { print s + 0 }')
    echo "    tcpdump kernel drops (both ends): $drops"
}

# Percent of one core that process `pid` used over `span` seconds.
cpu_percent() {
    local pid=$1 span=$2 before after
    before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sleep "$span"
    after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v s="$span" \
        'BEGIN { printf "%.2f %%", t / hz / s * 100 }'
}

run_idle() {
    local idle_span=10
    echo "== idle CPU over ${idle_span} s (goal < 1 %)"
    QT_QPA_PLATFORM=offscreen ip netns exec "$node_ns" "$series_bench" node "$node_address" "$port" \
        >"$work/node.txt" 2>&1 &
    local node=$!
    pids+=("$node")
    wait_for "$work/node.txt" ready
    sleep 1
    echo "  node hosting, no driver:          $(cpu_percent "$node" "$idle_span")"
    # Ten drivers that connect and never say a word.
    ip netns exec "$driver_ns" bash -c \
        "for i in \$(seq 10); do exec {fd}<>/dev/tcp/$node_address/$port; done; exec sleep infinity" &
    local silent=$!
    pids+=("$silent")
    sleep 1
    local connected
    connected=$(ip netns exec "$node_ns" ss -Htn state established "( sport = :$port )" | wc -l)
    echo "  node hosting, $connected silent drivers: $(cpu_percent "$node" "$idle_span")"
    kill "$silent" 2>/dev/null || true
    kill -TERM "$node" 2>/dev/null || true
    wait "$silent" "$node" 2>/dev/null || true

    QT_QPA_PLATFORM=offscreen ip netns exec "$driver_ns" "$series_bench" idle-driver \
        >"$work/idle-driver.txt" 2>&1 &
    local driver=$!
    pids+=("$driver")
    wait_for "$work/idle-driver.txt" ready
    sleep 1
    echo "  driver window, idle:              $(cpu_percent "$driver" "$idle_span")"
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
}

run_idle
[ "$rounds" -gt 0 ] || exit 0  # rounds 0: the idle figures only
: >"$work/results.txt"
: >"$work/drops.txt"

if [ "${BENCH_PROBES:-0}" = 1 ]; then
    for round in $(seq "$rounds"); do
        echo "== round $round of $rounds (${seconds} s per test), probes and none"
        # Alternating which goes first spreads a drift of the machine's load
        # over both.
        if [ $((round % 2)) -eq 1 ]; then
            run_series probes driver
            run_series none driver-without-probes
        else
            run_series none driver-without-probes
            run_series probes driver
        fi
    done
    echo "== medians over $rounds rounds, Gbit/s at the driver's interface (IP bytes)"
    printf '%-4s %-4s | %8s %8s | %10s\n' test dir probes none "probe cost"
    for row in "1 up" "2 down" "3 up" "3 down" "4 up" "5 down" "6 up" "6 down"; do
        read -r test dir <<<"$row"
        with=$(awk -v t="$test" -v d="$dir" '$1 == "probes" && $2 == t && $3 == d { print $4 }' \
            "$work/results.txt" | median)
        without=$(awk -v t="$test" -v d="$dir" '$1 == "none" && $2 == t && $3 == d { print $4 }' \
            "$work/results.txt" | median)
        printf '%-4s %-4s | %8.3f %8.3f | %10s\n' "$test" "$dir" "$with" "$without" \
            "$(awk -v a="$with" -v b="$without" 'BEGIN { if (b == 0) print "n/a"; else printf "%+.1f%%", (1 - a / b) * 100 }')"
    done
    echo "goal: probe cost <= 2 % (a negative cost is noise in the probes' favour)"
    exit 0
fi
for round in $(seq "$rounds"); do
    echo "== round $round of $rounds (${seconds} s per test)"
    echo "  series"
    run_series
    echo "  iperf3 + capture_counter on both ends"
    run_with_captures
    echo "  iperf3 + tcpdump -s $snap_length on both ends"
    run_with_tcpdump
    echo "  iperf3 plain"
    iperf_series plain
    awk -v r="$round" '{ printf "    round %s %-8s test %s %-4s %7.3f Gbit/s\n", r, $1, $2, $3, $4 }' \
        <(tail -n 32 "$work/results.txt")
done

value() {  # mode test direction -> median over rounds
    awk -v m="$1" -v t="$2" -v d="$3" '$1 == m && $2 == t && $3 == d { print $4 }' \
        "$work/results.txt" | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
cost() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%+.0f%%", (1 - a / b) * 100 }'; }

echo "== medians over $rounds rounds, Gbit/s at the driver's interface (IP bytes)"
printf '%-4s %-4s | %7s %8s %8s %7s | %12s %12s | %12s %12s\n' test dir series capture tcpdump plain \
    series/capt series/plain "capture cost" "tcpdump cost"
for row in "1 up" "2 down" "3 up" "3 down" "4 up" "5 down" "6 up" "6 down"; do
    read -r test dir <<<"$row"
    s=$(value series "$test" "$dir")
    c=$(value capture "$test" "$dir")
    t=$(value tcpdump "$test" "$dir")
    p=$(value plain "$test" "$dir")
    printf '%-4s %-4s | %7.3f %8.3f %8.3f %7.3f | %12s %12s | %12s %12s\n' "$test" "$dir" "$s" "$c" "$t" "$p" \
        "$(ratio "$s" "$c")" "$(ratio "$s" "$p")" "$(cost "$c" "$p")" "$(cost "$t" "$p")"
done
echo "capture_counter drops per round (both ends, all six tests): $(paste -sd' ' "$work/drops.txt")"
echo "goals: series/capt >= 1.0 and series/plain >= 0.8 (TCP), >= 1.0 (UDP); capture cost <= tcpdump cost and <= 10 %; 0 drops"
