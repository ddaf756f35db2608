// Morquin without a window, run as its own process in the node's test
// namespace with no display, served by plain TCP peers from the driver's
// namespace; and the systemd unit that starts it at boot.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../protocol/TestPeers.h"
#include "ChildProcess.h"
#include "NetnsPair.h"
#include "NodeNamespaceTest.h"
#include "PausedReader.h"
#include "protocol/TestProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ChildEnvironment;
using testsupport::ChildProcess;
using testsupport::NetnsPair;

constexpr int kLineTimeoutMs = 5000;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/morquin-test-XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~TempDir() {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path; }

  private:
    std::filesystem::path path;
};

// Where the node's standard output goes.
enum class Output {
    Read,    // to the test, line by line
    Closed,  // through `head -n 1`, which closes the pipe after the first line
    Paused,  // into a full pipe that nobody reads until the test says
};

class NodeHeadlessTest : public NodeNamespaceTest {
  protected:
    void SetUp() override {
        NodeNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        node.reset();
        NodeNamespaceTest::TearDown();
    }

    // The node with an environment that holds neither DISPLAY nor
    // QT_QPA_PLATFORM. Through head, the shell around both ignores the stop
    // signals sent to the group (the node sets its own handlers) and exits
    // with the node's status.
    void StartNode(Output output = Output::Read, const std::vector<std::string>& moreArguments = {},
                   const std::vector<std::string>& moreEnvironment = {}) {
        std::vector<std::string> argv{MORQUIN_PROGRAM, "--host", NetnsPair::kNodeAddress, "--port",
                                      std::to_string(port)};
        argv.insert(argv.end(), moreArguments.begin(), moreArguments.end());
        if (output == Output::Paused) {
            paused = std::make_unique<testsupport::PausedReader>();
            ASSERT_TRUE(paused->Ok());
            argv = paused->Wrap(argv);
        }
        if (output == Output::Closed)
            argv.insert(
                argv.begin(),
                {"bash", "-c",
                 "trap '' HUP INT TERM; \"$@\" | head -n 1; exit \"${PIPESTATUS[0]}\"", "bash"});
        std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
        node = std::make_unique<ChildProcess>(argv, ChildEnvironment::Whole(environment));
        ASSERT_TRUE(node->Started());
    }
    void ExpectStartLine() {
        const std::string expected = std::string("hosting on ") + NetnsPair::kNodeAddress +
                                     " port " + std::to_string(port) + ", capturing on " +
                                     pair->NodeIf();
        const auto line = node->WaitForLineWith("hosting on", kLineTimeoutMs);
        ASSERT_TRUE(line) << node->AllOutput();
        EXPECT_EQ(*line, expected);
    }
    std::unique_ptr<peers::TcpConnection> ConnectPeer(
        const std::string& from = NetnsPair::kDriverAddress) {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        auto peer = std::make_unique<peers::TcpConnection>();
        if (!inDriver.Ok() || !peer->Connect(NetnsPair::kNodeAddress, port, from))
            return nullptr;
        return peer;
    }
    // The length and a UDP download test, echoed. The node reads each
    // receive as one message and drops two that a busy machine let arrive
    // as one block; it then acted on neither, so both go again.
    static bool StartUdpDownload(peers::TcpConnection& peer) {
        const auto length = MakeLengthMessage(30);
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!peer.Send(Bytes(length.begin(), length.end())))
                return false;
            usleep(100 * 1000);  // a block of its own
            Bytes echo;
            if (!peer.Send({UdpDownload}))
                return false;
            if (peer.Receive(echo, 10000, 1) == 1)
                return echo == Bytes{UdpDownload};
        }
        return false;
    }
    std::string PeerLine(const char* what, int slot) {
        return std::string("driver ") + NetnsPair::kDriverAddress + " " + what + " (slot " +
               std::to_string(slot) + ")";
    }
    // The next per-second line that counts `drivers` connected drivers.
    bool CountLine(int drivers) {
        const std::string start = "drivers " + std::to_string(drivers) + ", download ";
        return node
            ->WaitForLine(
                [&](const std::string& line) {
                    return line.rfind(start, 0) == 0 &&
                           line.find(" KB/s, upload ") != std::string::npos && line.size() > 5 &&
                           line.compare(line.size() - 5, 5, " KB/s") == 0;
                },
                kLineTimeoutMs)
            .has_value();
    }

    std::unique_ptr<testsupport::PausedReader> paused;
    std::unique_ptr<ChildProcess> node;
};

