// What Start checks before a series begins, as a table of inputs and the
// messages they give; the line under a start error; the status line of how
// a series ended. Host names and local addresses come from the table, never
// from the network.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SeriesEndLine.h"
#include "StartFailureNote.h"
#include "StartInputCheck.h"

namespace {

using Field = StartInputProblem::Field;

StartInputCheck Check() {
    return StartInputCheck(
        [](const std::string& name) { return name == "node.test" ? "10.9.8.7" : ""; },
        [] {
            return std::vector<std::string>{"127.0.0.1", "10.0.0.2"};
        });
}

struct InputRow {
    const char* name;
    const char* port;
    const char* node;
    const char* client;
    std::optional<Field> field;  // none: accepted
    std::string message;
};

class StartInputTest : public ::testing::TestWithParam<InputRow> {};

TEST_P(StartInputTest, NamesTheFieldWhatWasTypedAndWhatItNeeds) {
    const InputRow& row = GetParam();
    const std::optional<StartInputProblem> problem =
        Check().CheckNetPage(row.port, row.node, row.client);
    ASSERT_EQ(problem.has_value(), row.field.has_value())
        << (problem ? problem->message : std::string("accepted"));
    if (!problem)
        return;
    EXPECT_EQ(problem->field, *row.field);
    EXPECT_EQ(problem->message, row.message);
}

constexpr const char* kEmptyNode =
    "The Node IP is empty: it needs the node's IPv4 address (such as 192.168.1.20) or its host "
    "name.";
constexpr const char* kNotIpv4 =
    "' is not an IPv4 address: it needs four numbers from 0 to 255 with dots between, such as "
    "192.168.1.20.";

INSTANTIATE_TEST_SUITE_P(
    Fields, StartInputTest,
    ::testing::Values(
        InputRow{"allGood", "20000", "10.0.0.9", "10.0.0.2", std::nullopt, ""},
        InputRow{"hostName", "20000", "node.test", "127.0.0.1", std::nullopt, ""},
        InputRow{"portSpaces", " 1 ", "10.0.0.9", "127.0.0.1", std::nullopt, ""},
        InputRow{"portMax", "65535", "10.0.0.9", "127.0.0.1", std::nullopt, ""},
        InputRow{"portZero", "0", "10.0.0.9", "127.0.0.1", Field::NodePort,
                 "The Node Port '0' is not a port: it needs a number from 1 to 65535."},
        InputRow{"portAbove", "65536", "10.0.0.9", "127.0.0.1", Field::NodePort,
                 "The Node Port '65536' is not a port: it needs a number from 1 to 65535."},
        InputRow{"portSigned", "-1", "10.0.0.9", "127.0.0.1", Field::NodePort,
                 "The Node Port '-1' is not a port: it needs a number from 1 to 65535."},
        InputRow{"portEmpty", "", "10.0.0.9", "127.0.0.1", Field::NodePort,
                 "The Node Port is empty: it needs the node's port, a number from 1 to 65535 (a "
                 "node listens on 20000 unless told otherwise)."},
        // The port is checked first, as the page lists it first.
        InputRow{"portBeforeNode", "x", "", "", Field::NodePort,
                 "The Node Port 'x' is not a port: it needs a number from 1 to 65535."},
        InputRow{"nodeEmpty", "20000", "", "127.0.0.1", Field::NodeIp, kEmptyNode},
        InputRow{"nodeBlank", "20000", "   ", "127.0.0.1", Field::NodeIp, kEmptyNode},
        InputRow{"nodeOctet", "20000", "300.1.2.3", "127.0.0.1", Field::NodeIp,
                 std::string("The Node IP '300.1.2.3") + kNotIpv4},
        InputRow{"nodeThreeParts", "20000", "10.0.1", "127.0.0.1", Field::NodeIp,
                 std::string("The Node IP '10.0.1") + kNotIpv4},
        InputRow{"nodeWords", "20000", "not an address!", "127.0.0.1", Field::NodeIp,
                 "The Node IP 'not an address!' is neither an IPv4 address nor a host name: it "
                 "needs an address such as 192.168.1.20 or a name of letters, digits, hyphens "
                 "and dots."},
        InputRow{"nodeHyphenEnd", "20000", "node-.test", "127.0.0.1", Field::NodeIp,
                 "The Node IP 'node-.test' is neither an IPv4 address nor a host name: it "
                 "needs an address such as 192.168.1.20 or a name of letters, digits, hyphens "
                 "and dots."},
        InputRow{"nodeUnknown", "20000", "nosuch.test", "127.0.0.1", Field::NodeIp,
                 "The Node IP 'nosuch.test' is a host name that this machine cannot look up: it "
                 "needs the node's IPv4 address or a name that resolves to one."},
        InputRow{"clientEmpty", "20000", "10.0.0.9", "", Field::ClientIp,
                 "The Client IP is empty: it needs one of this machine's IPv4 addresses "
                 "(127.0.0.1, 10.0.0.2)."},
        InputRow{"clientWord", "20000", "10.0.0.9", "eth0", Field::ClientIp,
                 "The Client IP 'eth0' is not an IPv4 address: it needs one of this machine's "
                 "addresses (127.0.0.1, 10.0.0.2)."},
        InputRow{"clientElsewhere", "20000", "10.0.0.9", "192.0.2.77", Field::ClientIp,
                 "The Client IP '192.0.2.77' is not an address of this machine: it needs one of "
                 "its own addresses (127.0.0.1, 10.0.0.2)."}),
    [](const auto& info) { return std::string(info.param.name); });

// The machine's own word on an address counts over the list: every address
// of a local route (127.0.0.2 on lo) may be captured on.
TEST(StartInputCheckTest, AnAddressTheMachineOwnsIsAClientIp) {
    const StartInputCheck check(
        [](const std::string&) { return std::string(); },
        [] { return std::vector<std::string>{"127.0.0.1"}; },
        [](const std::string& address) { return address.rfind("127.", 0) == 0; });
    EXPECT_FALSE(check.CheckClient("127.0.0.2").has_value());
    const std::optional<StartInputProblem> problem = check.CheckClient("10.0.0.2");
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->message,
              "The Client IP '10.0.0.2' is not an address of this machine: it needs one of its "
              "own addresses (127.0.0.1).");
}

