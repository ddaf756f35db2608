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
        AddNamespaceStep(driverNs),
        AddNamespaceStep(routerNs),
        AddNamespaceStep(nodeNs),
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
        "ip -n " + driverNs + " addr add " + kDriverAddress6 + "/64 dev " + driverIf + " nodad",
        "ip -n " + routerNs + " addr add " + kRouterDriverSide6 + "/64 dev " + routerDriverIf +
            " nodad",
        "ip -n " + routerNs + " addr add " + kRouterNodeSide6 + "/64 dev " + routerNodeIf +
            " nodad",
        "ip -n " + nodeNs + " addr add " + kNodeAddress6 + "/64 dev " + nodeIf + " nodad",
        "ip -n " + driverNs + " link set " + driverIf + " up",
        "ip -n " + routerNs + " link set " + routerDriverIf + " up",
        "ip -n " + routerNs + " link set " + routerNodeIf + " up",
        "ip -n " + nodeNs + " link set " + nodeIf + " up",
        // Only the far subnet goes through the router: no default route, so
        // nothing can leave the three namespaces.
        "ip -n " + driverNs + " route add 198.18.2.0/24 via " + kRouterDriverSide,
        "ip -n " + nodeNs + " route add 198.18.1.0/24 via " + kRouterNodeSide,
        "ip -n " + driverNs + " -6 route add 2001:db8:2::/64 via " + kRouterDriverSide6,
        "ip -n " + nodeNs + " -6 route add 2001:db8:1::/64 via " + kRouterNodeSide6,
        "ip netns exec " + routerNs + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + routerNs + " sysctl -qw net.ipv6.conf.all.forwarding=1",
    };
    return RunSteps(steps, &error) && WaitUntilLinksUp({{driverNs, driverIf},
                                                        {routerNs, routerDriverIf},
                                                        {routerNs, routerNodeIf},
                                                        {nodeNs, nodeIf}},
                                                       &error);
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
        "nft add table inet " + kDropTable,
        "nft add chain inet " + kDropTable +
            " forward \"{ type filter hook forward priority 0; policy accept; }\"",
        "nft add rule inet " + kDropTable + " forward oifname " + routerDriverIf + " " + rule,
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
    if (Exec(routerNs, "nft list chain inet " + kDropTable + " forward", &text) != 0)
        return -1;
    const std::string marker = "counter packets ";
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return -1;
    return std::atol(text.c_str() + at + marker.size());
}

bool RoutedNetns::SplitDriverPaths() {
    return Split(IpFamily::V4);
}

bool RoutedNetns::SplitDriverPathsByFamily() {
    return Split(IpFamily::V6);
}