TEST_F(NodeHeadlessTest, StartsWithoutADisplayAndReportsEverySecond) {
    StartNode();
    ExpectStartLine();
    EXPECT_TRUE(CountLine(0)) << node->AllOutput();
    EXPECT_TRUE(CountLine(0)) << node->AllOutput();
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(kLineTimeoutMs), 0) << node->AllOutput();
    EXPECT_EQ(node->Stderr(), "");
}

TEST_F(NodeHeadlessTest, PeersConnectingAndLeavingShowInTheLines) {
    StartNode();
    ExpectStartLine();
    std::unique_ptr<peers::TcpConnection> first = ConnectPeer();
    ASSERT_TRUE(first);
    EXPECT_TRUE(node->WaitForLineWith(PeerLine("connected", 0), kLineTimeoutMs))
        << node->AllOutput();
    std::unique_ptr<peers::TcpConnection> second = ConnectPeer();
    ASSERT_TRUE(second);
    EXPECT_TRUE(node->WaitForLineWith(PeerLine("connected", 1), kLineTimeoutMs))
        << node->AllOutput();
    EXPECT_TRUE(CountLine(2)) << node->AllOutput();

    first.reset();
    EXPECT_TRUE(node->WaitForLineWith(PeerLine("left", 0), kLineTimeoutMs)) << node->AllOutput();
    EXPECT_TRUE(CountLine(1)) << node->AllOutput();
    second.reset();
    EXPECT_TRUE(node->WaitForLineWith(PeerLine("left", 1), kLineTimeoutMs)) << node->AllOutput();
    EXPECT_TRUE(CountLine(0)) << node->AllOutput();

    node->Signal(SIGINT);
    EXPECT_EQ(node->Wait(kLineTimeoutMs), 0) << node->AllOutput();
}

// The node's figures are its drivers' traffic; what another address of a
// driver's host sends it at the same time is other traffic, in the column
// at the end of each line. Checked against what each sender sent.
TEST_F(NodeHeadlessTest, OtherTrafficApartInItsColumn) {
    constexpr const char* kOtherAddress = "198.18.0.12";
    constexpr int kDatagramBytes = 1000;  // IPv4 bytes each
    constexpr int kDriverDatagrams = 2000, kOtherDatagrams = 3000;
    ASSERT_EQ(pair->Exec(pair->DriverNs(), std::string("ip addr add ") + kOtherAddress +
                                               "/24 dev " + pair->DriverIf()),
              0);
    // A receiver, so that no port-unreachable answers add traffic.
    const uint16_t sinkPort = peers::FreePort(NetnsPair::kNodeAddress);
    peers::Fd sink(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in sinkAddress = peers::MakeAddress(NetnsPair::kNodeAddress, sinkPort);
    ASSERT_EQ(bind(sink.Get(), reinterpret_cast<const sockaddr*>(&sinkAddress), sizeof sinkAddress),
              0);
    StartNode();
    ExpectStartLine();
    std::unique_ptr<peers::TcpConnection> driver = ConnectPeer();
    ASSERT_TRUE(driver);
    ASSERT_TRUE(node->WaitForLineWith(PeerLine("connected", 0), kLineTimeoutMs))
        << node->AllOutput();
    ASSERT_TRUE(CountLine(1)) << node->AllOutput();
    const size_t linesBefore = node->OutLines().size();

    std::vector<peers::Fd> senders;
    {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        for (const char* from : {NetnsPair::kDriverAddress, kOtherAddress}) {
            senders.emplace_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in bound = peers::MakeAddress(from, 0);
            ASSERT_EQ(
                bind(senders.back().Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound),
                0);
        }
    }
    const std::vector<char> payload(kDatagramBytes - 28, 'x');
    for (int round = 0; round < kOtherDatagrams; ++round) {
        for (size_t which = 0; which < senders.size(); ++which) {
            if (which == 0 && round >= kDriverDatagrams)
                continue;
            ASSERT_EQ(sendto(senders[which].Get(), payload.data(), payload.size(), 0,
                             reinterpret_cast<const sockaddr*>(&sinkAddress), sizeof sinkAddress),
                      static_cast<ssize_t>(payload.size()));
        }
        if (round % 10 == 9)
            usleep(3000);
    }
    // The periods that held the sending have all been reported.
    usleep(2500 * 1000);

    const std::regex period(
        "drivers 1, download ([0-9]+) KB/s, upload ([0-9]+) KB/s, other traffic ([0-9]+) down "
        "([0-9]+) up KB/s");
    int64_t download = 0, otherDown = 0, otherUp = 0;
    int periods = 0;
    const std::vector<std::string> lines = node->OutLines();
    for (size_t index = linesBefore; index < lines.size(); ++index) {
        std::smatch figures;
        if (!std::regex_match(lines[index], figures, period))
            continue;
        download += std::stoll(figures[1]);
        otherDown += std::stoll(figures[3]);
        otherUp += std::stoll(figures[4]);
        ++periods;
    }
    // Whole KB per period: each line may read up to 1 KB short.
    const auto expectNear = [periods](int64_t measured, int64_t sentKB, const char* what) {
        EXPECT_LE(measured, sentKB * 102 / 100 + 1) << what;
        EXPECT_GE(measured, sentKB * 98 / 100 - periods) << what;
    };
    expectNear(download, int64_t{kDriverDatagrams} * kDatagramBytes / 1000, "the driver's");
    expectNear(otherDown, int64_t{kOtherDatagrams} * kDatagramBytes / 1000, "other traffic");
    EXPECT_LE(otherUp, 1) << node->AllOutput();
    driver.reset();
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(kLineTimeoutMs), 0) << node->AllOutput();
}