TEST(StartInputCheckTest, AMachineWithoutAddressesSaysSo) {
    const StartInputCheck check([](const std::string&) { return std::string(); },
                                [] { return std::vector<std::string>{}; });
    const std::optional<StartInputProblem> problem = check.CheckClient("10.0.0.2");
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->message,
              "The Client IP '10.0.0.2' is not an address of this machine: it needs one of its "
              "own addresses (this machine has none).");
}

struct SecondsRow {
    const char* name;
    const char* text;
    bool accepted;
};

class SecondsTextTest : public ::testing::TestWithParam<SecondsRow> {};

TEST_P(SecondsTextTest, TakesALeadingNumberFromOne) {
    const std::optional<StartInputProblem> problem = StartInputCheck::CheckSeconds(GetParam().text);
    EXPECT_EQ(!problem, GetParam().accepted);
    if (problem) {
        EXPECT_EQ(problem->field, Field::TestLength);
        EXPECT_EQ(problem->message,
                  std::string("The time length per test needs a number of seconds from 1 to "
                              "999, not '") +
                      GetParam().text + "'.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SecondsTextTest,
    ::testing::Values(SecondsRow{"one", "1", true}, SecondsRow{"most", "999", true},
                      SecondsRow{"leadingDigits", "5s", true}, SecondsRow{"zero", "0", false},
                      SecondsRow{"empty", "", false}, SecondsRow{"negative", "-5", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each start error keeps the endpoint's text; the line below it says what
// it means for the user.
struct NoteRow {
    const char* name;
    const char* caption;
    const char* text;
    const char* note;
};

class StartFailureNoteTest : public ::testing::TestWithParam<NoteRow> {};

TEST_P(StartFailureNoteTest, SaysWhatTheErrorMeans) {
    EXPECT_EQ(StartFailureNote(GetParam().caption, GetParam().text), GetParam().note);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, StartFailureNoteTest,
    ::testing::Values(
        NoteRow{"refused", "CClient::Error", "WSAECONNREFUSED\nConnection refused",
                "Nothing accepts connections at that Node IP and Node Port: start hosting in "
                "Morquin there, or correct the port."},
        NoteRow{"timedOut", "CClient::Error", "WSAETIMEDOUT\nConnection timed out",
                "The node did not answer in time: check that it is on and that no firewall "
                "between drops its port."},
        NoteRow{"noRoute", "CClient::Error", "WSAEHOSTUNREACH\nNo route to host",
                "This machine finds no way to the node from the Client IP: check the Node IP "
                "and the network between the two."},
        NoteRow{"otherConnect", "CClient::Error", "WSAENOBUFS\nNo buffer space available",
                "No connection to the node could be made, so no series was started."},
        NoteRow{"capture", "CPacket::Error", "eth9: No such device exists",
                "The interface of the Client IP cannot be captured on, so nothing could be "
                "measured: run Velthar as root or with the capture capabilities."},
        NoteRow{"udpInUse", "CClientUDP::Error", "WSAEADDRINUSE\nAddress already in use",
                "Another program holds the UDP port on the Client IP (another Velthar?): close "
                "it and start again."}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndRow {
    const char* name;
    SeriesEnd why;
    int test;
    std::size_t kept;
    const char* line;
};

class SeriesEndLineTest : public ::testing::TestWithParam<EndRow> {};

TEST_P(SeriesEndLineTest, TellsWhyAndWhatWasKept) {
    EXPECT_EQ(SeriesEndLine(GetParam().why, GetParam().test, GetParam().kept), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SeriesEndLineTest,
    ::testing::Values(EndRow{"finished", SeriesEnd::Finished, 6, 30, ""},
                      EndRow{"nodeStopped", SeriesEnd::NodeStopped, 3, 12,
                             "The node stopped hosting; 12 s of test 3 kept."},
                      EndRow{"connectionClosed", SeriesEnd::ConnectionClosed, 5, 1,
                             "The node's connection closed; 1 s of test 5 kept."},
                      EndRow{"stopped", SeriesEnd::Stopped, 1, 29,
                             "The series was stopped; 29 s of test 1 kept."},
                      EndRow{"nothingKept", SeriesEnd::NodeStopped, 2, 0,
                             "The node stopped hosting; nothing of test 2 kept."},
                      EndRow{"beforeAnyTest", SeriesEnd::Stopped, 0, 0,
                             "The series was stopped before the first test."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
