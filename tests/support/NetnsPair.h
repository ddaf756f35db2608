// Test hosts: two network namespaces joined by a veth pair, made by the test
// itself and always removed again, also when the test fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

bool IsRoot();
// True when this process may make namespaces and capture; otherwise `why`
// says what is missing.
bool CanUseNamespaces(std::string* why);
// Runs a shell command; returns its exit status and, if asked, its stdout.
int RunCommand(const std::string& command, std::string* output = nullptr);

// The address family a path test runs over; the namespace fixtures give
// every host an address of each.
enum class IpFamily { V4, V6 };

inline const char* FamilyName(IpFamily family) {
    return family == IpFamily::V4 ? "IPv4" : "IPv6";
}

struct LinkCounters {
    uint64_t rxBytes = 0;
    uint64_t rxPackets = 0;
    uint64_t txBytes = 0;
    uint64_t txPackets = 0;
};

// What the counters went up by from `before` to `after`.
inline LinkCounters Growth(const LinkCounters& before, const LinkCounters& after) {
    return {after.rxBytes - before.rxBytes, after.rxPackets - before.rxPackets,
            after.txBytes - before.txBytes, after.txPackets - before.txPackets};
}

// "node" namespace holds 198.18.0.1 and 2001:db8::1, "driver" namespace
// 198.18.0.2 and 2001:db8::2, on the two ends of one veth pair that carries
// plain segments (no segmentation or receive offload), both loopbacks up, no
// default route. The IPv6 addresses skip duplicate address detection, so
// they are usable as soon as the pair is made. Names are
// unique per process; pairs left behind by a dead test process are removed
// when the next one is made.
class NetnsPair {
  public:
    static constexpr const char* kNodeAddress = "198.18.0.1";
    static constexpr const char* kDriverAddress = "198.18.0.2";
    static constexpr const char* kNodeAddress6 = "2001:db8::1";
    static constexpr const char* kDriverAddress6 = "2001:db8::2";
    static constexpr int kLinkHeaderBytes = 14;  // Ethernet on veth

    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // The node's and the driver's address of one family.
    static const char* NodeAddress(IpFamily family) {
        return family == IpFamily::V4 ? kNodeAddress : kNodeAddress6;
    }
    static const char* DriverAddress(IpFamily family) {
        return family == IpFamily::V4 ? kDriverAddress : kDriverAddress6;
    }

    bool Ok() const { return ok; }
    const std::string& Error() const { return error; }
    const std::string& NodeNs() const { return nodeNs; }
    const std::string& DriverNs() const { return driverNs; }
    const std::string& NodeIf() const { return nodeIf; }
    const std::string& DriverIf() const { return driverIf; }

    // Rate-limits both directions with a token bucket ("100mbit").
    bool Shape(const std::string& rate);
    // Kernel counters of the veth end in the node's or the driver's namespace.
    LinkCounters Counters(bool nodeSide) const;
    // Runs a shell command inside a namespace ("ip netns exec").
    int Exec(const std::string& ns, const std::string& command,
             std::string* output = nullptr) const;

  private:
    bool ok = false;
    std::string error;
    std::string nodeNs, driverNs, nodeIf, driverIf;
};

// Moves the calling thread into a namespace until destroyed. Sockets, pcap
// handles and threads that the thread creates meanwhile stay in it.
class EnterNamespace {
  public:
    explicit EnterNamespace(const std::string& ns);
    ~EnterNamespace();
    EnterNamespace(const EnterNamespace&) = delete;
    EnterNamespace& operator=(const EnterNamespace&) = delete;
    bool Ok() const { return entered; }

  private:
    int originalFd = -1;
    bool entered = false;
};

}  // namespace testsupport

// Skips the test, with the reason printed, unless it runs as root.
#define SKIP_UNLESS_ROOT()                                \
    do {                                                  \
        std::string skipReason;                           \
        if (!testsupport::CanUseNamespaces(&skipReason))  \
            GTEST_SKIP() << "needs root: " << skipReason; \
    } while (0)

// A fixture with a fresh veth pair for every test.
class NetnsPairTest : public ::testing::Test {
  protected:
    void SetUp() override;
    std::unique_ptr<testsupport::NetnsPair> pair;
};