// Where --allow (or MORQUIN_ALLOW) comes from, and how it is written.
struct AllowRow {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string servingLine;
};

void PrintTo(const AllowRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeHeadlessAllowTest : public NodeHeadlessTest,
                              public ::testing::WithParamInterface<AllowRow> {};

// A host outside the allowed networks reaches the port, is closed at once
// without a byte and without a slot, and shows as refused; the driver from
// inside then gets the first slot and its echo.
TEST_P(NodeHeadlessAllowTest, RefusesAStrangerAndServesTheAllowedDriver) {
    constexpr const char* kStranger = "198.18.0.9";
    ASSERT_EQ(pair->Exec(pair->DriverNs(),
                         std::string("ip addr add ") + kStranger + "/24 dev " + pair->DriverIf()),
              0);
    StartNode(Output::Read, GetParam().arguments, GetParam().environment);
    ExpectStartLine();
    EXPECT_TRUE(node->WaitForLineWith(GetParam().servingLine, kLineTimeoutMs)) << node->AllOutput();

    std::unique_ptr<peers::TcpConnection> stranger = ConnectPeer(kStranger);
    ASSERT_TRUE(stranger) << "the kernel completes the handshake before the node can refuse";
    bool closed = false;
    EXPECT_EQ(stranger->ReadUntilQuiet(kLineTimeoutMs, &closed), Bytes{});
    EXPECT_TRUE(closed) << "the stranger's connection is still open";
    EXPECT_TRUE(
        node->WaitForLineWith(std::string("driver ") + kStranger + " refused", kLineTimeoutMs))
        << node->AllOutput();

    std::unique_ptr<peers::TcpConnection> driver = ConnectPeer();
    ASSERT_TRUE(driver);
    EXPECT_TRUE(node->WaitForLineWith(PeerLine("connected", 0), kLineTimeoutMs))
        << node->AllOutput();
    ASSERT_TRUE(driver->Send({TcpUpload}));
    Bytes echo;
    EXPECT_EQ(driver->Receive(echo, 3000, 1), 1);
    EXPECT_EQ(echo, Bytes{TcpUpload});
    EXPECT_TRUE(CountLine(1)) << node->AllOutput();
    EXPECT_EQ(node->AllOutput().find(std::string("driver ") + kStranger + " connected"),
              std::string::npos)
        << node->AllOutput();

    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(kLineTimeoutMs), 0) << node->AllOutput();
    EXPECT_EQ(node->Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, NodeHeadlessAllowTest,
    ::testing::Values(AllowRow{"option",
                               {"--allow", "198.18.0.2/32"},
                               {},
                               "serving drivers only from 198.18.0.2/32"},
                      AllowRow{"environment",
                               {},
                               {"MORQUIN_ALLOW=198.18.0.2"},
                               "serving drivers only from 198.18.0.2/32"},
                      AllowRow{"optionOverEnvironment",
                               {"--allow=203.0.113.0/24,198.18.0.2"},
                               {"MORQUIN_ALLOW=198.18.0.9"},
                               "serving drivers only from 203.0.113.0/24, 198.18.0.2/32"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopRow {
    const char* name;
    int signal;
    Output output;
    const char* stopLine;
};

void PrintTo(const StopRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeHeadlessSignalTest : public NodeHeadlessTest,
                               public ::testing::WithParamInterface<StopRow> {};

// A stop signal ends the hosting as the Stop button does, also after the
// reader of the node's lines went away or while it stalls: the hosting goes
// on meanwhile, serving drivers.
TEST_P(NodeHeadlessSignalTest, StopsLikeTheStopButtonAndExitsZero) {
    const StopRow& row = GetParam();
    const bool linesRead = row.output == Output::Read;
    StartNode(row.output);
    ASSERT_FALSE(HasFatalFailure());
    if (row.output != Output::Paused)
        ExpectStartLine();
    // One peer idle, one with the node's datagram load running for it. With
    // the lines paused, the first connection tells that the node listens.
    std::unique_ptr<peers::TcpConnection> idle = ConnectPeer();
    for (int tries = 0; !idle && row.output == Output::Paused && tries < 100; ++tries) {
        usleep(50 * 1000);
        idle = ConnectPeer();
    }
    ASSERT_TRUE(idle);
    if (linesRead) {
        ASSERT_TRUE(node->WaitForLineWith(PeerLine("connected", 0), kLineTimeoutMs));
    }
    std::unique_ptr<peers::TcpConnection> loaded = ConnectPeer();
    ASSERT_TRUE(loaded);
    if (linesRead) {
        ASSERT_TRUE(node->WaitForLineWith(PeerLine("connected", 1), kLineTimeoutMs));
    }
    std::unique_ptr<peers::UdpSink> sink;
    {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        sink = std::make_unique<peers::UdpSink>(NetnsPair::kDriverAddress, port);
    }
    ASSERT_TRUE(sink->Bound());
    ASSERT_TRUE(StartUdpDownload(*loaded));
    std::vector<char> datagram;
    ASSERT_EQ(sink->Receive(datagram, 2000), kPayloadSize) << "no load before the signal";

    node->Signal(row.signal);
    for (auto* peer : {idle.get(), loaded.get()}) {
        bool closed = false;
        EXPECT_EQ(peer->ReadUntilQuiet(kLineTimeoutMs, &closed), Bytes{kStopMessage});
        EXPECT_TRUE(closed);
    }
    std::string lines;
    if (row.output == Output::Paused) {
        EXPECT_FALSE(node->Wait(0)) << "the lines were lost, not kept for the reader";
        lines = paused->ReadToEnd(kLineTimeoutMs);
    }
    EXPECT_EQ(node->Wait(kLineTimeoutMs), 0) << node->AllOutput();
    EXPECT_EQ(node->Stderr(), "");
    if (row.output == Output::Read)
        lines = node->Stdout();
    if (row.output == Output::Closed) {
        EXPECT_EQ(node->OutLines().size(), 1u) << node->AllOutput();
        return;
    }
    for (const std::string& part :
         {std::string("hosting on "), PeerLine("connected", 0), PeerLine("connected", 1),
          std::string(row.stopLine), std::string("\nstopped\n")})
        EXPECT_NE(lines.find(part), std::string::npos) << part << " in\n" << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, NodeHeadlessSignalTest,
    ::testing::Values(StopRow{"sigterm", SIGTERM, Output::Read, "stopping on SIGTERM"},
                      StopRow{"sigint", SIGINT, Output::Read, "stopping on SIGINT"},
                      StopRow{"sighup", SIGHUP, Output::Read, "stopping on SIGHUP"},
                      StopRow{"sigtermAfterStdoutClosed", SIGTERM, Output::Closed, ""},
                      StopRow{"sigtermWhileStdoutPaused", SIGTERM, Output::Paused,
                              "stopping on SIGTERM"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeHeadlessTest, TakenPortPrintsTheServerErrorAndFails) {
    peers::TcpListener other("0.0.0.0", port);
    ASSERT_TRUE(other.Listening());
    StartNode();
    const std::optional<int> status = node->Wait(kLineTimeoutMs);
    ASSERT_TRUE(status) << "the node kept running";
    EXPECT_NE(*status, 0);
    EXPECT_EQ(node->Stderr(), "CServer::Error: WSAEADDRINUSE Address already in use\n");
    EXPECT_FALSE(node->WaitForLineWith("hosting on", 0)) << node->AllOutput();
}

// What the unit grants is enough: an unprivileged user holding only
// CAP_NET_RAW and CAP_NET_ADMIN (ambient, bounding set to match, no new
// privileges) hosts and captures; with neither, capture is refused.
TEST_F(NodeHeadlessTest, HostsAsAnUnprivilegedUserWithTheUnitsTwoCapabilities) {
    if (testsupport::RunCommand("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed here";
    // A copy that the unprivileged user can reach and run.
    const TempDir temp;
    ASSERT_FALSE(temp.Path().empty());
    const std::filesystem::path& dir = temp.Path();
    const std::filesystem::path program = dir / "Morquin";
    std::filesystem::copy_file(MORQUIN_PROGRAM, program);
    std::filesystem::permissions(
        dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                 std::filesystem::perms::others_exec);
    const auto runAs = [&](const std::string& caps) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--inh-caps=-all" + caps,
                                     "--ambient-caps=-all" + caps, "--bounding-set=-all" + caps,
                                     "--no-new-privs", program.string(), "--host",
                                     NetnsPair::kNodeAddress, "--port", std::to_string(port)},
            ChildEnvironment::Whole({"PATH=/usr/bin:/bin"}));
    };

    node = runAs(",+net_raw,+net_admin");
    ExpectStartLine();
    EXPECT_TRUE(CountLine(0)) << node->AllOutput();
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(kLineTimeoutMs), 0) << node->AllOutput();

    node = runAs("");
    const std::optional<int> status = node->Wait(kLineTimeoutMs);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_EQ(node->Stderr().rfind("CPacket::Error: WSAEACCES", 0), 0u) << node->Stderr();
}

// The unit as shipped, pointed at this build's program (verify checks that
// the command exists), must pass systemd's own check without a remark.
TEST(NodeUnitFileTest, PassesSystemdAnalyzeVerify) {
    if (testsupport::RunCommand("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed here";
    std::ifstream shipped(NODE_UNIT_FILE);
    ASSERT_TRUE(shipped) << NODE_UNIT_FILE;
    std::stringstream text;
    text << shipped.rdbuf();
    std::string unit = text.str();

    const std::string installed = "/usr/local/bin/Morquin";
    const size_t at = unit.find("ExecStart=" + installed);
    ASSERT_NE(at, std::string::npos) << "ExecStart does not run " << installed;
    unit.replace(at + 10, installed.size(), MORQUIN_PROGRAM);
    for (const char* line :
         {"\nAmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN\n",
          "\nCapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN\n", "\nDynamicUser=yes\n",
          "\nRestart=on-failure\n", "\nNoNewPrivileges=yes\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("\nUser=root"), std::string::npos);

    const TempDir temp;
    ASSERT_FALSE(temp.Path().empty());
    const std::filesystem::path& dir = temp.Path();
    const std::filesystem::path copy = dir / "morquin.service";
    std::ofstream(copy) << unit;
    std::string output;
    const int status = testsupport::RunCommand(
        "cd " + dir.string() + " && systemd-analyze verify --man=no " + copy.string() + " 2>&1",
        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "") << "systemd-analyze has remarks";
}

}  // namespace
