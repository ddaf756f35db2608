// The capture's kernel program, run by libpcap's userland interpreter over
// crafted frames: which datagrams are the test's, which are other traffic
// and which way that went, and what the kept length tells the capture.
// Ethernet's direction is kernel-only data (the packet type), so there the
// userland run tells the test's datagrams from the rest and the namespace
// test of CPacket checks the direction; a cooked header carries the packet
// type, so there every verdict runs here.
#include "measure/ScopeFilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <pcap/dlt.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kSnap = 128;
constexpr const char* kLocal = "198.18.0.1";
constexpr const char* kPeer = "198.18.0.2";
constexpr const char* kSecondPeer = "198.18.0.3";
constexpr const char* kOtherHost = "198.18.5.5";
constexpr const char* kOtherOwnAddress = "198.18.0.9";

constexpr uint32_t kSnap6 = 400;
constexpr const char* kLocal6 = "2001:db8::1";
constexpr const char* kPeer6 = "2001:db8::2";
constexpr const char* kSecondPeer6 = "2001:db8::3";
constexpr const char* kOtherHost6 = "2001:db8:5::5";
constexpr const char* kOtherOwnAddress6 = "2001:db8::9";

constexpr uint16_t kIpv4 = 0x0800;
constexpr uint16_t kIpv6 = 0x86DD;
constexpr uint16_t kArp = 0x0806;
// Packet types as a cooked header gives them.
constexpr uint16_t kToUs = 0;
constexpr uint16_t kOutgoing = 4;

struct PcapCloser {
    void operator()(pcap_t* handle) const { pcap_close(handle); }
};

// An IPv4 datagram of `size` bytes; a later fragment when `fragmentOffset`
// is not zero (no transport header then, only the addresses).
Bytes Datagram(const char* source, const char* destination, uint16_t size,
               uint16_t fragmentOffset = 0) {
    Bytes bytes(size, 0xAB);
    bytes[0] = 0x45;
    bytes[2] = static_cast<unsigned char>(size >> 8);
    bytes[3] = static_cast<unsigned char>(size);
    bytes[6] = static_cast<unsigned char>(fragmentOffset >> 8 & 0x1F);
    bytes[7] = static_cast<unsigned char>(fragmentOffset);
    bytes[8] = 64;
    bytes[9] = 17;
    inet_pton(AF_INET, source, bytes.data() + 12);
    inet_pton(AF_INET, destination, bytes.data() + 16);
    return bytes;
}

// An IPv6 datagram of `size` bytes behind `chainBytes` of destination
// options; a later fragment (behind a fragment header) when
// `fragmentOffset` is not zero.
Bytes Datagram6(const char* source, const char* destination, uint16_t size,
                uint16_t fragmentOffset = 0, int chainBytes = 0) {
    Bytes bytes(size, 0xAB);
    bytes[0] = 0x60;
    bytes[4] = static_cast<unsigned char>((size - 40) >> 8);
    bytes[5] = static_cast<unsigned char>(size - 40);
    bytes[7] = 64;
    inet_pton(AF_INET6, source, bytes.data() + 8);
    inet_pton(AF_INET6, destination, bytes.data() + 24);
    size_t at = 40;
    unsigned char* next = &bytes[6];
    if (chainBytes > 0) {
        *next = 60;
        next = &bytes[at];
        bytes[at + 1] = static_cast<unsigned char>(chainBytes / 8 - 1);
        bytes[at + 2] = 1;
        bytes[at + 3] = static_cast<unsigned char>(chainBytes - 4);
        std::fill(bytes.begin() + at + 4, bytes.begin() + at + chainBytes, 0);
        at += chainBytes;
    }
    if (fragmentOffset != 0) {
        *next = 44;
        next = &bytes[at];
        bytes[at + 1] = 0;
        bytes[at + 2] = static_cast<unsigned char>(fragmentOffset >> 5);
        bytes[at + 3] = static_cast<unsigned char>(fragmentOffset << 3);
        at += 8;
    }
    *next = 17;
    return bytes;
}

