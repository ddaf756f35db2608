#include "Ipv6Link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

namespace measuretest {

using namespace std::chrono_literals;

namespace {

std::string MacOf(const testsupport::NetnsPair& pair, const std::string& ns,
                  const std::string& dev) {
    std::string mac;
    pair.Exec(ns, "cat /sys/class/net/" + dev + "/address", &mac);
    return mac.substr(0, mac.find('\n'));
}

}  // namespace

void AddIpv6Addresses(const testsupport::NetnsPair& pair) {
    for (const auto& [ns, dev, address] :
         {std::tuple{pair.NodeNs(), pair.NodeIf(), kIpv6Node},
          std::tuple{pair.DriverNs(), pair.DriverIf(), kIpv6Driver}}) {
        ASSERT_EQ(
            pair.Exec(ns, "sysctl -qw net.ipv6.conf." + dev +
                              ".router_solicitations=0 net.ipv6.conf." + dev + ".accept_ra=0"),
            0);
        ASSERT_EQ(pair.Exec(ns, "ip -6 addr replace " + std::string(address) + "/64 dev " + dev +
                                    " nodad"),
                  0);
    }
}

void PinNeighbours(const testsupport::NetnsPair& pair, const std::vector<std::string>& nodeSide,
                   const std::vector<std::string>& driverSide) {
    const std::string nodeMac = MacOf(pair, pair.NodeNs(), pair.NodeIf());
    const std::string driverMac = MacOf(pair, pair.DriverNs(), pair.DriverIf());
    for (const std::string& address : nodeSide)
        ASSERT_EQ(pair.Exec(pair.DriverNs(), "ip neigh replace " + address + " lladdr " + nodeMac +
                                                 " dev " + pair.DriverIf() + " nud permanent"),
                  0);
    for (const std::string& address : driverSide)
        ASSERT_EQ(pair.Exec(pair.NodeNs(), "ip neigh replace " + address + " lladdr " + driverMac +
                                               " dev " + pair.NodeIf() + " nud permanent"),
                  0);
}

void WaitForQuietLink(const testsupport::NetnsPair& pair) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    testsupport::LinkCounters last = pair.Counters(false);
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < 2500ms) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the link never went quiet";
        std::this_thread::sleep_for(100ms);
        const testsupport::LinkCounters now = pair.Counters(false);
        if (now.rxPackets != last.rxPackets || now.txPackets != last.txPackets)
            quietSince = std::chrono::steady_clock::now();
        last = now;
    }
}

}  // namespace measuretest