bool RoutedNetns::Split(IpFamily secondPath) {
    const bool byFamily = secondPath == IpFamily::V6;
    const std::string suffix = driverIf.substr(2);
    routerSecondNodeIf = "rc" + suffix;
    const std::string nodeSecondIf = "rm" + suffix;
    const std::string bridge = "rg" + suffix;
    const std::string nodePort = nodeIf;
    const std::string node = std::string(kNodeAddress) + "/24";
    const std::string node6 = std::string(kNodeAddress6) + "/64";
    const std::string routerSide6 = std::string(kRouterNodeSide6) + "/64";
    const std::string noIpv6 =
        " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";
    // The router answers ARP for each of its addresses on that address's
    // own link only, and asks on a link with that link's address: both
    // links end on the node's bridge, and the node must learn each router
    // address with the hardware address of its own link. Neighbour
    // discovery does so of itself.
    const std::string routerNeighbours =
        " sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2";
    // The node's datagrams to the second address arrive on the second link,
    // whose source the router's main table routes over the first: no
    // reverse path check, whatever the host's default for new namespaces.
    const std::string noReversePathCheck =
        " sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; "
        "do echo 0 > $f; done'";
    std::vector<std::string> steps;
    if (byFamily) {
        secondPathDriverAddress = kDriverAddress6;
    } else {
        secondPathDriverAddress = kSecondDriverAddress;
        steps = {
            "ip netns exec " + driverNs + noIpv6,
            "ip netns exec " + routerNs + noIpv6,
            "ip netns exec " + nodeNs + noIpv6,
            "ip -n " + driverNs + " addr add " + kSecondDriverAddress + "/24 dev " + driverIf,
        };
    }
    for (const std::string& step : {
             "ip link add " + routerSecondNodeIf + " netns " + routerNs + " type veth peer name " +
                 nodeSecondIf + " netns " + nodeNs,
             "ip -n " + nodeNs + " link add " + bridge + " type bridge",
             "ip -n " + nodeNs + " addr del " + node + " dev " + nodePort,
         })
        steps.push_back(step);
    if (byFamily)
        steps.push_back("ip -n " + nodeNs + " addr del " + node6 + " dev " + nodePort);
    for (const std::string& step : {
             "ip -n " + nodeNs + " link set " + nodePort + " master " + bridge,
             "ip -n " + nodeNs + " link set " + nodeSecondIf + " master " + bridge,
             "ip -n " + nodeNs + " addr add " + node + " dev " + bridge,
         })
        steps.push_back(step);
    if (byFamily) {
        steps.push_back("ip -n " + nodeNs + " addr add " + node6 + " dev " + bridge + " nodad");
        steps.push_back("ip -n " + routerNs + " addr del " + routerSide6 + " dev " + routerNodeIf);
        steps.push_back("ip -n " + routerNs + " addr add " + routerSide6 + " dev " +
                        routerSecondNodeIf + " nodad");
    } else {
        steps.push_back("ip -n " + routerNs + " addr add " + kRouterSecondNodeSide + "/32 dev " +
                        routerSecondNodeIf);
    }
    for (const std::string& step : {
             "ip -n " + routerNs + " link set " + routerSecondNodeIf + " up",
             "ip -n " + nodeNs + " link set " + nodeSecondIf + " up",
             "ip -n " + nodeNs + " link set " + bridge + " up",
             "ip netns exec " + routerNs + routerNeighbours,
             "ip netns exec " + routerNs + noReversePathCheck,
             "ip -n " + nodeNs + " route replace 198.18.1.0/24 via " + kRouterNodeSide,
         })
        steps.push_back(step);
    if (byFamily) {
        steps.push_back("ip -n " + nodeNs + " -6 route replace 2001:db8:1::/64 via " +
                        kRouterNodeSide6);
    } else {
        for (const std::string& step : {
                 "ip -n " + routerNs + " rule add from " + kSecondDriverAddress + " lookup 3",
                 "ip -n " + routerNs + " route add " + kNodeAddress + " dev " + routerSecondNodeIf +
                     " src " + kRouterSecondNodeSide + " table 3",
                 "ip -n " + nodeNs + " route add " + kSecondDriverAddress + " via " +
                     kRouterSecondNodeSide,
             })
            steps.push_back(step);
    }
    // The counters are held against figures that count wire segments.
    for (const auto& [ns, dev] :
         {std::pair{driverNs, driverIf}, std::pair{routerNs, routerDriverIf},
          std::pair{routerNs, routerNodeIf}, std::pair{routerNs, routerSecondNodeIf},
          std::pair{nodeNs, nodePort}, std::pair{nodeNs, nodeSecondIf},
          std::pair{nodeNs, bridge}}) {
        steps.push_back("ip netns exec " + ns + " ethtool -K " + dev + " tso off gso off gro off");
    }
    if (!RunSteps(steps, &error) ||
        !WaitUntilLinksUp(
            {{routerNs, routerSecondNodeIf}, {nodeNs, nodeSecondIf}, {nodeNs, bridge}}, &error))
        return false;
    nodeIf = bridge;
    return true;
}

bool RoutedNetns::ShapeDriverAddresses(const std::string& firstRate,
                                       const std::string& secondRate) {
    // Datagrams of neither address (ARP, neighbour discovery) pass unshaped.
    std::vector<std::string> steps = {"tc qdisc replace dev " + driverIf + " root handle 1: htb"};
    int classId = 1;
    for (const auto& [address, rate] : {std::pair{std::string(kDriverAddress), firstRate},
                                        std::pair{secondPathDriverAddress, secondRate}}) {
        const std::string flow = "1:" + std::to_string(classId++);
        const bool v6 = address.find(':') != std::string::npos;
        steps.push_back("tc class add dev " + driverIf + " parent 1: classid " + flow +
                        " htb rate " + rate + " ceil " + rate + " quantum 1514");
        steps.push_back("tc filter add dev " + driverIf + " parent 1: protocol " +
                        (v6 ? "ipv6 u32 match ip6 src " + address + "/128"
                            : "ip u32 match ip src " + address + "/32") +
                        " flowid " + flow);
    }
    for (const std::string& step : steps) {
        std::string output;
        if (Exec(driverNs, step, &output) != 0) {
            error = step + ": " + output;
            return false;
        }
    }
    return true;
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