// An ARP request between the same addresses: no IPv4, though its payload
// names them.
Bytes Arp(const char* sender, const char* target) {
    Bytes bytes(28, 0);
    bytes[1] = 1;
    bytes[2] = 0x08;
    bytes[4] = 6;
    bytes[5] = 4;
    bytes[7] = 1;
    inet_pton(AF_INET, sender, bytes.data() + 14);
    inet_pton(AF_INET, target, bytes.data() + 24);
    return bytes;
}

Bytes Frame(int linkType, uint16_t protocol, uint16_t packetType, const Bytes& payload) {
    Bytes header;
    if (linkType == DLT_EN10MB) {
        header.assign(12, 0x02);
        header.push_back(static_cast<unsigned char>(protocol >> 8));
        header.push_back(static_cast<unsigned char>(protocol));
    } else if (linkType == DLT_LINUX_SLL) {
        header.assign(16, 0);
        header[1] = static_cast<unsigned char>(packetType);
        header[14] = static_cast<unsigned char>(protocol >> 8);
        header[15] = static_cast<unsigned char>(protocol);
    } else {
        header.assign(20, 0);
        header[0] = static_cast<unsigned char>(protocol >> 8);
        header[1] = static_cast<unsigned char>(protocol);
        header[10] = static_cast<unsigned char>(packetType);
    }
    header.insert(header.end(), payload.begin(), payload.end());
    return header;
}

enum class Verdict { Test, Leaving, Arriving, Dropped, NotTest };

struct VerdictRow {
    const char* name;
    uint16_t protocol;
    const char* source;
    const char* destination;
    uint16_t fragmentOffset;
    uint16_t packetType;
    Verdict cooked;    // with the packet type in the frame
    Verdict ethernet;  // direction unknown to a userland run
    // The test is of the other family than the datagram.
    bool crossFamily = false;
    int chainBytes = 0;  // IPv6: destination options ahead of the rest
};

const VerdictRow kVerdictRows[] = {
    {"ToPeer", kIpv4, kLocal, kPeer, 0, kOutgoing, Verdict::Test, Verdict::Test},
    {"FromPeer", kIpv4, kPeer, kLocal, 0, kToUs, Verdict::Test, Verdict::Test},
    {"FromSecondPeer", kIpv4, kSecondPeer, kLocal, 0, kToUs, Verdict::Test, Verdict::Test},
    {"LaterFragmentFromPeer", kIpv4, kPeer, kLocal, 185, kToUs, Verdict::Test, Verdict::Test},
    {"LaterFragmentToPeer", kIpv4, kLocal, kPeer, 370, kOutgoing, Verdict::Test, Verdict::Test},
    {"ToOtherHost", kIpv4, kLocal, kOtherHost, 0, kOutgoing, Verdict::Leaving, Verdict::NotTest},
    {"FromOtherHost", kIpv4, kOtherHost, kLocal, 0, kToUs, Verdict::Arriving, Verdict::NotTest},
    {"OtherOwnAddressToPeer", kIpv4, kOtherOwnAddress, kPeer, 0, kOutgoing, Verdict::Leaving,
     Verdict::NotTest},
    {"PeerToOtherOwnAddress", kIpv4, kPeer, kOtherOwnAddress, 0, kToUs, Verdict::Arriving,
     Verdict::NotTest},
    {"BetweenPeers", kIpv4, kPeer, kSecondPeer, 0, kToUs, Verdict::Arriving, Verdict::NotTest},
    {"BetweenOtherHostsFragment", kIpv4, kOtherHost, kPeer, 185, kToUs, Verdict::Arriving,
     Verdict::NotTest},
    {"ArpToPeer", kArp, kLocal, kPeer, 0, kOutgoing, Verdict::Dropped, Verdict::Dropped},
    {"ArpFromOtherHost", kArp, kOtherHost, kLocal, 0, kToUs, Verdict::Dropped, Verdict::Dropped},
    // IPv6: the addresses at their fixed places, whatever the chain.
    {"Ipv6ToPeer", kIpv6, kLocal6, kPeer6, 0, kOutgoing, Verdict::Test, Verdict::Test},
    {"Ipv6FromPeer", kIpv6, kPeer6, kLocal6, 0, kToUs, Verdict::Test, Verdict::Test},
    {"Ipv6FromSecondPeer", kIpv6, kSecondPeer6, kLocal6, 0, kToUs, Verdict::Test, Verdict::Test},
    {"Ipv6LaterFragmentFromPeer", kIpv6, kPeer6, kLocal6, 1480, kToUs, Verdict::Test,
     Verdict::Test},
    {"Ipv6LongChainToPeer", kIpv6, kLocal6, kPeer6, 1480, kOutgoing, Verdict::Test, Verdict::Test,
     false, 248},
    {"Ipv6ToOtherHost", kIpv6, kLocal6, kOtherHost6, 0, kOutgoing, Verdict::Leaving,
     Verdict::NotTest},
    {"Ipv6FromOtherHost", kIpv6, kOtherHost6, kLocal6, 0, kToUs, Verdict::Arriving,
     Verdict::NotTest},
    {"Ipv6OtherOwnAddressToPeer", kIpv6, kOtherOwnAddress6, kPeer6, 0, kOutgoing, Verdict::Leaving,
     Verdict::NotTest},
    {"Ipv6BetweenPeers", kIpv6, kPeer6, kSecondPeer6, 0, kToUs, Verdict::Arriving,
     Verdict::NotTest},
    {"Ipv6FragmentBetweenOtherHosts", kIpv6, kOtherHost6, kPeer6, 1480, kToUs, Verdict::Arriving,
     Verdict::NotTest},
    // A test of one family leaves the other's datagrams to other traffic.
    {"Ipv4WhileTheTestIsIpv6", kIpv4, kPeer, kLocal, 0, kToUs, Verdict::Arriving, Verdict::NotTest,
     true},
    {"Ipv6WhileTheTestIsIpv4", kIpv6, kLocal6, kPeer6, 0, kOutgoing, Verdict::Leaving,
     Verdict::NotTest, true},
};

