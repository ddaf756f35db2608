# Sourced by the benchmark scripts: two network namespaces joined by a veth
# pair, removed again when the script ends however it ends.
#   make_veth_pair TAG NODE_ADDRESS DRIVER_ADDRESS
# sets node_ns, driver_ns, node_if, driver_if, a scratch folder `work` and
# the array `pids`, whose processes are ended at exit.

make_veth_pair() {
    local tag=$1
    node_ns=${tag}n
    driver_ns=${tag}d
    node_if=${tag}vn
    driver_if=${tag}vd
    work=$(mktemp -d)
    pids=()
    trap remove_veth_pair EXIT INT TERM

    ip netns add "$node_ns"
    ip netns add "$driver_ns"
    ip link add "$node_if" netns "$node_ns" type veth peer name "$driver_if" netns "$driver_ns"
    ip -n "$node_ns" link set lo up
    ip -n "$driver_ns" link set lo up
    ip -n "$node_ns" addr add "$2/24" dev "$node_if"
    ip -n "$driver_ns" addr add "$3/24" dev "$driver_if"
    ip -n "$node_ns" link set "$node_if" up
    ip -n "$driver_ns" link set "$driver_if" up
}

remove_veth_pair() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$node_ns" 2>/dev/null || true
    ip netns del "$driver_ns" 2>/dev/null || true
    rm -rf "$work"
}
