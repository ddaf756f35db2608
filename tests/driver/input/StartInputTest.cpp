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

using Family = IpAddress::Family;

// node.test has an IPv4 address only, node6.test an IPv6 one only. The
// message lists two addresses; the machine owns two IPv6 addresses more.
StartInputCheck Check() {
    return StartInputCheck(
        [](const std::string& name) {
            return name == "node.test" ? "10.9.8.7" : name == "node6.test" ? "2001:db8::7" : "";
        },
        [] {
            return std::vector<std::string>{"127.0.0.1", "10.0.0.2"};
        },
        [](const std::string& address) {
            for (const char* own : {"127.0.0.1", "10.0.0.2", "2001:db8::2", "fe80::2%eth0"}) {
                if (address == own)
                    return true;
            }
            return false;
        });
}

struct InputRow {
    const char* name;
    const char* port;
    const char* node;
    const char* client;
    std::optional<Field> field;  // none: accepted
    std::string message;
    std::optional<Family> hostNameFamily{};  // File > Host Name Lookup; none: either
};

class StartInputTest : public ::testing::TestWithParam<InputRow> {};

TEST_P(StartInputTest, NamesTheFieldWhatWasTypedAndWhatItNeeds) {
    const InputRow& row = GetParam();
    const std::optional<StartInputProblem> problem =
        Check().CheckNetPage(row.port, row.node, row.client, row.hostNameFamily);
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
                 "its own addresses (127.0.0.1, 10.0.0.2)."},
        // IPv6: the forms taken, then each malformed one with its reason.
        InputRow{"ipv6", "20000", "2001:db8::9", "2001:db8::2", std::nullopt, ""},
        InputRow{"ipv6Bracketed", "20000", "[2001:db8::9]", "[2001:db8::2]", std::nullopt, ""},
        InputRow{"ipv6UpperCase", "20000", "2001:DB8:0:0::9", "2001:DB8::2", std::nullopt, ""},
        InputRow{"linkLocalWithZones", "20000", "fe80::9%eth0", "fe80::2%eth0", std::nullopt, ""},
        InputRow{"mappedIsIpv4", "20000", "::ffff:10.0.0.9", "10.0.0.2", std::nullopt, ""},
        InputRow{"nameAsTheClientsFamily", "20000", "node6.test", "2001:db8::2", std::nullopt, ""},
        InputRow{"nameWithoutIpv6", "20000", "node.test", "2001:db8::2", Field::NodeIp,
                 "The Node IP 'node.test' is a host name that this machine cannot look up: it "
                 "needs the node's IPv6 address or a name that resolves to one."},
        InputRow{"nameWithoutIpv4", "20000", "node6.test", "10.0.0.2", Field::NodeIp,
                 "The Node IP 'node6.test' is a host name that this machine cannot look up: it "
                 "needs the node's IPv4 address or a name that resolves to one."},
        InputRow{"nameWithoutClient", "20000", "nosuch.test", "", Field::NodeIp,
                 "The Node IP 'nosuch.test' is a host name that this machine cannot look up: it "
                 "needs the node's IP address or a name that resolves to one."},
        InputRow{"ipv6TwoShortenings", "20000", "2001::db8::9", "2001:db8::2", Field::NodeIp,
                 "The Node IP '2001::db8::9' has '::' more than once (it stands for one run of "
                 "zero groups). It needs an IPv4 address such as 192.168.1.20, an IPv6 address "
                 "such as 2001:db8::20, or a host name."},
        InputRow{"ipv6TooManyGroups", "20000", "1:2:3:4:5:6:7:8:9", "2001:db8::2", Field::NodeIp,
                 "The Node IP '1:2:3:4:5:6:7:8:9' has more than eight groups. It needs an IPv4 "
                 "address such as 192.168.1.20, an IPv6 address such as 2001:db8::20, or a host "
                 "name."},
        InputRow{"ipv6LinkLocalWithoutZone", "20000", "fe80::9", "fe80::2%eth0", Field::NodeIp,
                 "The Node IP 'fe80::9' is a link-local address without a zone: add the "
                 "interface it is on, like fe80::1%eth0. It needs an IPv4 address such as "
                 "192.168.1.20, an IPv6 address such as 2001:db8::20, or a host name."},
        InputRow{"ipv6ZoneOnGlobal", "20000", "2001:db8::9%eth0", "2001:db8::2", Field::NodeIp,
                 "The Node IP '2001:db8::9%eth0' has a zone, which only a link-local address "
                 "(fe80::/10) takes. It needs an IPv4 address such as 192.168.1.20, an IPv6 "
                 "address such as 2001:db8::20, or a host name."},
        InputRow{"ipv6Unclosed", "20000", "[2001:db8::9", "2001:db8::2", Field::NodeIp,
                 "The Node IP '[2001:db8::9' has an opening bracket without its closing one. It "
                 "needs an IPv4 address such as 192.168.1.20, an IPv6 address such as "
                 "2001:db8::20, or a host name."},
        InputRow{"ipv4InBrackets", "20000", "[10.0.0.9]", "10.0.0.2", Field::NodeIp,
                 "The Node IP '[10.0.0.9]' has brackets around an IPv4 address: write it without "
                 "them. It needs an IPv4 address such as 192.168.1.20, an IPv6 address such as "
                 "2001:db8::20, or a host name."},
        InputRow{"ipv6PortWithoutBrackets", "20000", "2001:db8::9:20000", "2001:db8::2",
                 Field::NodeIp,
                 "The Node IP '2001:db8::9:20000' has more than four digits in its last group: a "
                 "port goes after the address in brackets, like [2001:db8::1]:20000. It needs an "
                 "IPv4 address such as 192.168.1.20, an IPv6 address such as 2001:db8::20, or a "
                 "host name."},
        // The page has a field of its own for the port.
        InputRow{"ipv6WithPort", "20000", "[2001:db8::9]:20000", "2001:db8::2", Field::NodeIp,
                 "The Node IP '[2001:db8::9]:20000' has a port: it needs the address alone "
                 "(2001:db8::9), and the port goes in Node Port."},
        InputRow{"ipv4WithPort", "20000", "10.0.0.9:20000", "10.0.0.2", Field::NodeIp,
                 "The Node IP '10.0.0.9:20000' has a port: it needs the address alone "
                 "(10.0.0.9), and the port goes in Node Port."},
        InputRow{"nameWithPort", "20000", "node.test:20000", "10.0.0.2", Field::NodeIp,
                 "The Node IP 'node.test:20000' is a host name with a port, where the name goes "
                 "alone. It needs an IPv4 address such as 192.168.1.20, an IPv6 address such as "
                 "2001:db8::20, or a host name."},
        InputRow{"clientWithoutZone", "20000", "fe80::9%eth0", "fe80::2", Field::ClientIp,
                 "The Client IP 'fe80::2' is a link-local address without a zone: add the "
                 "interface it is on, like fe80::1%eth0. It needs one of this machine's "
                 "addresses (127.0.0.1, 10.0.0.2)."},
        InputRow{"clientWithPort", "20000", "2001:db8::9", "[2001:db8::2]:20000", Field::ClientIp,
                 "The Client IP '[2001:db8::2]:20000' has a port, where only an address goes. It "
                 "needs one of this machine's addresses (127.0.0.1, 10.0.0.2)."},
        InputRow{"clientIpv6Elsewhere", "20000", "2001:db8::9", "2001:db8::99", Field::ClientIp,
                 "The Client IP '2001:db8::99' is not an address of this machine: it needs one "
                 "of its own addresses (127.0.0.1, 10.0.0.2)."},
        InputRow{"clientOnAnotherInterface", "20000", "fe80::9%eth1", "fe80::2%eth1",
                 Field::ClientIp,
                 "The Client IP 'fe80::2%eth1' is not an address of this machine: it needs one "
                 "of its own addresses (127.0.0.1, 10.0.0.2)."},
        InputRow{"familiesDiffer", "20000", "2001:db8::9", "10.0.0.2", Field::ClientIp,
                 "The Client IP '10.0.0.2' is an IPv4 address and the Node IP '2001:db8::9' an "
                 "IPv6 one: both need the same IP version."},
        // File > Host Name Lookup, for names only.
        InputRow{"lookupIpv6", "20000", "node6.test", "2001:db8::2", std::nullopt, "", Family::V6},
        InputRow{"lookupIpv6Unknown", "20000", "node.test", "10.0.0.2", Field::NodeIp,
                 "The Node IP 'node.test' is a host name that this machine cannot look up: it "
                 "needs the node's IPv6 address or a name that resolves to one.",
                 Family::V6},
        InputRow{"lookupAgainstClient", "20000", "node.test", "2001:db8::2", Field::ClientIp,
                 "The Client IP '2001:db8::2' is an IPv6 address, but the Node IP 'node.test' is "
                 "looked up as IPv4 only: it needs an IPv4 address of this machine, or another "
                 "choice under File > Host Name Lookup.",
                 Family::V4},
        InputRow{"lookupLeavesAddresses", "20000", "2001:db8::9", "2001:db8::2", std::nullopt, "",
                 Family::V4}),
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