bool TestIsIpv6(const VerdictRow& row) {
    return (row.protocol == kIpv6) != row.crossFamily;
}

Bytes PayloadOf(const VerdictRow& row) {
    if (row.protocol == kArp)
        return Arp(row.source, row.destination);
    if (row.protocol == kIpv6)
        return Datagram6(row.source, row.destination, 700, row.fragmentOffset, row.chainBytes);
    return Datagram(row.source, row.destination, 300, row.fragmentOffset);
}

struct LinkCase {
    const char* name;
    int linkType;
    uint32_t markBase;  // link bytes the kernel's program counts in its cut
};

const LinkCase kLinks[] = {
    {"Ethernet", DLT_EN10MB, 14},
    {"Cooked", DLT_LINUX_SLL, 0},
    {"CookedV2", DLT_LINUX_SLL2, 0},
};

class ScopeVerdicts : public ::testing::TestWithParam<std::tuple<LinkCase, VerdictRow>> {
  protected:
    // The row's test: of its family, with its two peers (or none).
    uint32_t Run(const LinkCase& link, const VerdictRow& row, bool withPeers, const Bytes& frame) {
        const bool ipv6 = TestIsIpv6(row);
        std::vector<std::string> peers;
        if (withPeers)
            peers = ipv6 ? std::vector<std::string>{kPeer6, kSecondPeer6}
                         : std::vector<std::string>{kPeer, kSecondPeer};
        std::unique_ptr<pcap_t, PcapCloser> compiler(pcap_open_dead(link.linkType, kSnap6));
        EXPECT_TRUE(filter.Build(compiler.get(), ipv6 ? kLocal6 : kLocal, peers, kSnap, kSnap6))
            << filter.Error();
        const bpf_program program = filter.Program();
        return bpf_filter(program.bf_insns, frame.data(), static_cast<u_int>(frame.size()),
                          static_cast<u_int>(frame.size()));
    }

    ScopeFilter filter;
};

// The cut for a datagram of the row's family.
uint32_t Expected(Verdict verdict, const LinkCase& link, const VerdictRow& row) {
    const bool ipv6 = row.protocol == kIpv6;
    switch (verdict) {
        case Verdict::Test:
            return ipv6 ? kSnap6 : kSnap;
        case Verdict::Leaving:
            return link.markBase +
                   (ipv6 ? ScopeFilter::kIpv6LeavingBytes : ScopeFilter::kLeavingBytes);
        case Verdict::Arriving:
            return link.markBase +
                   (ipv6 ? ScopeFilter::kIpv6ArrivingBytes : ScopeFilter::kArrivingBytes);
        case Verdict::Dropped:
        case Verdict::NotTest:
            return 0;
    }
    return 0;
}

