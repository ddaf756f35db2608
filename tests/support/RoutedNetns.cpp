#include "RoutedNetns.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "NetnsCommands.h"
#include "protocol/DeliveryReport.h"

namespace testsupport {

namespace {

const std::string kPrefix = "vtr";
const std::string kDropTable = "netkit_drop";

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

}  // namespace

RoutedNetns::RoutedNetns() {
    if (!CanUseNamespaces(&error))
        return;
    RemoveStaleNamespaces(kPrefix);
    ok = Build();
}

bool RoutedNetns::Build() {
    const std::string suffix = NamespaceSuffix();
    driverNs = kPrefix + suffix + "d";
    routerNs = kPrefix + suffix + "r";
    nodeNs = kPrefix + suffix + "n";
    // Interface names stay within the kernel's 15 characters.
    driverIf = "rd" + suffix;
    routerDriverIf = "ra" + suffix;
    routerNodeIf = "rb" + suffix;
    nodeIf = "rn" + suffix;

    const std::vector<std::string> steps = {
        "ip netns add " + driverNs,
        "ip netns add " + routerNs,
        "ip netns add " + nodeNs,
        "ip link add " + driverIf + " netns " + driverNs + " type veth peer name " +
            routerDriverIf + " netns " + routerNs,
        "ip link add " + nodeIf + " netns " + nodeNs + " type veth peer name " + routerNodeIf +
            " netns " + routerNs,
        "ip -n " + driverNs + " link set lo up",
        "ip -n " + routerNs + " link set lo up",
        "ip -n " + nodeNs + " link set lo up",
        "ip -n " + driverNs + " addr add " + kDriverAddress + "/24 dev " + driverIf,
        "ip -n " + routerNs + " addr add " + kRouterDriverSide + "/24 dev " + routerDriverIf,
        "ip -n " + routerNs + " addr add " + kRouterNodeSide + "/24 dev " + routerNodeIf,
        "ip -n " + nodeNs + " addr add " + kNodeAddress + "/24 dev " + nodeIf,
        "ip -n " + driverNs + " link set " + driverIf + " up",
        "ip -n " + routerNs + " link set " + routerDriverIf + " up",
        "ip -n " + routerNs + " link set " + routerNodeIf + " up",
        "ip -n " + nodeNs + " link set " + nodeIf + " up",
        // Only the far subnet goes through the router: no default route, so
        // nothing can leave the three namespaces.
        "ip -n " + driverNs + " route add 198.18.2.0/24 via " + kRouterDriverSide,
        "ip -n " + nodeNs + " route add 198.18.1.0/24 via " + kRouterNodeSide,
        "ip netns exec " + routerNs + " sysctl -qw net.ipv4.ip_forward=1",
    };
    return RunSteps(steps, &error);
}

RoutedNetns::~RoutedNetns() {
    // Deleting a namespace destroys the veth ends inside it, and with them
    // the pairs; the router's qdiscs and drop table go with its namespace.
    for (const std::string* ns : {&driverNs, &routerNs, &nodeNs}) {
        if (!ns->empty())
            RunCommand("ip netns del " + *ns);
    }
}

bool RoutedNetns::Shape(const std::string& uploadRate, const std::string& downloadRate,
                        const std::string& queueLatency) {
    for (const auto& [dev, rate] :
         {std::pair{routerNodeIf, uploadRate}, std::pair{routerDriverIf, downloadRate}}) {
        std::string output;
        const std::string command = "tc qdisc replace dev " + dev + " root tbf rate " + rate +
                                    " burst 256kb latency " + queueLatency;
        if (Exec(routerNs, command, &output) != 0) {
            error = command + ": " + output;
            return false;
        }
    }
    return true;
}

bool RoutedNetns::ShapeHost(bool nodeSide, const std::string& rate,
                            const std::string& queueLatency) {
    std::string output;
    const std::string command = "tc qdisc replace dev " + (nodeSide ? nodeIf : driverIf) +
                                " root tbf rate " + rate + " burst 256kb latency " + queueLatency;
    if (Exec(nodeSide ? nodeNs : driverNs, command, &output) != 0) {
        error = command + ": " + output;
        return false;
    }
    return true;
}

bool RoutedNetns::DropEveryThird(uint16_t fromPort, int size, uint32_t prefix, int prefixBytes) {
    return DropEveryThirdSized(fromPort, size, size, prefix, prefixBytes);
}

bool RoutedNetns::DropEveryThirdSized(uint16_t fromPort, int smallest, int largest, uint32_t prefix,
                                      int prefixBytes) {
    if (RunCommand("command -v nft >/dev/null 2>&1") != 0) {
        error = "the nft command (nftables) is missing";
        return false;
    }
    // The counter of `numgen inc` moves only for datagrams that passed the
    // matches before it, so it counts matching datagrams alone.
    const std::string payload = "@th,64," + std::to_string(8 * prefixBytes) + " " + Hex(prefix);
    const std::string lengths =
        smallest == largest ? std::to_string(8 + smallest)
                            : std::to_string(8 + smallest) + "-" + std::to_string(8 + largest);
    const std::string rule = "udp sport " + std::to_string(fromPort) + " udp length " + lengths +
                             " " + payload + " numgen inc mod 3 == 2 counter drop";
    const std::vector<std::string> steps = {
        "nft add table ip " + kDropTable,
        "nft add chain ip " + kDropTable +
            " forward \"{ type filter hook forward priority 0; policy accept; }\"",
        "nft add rule ip " + kDropTable + " forward oifname " + routerDriverIf + " " + rule,
    };
    for (const std::string& step : steps) {
        std::string output;
        if (Exec(routerNs, step, &output) != 0) {
            error = step + ": " + output;
            return false;
        }
    }
    return true;
}

bool RoutedNetns::DropEveryThirdReport(uint16_t nodePort) {
    // The magic's wire bytes, read as one big-endian number as nft reads them.
    const uint32_t wireMagic = __builtin_bswap32(DeliveryReport::kMagic);
    return DropEveryThirdSized(nodePort, DeliveryReport::kMinSize, DeliveryReport::kMaxSize,
                               wireMagic, 4);
}

long RoutedNetns::DroppedByRule() const {
    std::string text;
    if (Exec(routerNs, "nft list chain ip " + kDropTable + " forward", &text) != 0)
        return -1;
    const std::string marker = "counter packets ";
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return -1;
    return std::atol(text.c_str() + at + marker.size());
}

LinkCounters RoutedNetns::Counters(bool nodeSide) const {
    return nodeSide ? InterfaceCounters(nodeNs, nodeIf) : InterfaceCounters(driverNs, driverIf);
}

int RoutedNetns::Exec(const std::string& ns, const std::string& command,
                      std::string* output) const {
    return ExecInNamespace(ns, command, output);
}

}  // namespace testsupport

void RoutedNetnsTest::SetUp() {
    SKIP_UNLESS_ROOT();
    net = std::make_unique<testsupport::RoutedNetns>();
    ASSERT_TRUE(net->Ok()) << net->Error();
}
