// Test hosts with a hop between them: a driver, a router and a node, each in
// a network namespace of its own, joined by two veth pairs. The driver and
// the node reach each other only through the router, which forwards and can
// shape each direction with a token bucket on its egress, as a bottleneck one
// hop away does. Made by the test itself and always removed again, also when
// the test fails; namespaces left by a dead test process are removed when the
// next network is made.
#pragma once

#include <cstdint>
#include <string>

#include "NetnsPair.h"

namespace testsupport {

class RoutedNetns {
  public:
    // driver 198.18.1.2 -- 198.18.1.1 router 198.18.2.1 -- 198.18.2.2 node
    // and beside them, dual-stack, with IPv6 forwarding on the router
    // (duplicate address detection skipped, usable at once):
    // driver 2001:db8:1::2 -- 2001:db8:1::1 router 2001:db8:2::1 -- 2001:db8:2::2 node
    static constexpr const char* kDriverAddress = "198.18.1.2";
    static constexpr const char* kRouterDriverSide = "198.18.1.1";
    static constexpr const char* kRouterNodeSide = "198.18.2.1";
    static constexpr const char* kNodeAddress = "198.18.2.2";
    static constexpr int kLinkHeaderBytes = 14;  // Ethernet on veth
    // A second address of the driver's host, and the router's address on
    // its own link towards the node (see SplitDriverPaths).
    static constexpr const char* kSecondDriverAddress = "198.18.1.3";
    static constexpr const char* kRouterSecondNodeSide = "198.18.2.3";
    static constexpr const char* kDriverAddress6 = "2001:db8:1::2";
    static constexpr const char* kRouterDriverSide6 = "2001:db8:1::1";
    static constexpr const char* kRouterNodeSide6 = "2001:db8:2::1";
    static constexpr const char* kNodeAddress6 = "2001:db8:2::2";

    // The driver's and the node's address of one family.
    static const char* DriverAddress(IpFamily family) {
        return family == IpFamily::V4 ? kDriverAddress : kDriverAddress6;
    }
    static const char* NodeAddress(IpFamily family) {
        return family == IpFamily::V4 ? kNodeAddress : kNodeAddress6;
    }

    RoutedNetns();
    ~RoutedNetns();
    RoutedNetns(const RoutedNetns&) = delete;
    RoutedNetns& operator=(const RoutedNetns&) = delete;

    bool Ok() const { return ok; }
    const std::string& Error() const { return error; }

    const std::string& DriverNs() const { return driverNs; }
    const std::string& RouterNs() const { return routerNs; }
    const std::string& NodeNs() const { return nodeNs; }
    // The driver's and the node's own interfaces.
    const std::string& DriverIf() const { return driverIf; }
    const std::string& NodeIf() const { return nodeIf; }
    // The router's interfaces towards the driver and towards the node.
    const std::string& RouterDriverIf() const { return routerDriverIf; }
    const std::string& RouterNodeIf() const { return routerNodeIf; }
    // The router's link towards the node for the second driver address;
    // empty until SplitDriverPaths.
    const std::string& RouterSecondNodeIf() const { return routerSecondNodeIf; }

    // Two drivers on one host, each with a path of its own past the router:
    // the driver's interface gets kSecondDriverAddress besides its first,
    // and the router a second link towards the node, which carries the
    // datagrams of that address (policy routing by source on the router, a
    // host route on the node) while the first link carries those of the
    // first address. The node's end of each link joins a bridge that holds
    // the node's address, so the node keeps one interface that sees both
    // drivers (NodeIf() is the bridge from then on). Each router-to-node
    // link's kernel counters are then one driver's traffic alone, both
    // ways. All links carry plain segments (no TSO, GSO or GRO), and IPv6
    // is off in the three namespaces, so the counters hold only the two
    // drivers' datagrams and a few ARP frames.
    bool SplitDriverPaths();
    // The same with the second path for the driver's IPv6 address instead:
    // the first link carries the driver's IPv4 datagrams, the second its
    // IPv6 ones (the router's node-side IPv6 address moves to the second
    // link, so the node reaches the driver's IPv6 address only through it).
    // IPv6 stays on: the counters then hold, besides the two drivers'
    // datagrams, a few ARP and neighbour discovery frames and multicast
    // listener reports.
    bool SplitDriverPathsByFamily();
    // The driver address whose datagrams take the second link: after
    // SplitDriverPaths kSecondDriverAddress, after SplitDriverPathsByFamily
    // kDriverAddress6.
    const std::string& SecondPathDriverAddress() const { return secondPathDriverAddress; }
    // Token buckets on the driver's egress, one for kDriverAddress and one
    // for SecondPathDriverAddress() (after either split): each address's
    // datagrams wait in a queue of their own ahead of the driver's capture,
    // and leave at a steady rate that the other address's load does not
    // take from.
    bool ShapeDriverAddresses(const std::string& firstRate, const std::string& secondRate);

    // Token buckets on the router's egress ("100mbit"): upload is what the
    // router forwards to the node, download what it forwards to the driver.
    // `queueLatency` ("50ms") is how long the bucket's queue may hold a
    // packet before it drops: a deep queue is what delays other traffic
    // under load.
    bool Shape(const std::string& uploadRate, const std::string& downloadRate,
               const std::string& queueLatency = "50ms");
    // The same token bucket on the egress of the driver's or the node's own
    // interface: the queue a host's own qdisc keeps, before any capture on
    // that interface sees the packets leave.
    bool ShapeHost(bool nodeSide, const std::string& rate, const std::string& queueLatency);
    // Drops every third UDP datagram (IPv4 or IPv6) that the router
    // forwards from `fromPort` on the node's side to the driver whose
    // payload is `size` bytes long and starts with `prefix` (up to 4 bytes,
    // in wire order). Counting
    // starts at the first matching datagram: the 3rd, 6th, 9th, ... are lost.
    bool DropEveryThird(uint16_t fromPort, int size, uint32_t prefix, int prefixBytes);
    // The same for payloads of `smallest` to `largest` bytes.
    bool DropEveryThirdSized(uint16_t fromPort, int smallest, int largest, uint32_t prefix,
                             int prefixBytes);
    // The same for the node's delivery reports to the driver, sent from the
    // node's port.
    bool DropEveryThirdReport(uint16_t nodePort);
    // How many datagrams the drop rule has dropped so far; -1 when unknown.
    long DroppedByRule() const;

    // Kernel counters of the driver's or the node's interface.
    LinkCounters Counters(bool nodeSide) const;
    // Runs a shell command inside a namespace ("ip netns exec").
    int Exec(const std::string& ns, const std::string& command,
             std::string* output = nullptr) const;

  private:
    bool Build();
    // The two splits: the second link for kSecondDriverAddress (V4) or for
    // the driver's IPv6 datagrams (V6).
    bool Split(IpFamily secondPath);

    bool ok = false;
    std::string error;
    std::string driverNs, routerNs, nodeNs;
    std::string driverIf, routerDriverIf, routerNodeIf, nodeIf;
    std::string routerSecondNodeIf;
    std::string secondPathDriverAddress;
};

}  // namespace testsupport

// A fixture with a fresh routed network for every test.
class RoutedNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    std::unique_ptr<testsupport::RoutedNetns> net;
};