// Each frame's kept length is the class the capture reads back: the full
// snapshot for the test's own, a short mark by direction for the rest.
TEST_P(ScopeVerdicts, KeptLengthTellsTheClass) {
    const auto& [link, row] = GetParam();
    const Bytes frame = Frame(link.linkType, row.protocol, row.packetType, PayloadOf(row));
    const Verdict verdict = link.linkType == DLT_EN10MB ? row.ethernet : row.cooked;
    EXPECT_EQ(Run(link, row, true, frame), Expected(verdict, link, row));
}

// Without peers nothing is the test's: the datagrams of a peer fall to
// other traffic.
TEST_P(ScopeVerdicts, WithoutPeersNothingIsTheTests) {
    const auto& [link, row] = GetParam();
    const Bytes frame = Frame(link.linkType, row.protocol, row.packetType, PayloadOf(row));
    Verdict verdict = link.linkType == DLT_EN10MB ? row.ethernet : row.cooked;
    if (verdict == Verdict::Test && link.linkType == DLT_EN10MB)
        verdict = Verdict::NotTest;
    else if (verdict == Verdict::Test)
        verdict = row.packetType == kOutgoing ? Verdict::Leaving : Verdict::Arriving;
    EXPECT_EQ(Run(link, row, false, frame), Expected(verdict, link, row));
}

INSTANTIATE_TEST_SUITE_P(Frames, ScopeVerdicts,
                         ::testing::Combine(::testing::ValuesIn(kLinks),
                                            ::testing::ValuesIn(kVerdictRows)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A node that hosts on every address: its interface's addresses of both
// families are local, its drivers of both families the peers, and each
// family's datagrams are the test's only between its own locals and peers.
constexpr const char* kDualLocals[] = {kLocal, kLocal6, kOtherOwnAddress6};

struct DualRow {
    const char* name;
    uint16_t protocol;
    const char* source;
    const char* destination;
    uint16_t packetType;
    Verdict cooked;
};

const DualRow kDualRows[] = {
    {"Ipv4ToPeer", kIpv4, kLocal, kPeer, kOutgoing, Verdict::Test},
    {"Ipv4FromPeer", kIpv4, kPeer, kLocal, kToUs, Verdict::Test},
    {"Ipv6FromPeer", kIpv6, kPeer6, kLocal6, kToUs, Verdict::Test},
    {"Ipv6ToPeer", kIpv6, kLocal6, kPeer6, kOutgoing, Verdict::Test},
    {"Ipv6PeerToSecondLocal", kIpv6, kPeer6, kOtherOwnAddress6, kToUs, Verdict::Test},
    {"Ipv4OtherOwnAddressToPeer", kIpv4, kOtherOwnAddress, kPeer, kOutgoing, Verdict::Leaving},
    {"Ipv4FromOtherHost", kIpv4, kOtherHost, kLocal, kToUs, Verdict::Arriving},
    {"Ipv6FromNoPeer", kIpv6, kSecondPeer6, kLocal6, kToUs, Verdict::Arriving},
    {"Ipv6ToOtherHost", kIpv6, kLocal6, kOtherHost6, kOutgoing, Verdict::Leaving},
};

class DualScopeVerdicts : public ::testing::TestWithParam<DualRow> {};

TEST_P(DualScopeVerdicts, EachFamilyBetweenItsOwnLocalsAndPeers) {
    const DualRow& row = GetParam();
    const std::vector<std::string> locals(std::begin(kDualLocals), std::end(kDualLocals));
    std::unique_ptr<pcap_t, PcapCloser> compiler(pcap_open_dead(DLT_LINUX_SLL, kSnap6));
    ScopeFilter filter;
    ASSERT_TRUE(filter.Build(compiler.get(), locals, {kPeer, kPeer6}, kSnap, kSnap6))
        << filter.Error();
    const VerdictRow asRow{row.name, row.protocol,   row.source, row.destination,
                           0,        row.packetType, row.cooked, row.cooked};
    const Bytes frame = Frame(DLT_LINUX_SLL, row.protocol, row.packetType, PayloadOf(asRow));
    const bpf_program program = filter.Program();
    EXPECT_EQ(bpf_filter(program.bf_insns, frame.data(), static_cast<u_int>(frame.size()),
                         static_cast<u_int>(frame.size())),
              Expected(row.cooked, kLinks[1], asRow));
}

INSTANTIATE_TEST_SUITE_P(Frames, DualScopeVerdicts, ::testing::ValuesIn(kDualRows),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<bpf_insn> InstructionsOf(ScopeFilter& filter) {
    const bpf_program program = filter.Program();
    return std::vector<bpf_insn>(program.bf_insns, program.bf_insns + program.bf_len);
}

bool SameProgram(const std::vector<bpf_insn>& a, const std::vector<bpf_insn>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
               return x.code == y.code && x.jt == y.jt && x.jf == y.jf && x.k == y.k;
           });
}

// Without an IPv6 peer the IPv6 locals take no part: an IPv4 test's program
// is the one of its single local address, instruction for instruction.
TEST(ScopeFilterBuild, OtherFamilysLocalsWithoutPeersLeaveTheProgramAsItWas) {
    std::unique_ptr<pcap_t, PcapCloser> compiler(pcap_open_dead(DLT_EN10MB, kSnap6));
    ScopeFilter single, dual;
    ASSERT_TRUE(single.Build(compiler.get(), kLocal, {kPeer, kSecondPeer}, kSnap, kSnap6));
    ASSERT_TRUE(dual.Build(compiler.get(),
                           std::vector<std::string>{kLocal, kLocal6, kOtherOwnAddress6},
                           {kPeer, kSecondPeer}, kSnap, kSnap6));
    EXPECT_TRUE(SameProgram(InstructionsOf(single), InstructionsOf(dual)));
    // With one, the program grows by the IPv6 part alone.
    ASSERT_TRUE(dual.Build(compiler.get(), std::vector<std::string>{kLocal, kLocal6},
                           {kPeer, kSecondPeer, kPeer6}, kSnap, kSnap6));
    EXPECT_GT(InstructionsOf(dual).size(), InstructionsOf(single).size());
    EXPECT_FALSE(dual.Build(compiler.get(), std::vector<std::string>{}, {kPeer}, kSnap));
}

// Reading the class back from what the capture kept of the datagram.
struct ScopeOfRow {
    const char* name;
    uint32_t captured;
    uint32_t length;
    bool counted;
    CaptureScope scope;
};

const ScopeOfRow kScopeOfRows[] = {
    {"FullSnapshot", 108, 1500, true, CaptureScope::Test},
    {"WholeSmallDatagram", 28, 28, true, CaptureScope::Test},
    {"BareHeader", 20, 20, true, CaptureScope::Test},
    {"LeavingMark", ScopeFilter::kLeavingBytes, 1500, true, CaptureScope::OtherLeaving},
    {"ArrivingMark", ScopeFilter::kArrivingBytes, 20, true, CaptureScope::OtherArriving},
    // A cut that is no mark: not kept by the program.
    {"CutBetweenMarksAndHeader", 12, 1500, false, CaptureScope::Test},
    // Frames too short to hold an IPv4 header are no datagrams, whatever
    // their cut says.
    {"MarkOfTooShortDatagram", ScopeFilter::kLeavingBytes, 4, false, CaptureScope::Test},
    {"ShortWholeFrame", 5, 5, false, CaptureScope::Test},
    {"HeaderOfShortLength", 19, 19, false, CaptureScope::Test},
};

class ScopeOfCut : public ::testing::TestWithParam<ScopeOfRow> {};

TEST_P(ScopeOfCut, ReadsTheMark) {
    const ScopeOfRow& row = GetParam();
    CaptureScope scope = CaptureScope::Test;
    ASSERT_EQ(ScopeFilter::ScopeOf(row.captured, row.length, &scope), row.counted);
    if (row.counted) {
        EXPECT_EQ(scope, row.scope);
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, ScopeOfCut, ::testing::ValuesIn(kScopeOfRows),
                         [](const auto& info) { return info.param.name; });

const ScopeOfRow kIpv6ScopeOfRows[] = {
    {"FullSnapshot", 336, 1500, true, CaptureScope::Test},
    {"BareHeader", 40, 40, true, CaptureScope::Test},
    {"LeavingMark", ScopeFilter::kIpv6LeavingBytes, 1500, true, CaptureScope::OtherLeaving},
    {"ArrivingMark", ScopeFilter::kIpv6ArrivingBytes, 40, true, CaptureScope::OtherArriving},
    // IPv4's marks are no IPv6 marks.
    {"Ipv4LeavingMarkIsNone", ScopeFilter::kLeavingBytes, 1500, false, CaptureScope::Test},
    {"Ipv4ArrivingMarkIsNone", ScopeFilter::kArrivingBytes, 1500, false, CaptureScope::Test},
    {"CutBetweenMarksAndHeader", 20, 1500, false, CaptureScope::Test},
    {"HeaderOfShortLength", 39, 39, false, CaptureScope::Test},
};

class Ipv6ScopeOfCut : public ::testing::TestWithParam<ScopeOfRow> {};

TEST_P(Ipv6ScopeOfCut, ReadsTheMark) {
    const ScopeOfRow& row = GetParam();
    CaptureScope scope = CaptureScope::Test;
    ASSERT_EQ(ScopeFilter::ScopeOfIpv6(row.captured, row.length, &scope), row.counted);
    if (row.counted) {
        EXPECT_EQ(scope, row.scope);
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, Ipv6ScopeOfCut, ::testing::ValuesIn(kIpv6ScopeOfRows),
                         [](const auto& info) { return info.param.name; });

TEST(ScopeFilterBuild, RefusesWhatIsNoAddress) {
    std::unique_ptr<pcap_t, PcapCloser> compiler(pcap_open_dead(DLT_EN10MB, kSnap));
    ScopeFilter filter;
    EXPECT_FALSE(filter.Build(compiler.get(), kLocal, {kPeer, "host or 1"}, kSnap));
    EXPECT_FALSE(filter.Build(compiler.get(), "", {kPeer}, kSnap));
    EXPECT_FALSE(filter.Build(compiler.get(), kLocal6, {"2001:db8::zz"}, kSnap, kSnap6));
    EXPECT_TRUE(filter.Build(compiler.get(), kLocal6, {kPeer6, kPeer}, kSnap, kSnap6))
        << filter.Error();
    EXPECT_TRUE(filter.Build(compiler.get(), kLocal, {kPeer}, kSnap)) << filter.Error();
}

// The kernel's program of a cooked capture sees the network header at
// offset 0 and the cooked fields as ancillary loads: no load may stay
// pointed into a header that is not there.
TEST(ScopeFilterBuild, CookedProgramMovesEveryLoadForTheKernel) {
    for (int linkType : {DLT_LINUX_SLL, DLT_LINUX_SLL2}) {
        std::unique_ptr<pcap_t, PcapCloser> compiler(pcap_open_dead(linkType, kSnap));
        ScopeFilter filter;
        ASSERT_TRUE(filter.Build(compiler.get(), kLocal, {kPeer}, kSnap)) << filter.Error();
        bpf_program before = filter.Program();
        std::vector<bpf_insn> original(before.bf_insns, before.bf_insns + before.bf_len);
        ASSERT_TRUE(filter.AdaptToKernel(linkType)) << filter.Error();
        const bpf_program after = filter.Program();
        const uint32_t header = linkType == DLT_LINUX_SLL ? 16 : 20;
        int addressLoads = 0;
        for (u_int index = 0; index < after.bf_len; ++index) {
            const bpf_insn& was = original[index];
            const bpf_insn& now = after.bf_insns[index];
            if (BPF_CLASS(was.code) != BPF_LD || BPF_MODE(was.code) != BPF_ABS) {
                continue;
            }
            if (was.k >= header) {
                EXPECT_EQ(now.k, was.k - header);
                addressLoads += now.k == 12 || now.k == 16;
            } else {
                EXPECT_GE(now.k, static_cast<uint32_t>(SKF_AD_OFF));
            }
        }
        EXPECT_GT(addressLoads, 0);
    }
}

}  // namespace
