// The command line of Velthar as one table of option sets: each row gives
// the arguments and either the options they ask for or the error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"

namespace {

using Action = CommandLine::Action;

HeadlessOptions Defaults() {
    HeadlessOptions options;
    options.node = "198.18.0.1";
    options.client = "198.18.0.2";
    return options;
}

template <typename Fn>
HeadlessOptions With(Fn change) {
    HeadlessOptions options = Defaults();
    change(options);
    return options;
}

struct LineRow {
    const char* name;
    std::vector<std::string> arguments;
    Action action;
    HeadlessOptions options;  // for Action::Run
    std::string errorPart;    // for Action::Error: a part of the message
};

const std::vector<std::string> kNeeded{"--node", "198.18.0.1", "--client", "198.18.0.2"};

std::vector<std::string> Needed(std::vector<std::string> more) {
    std::vector<std::string> all = kNeeded;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

class CommandLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(CommandLineTest, ParsesOrRefuses) {
    const LineRow& row = GetParam();
    const CommandLine line = CommandLine::Parse(row.arguments);
    ASSERT_EQ(line.action, row.action) << line.error;
    if (row.action == Action::Run) {
        EXPECT_EQ(line.options, row.options);
    }
    if (row.action == Action::Error) {
        EXPECT_NE(line.error.find(row.errorPart), std::string::npos) << line.error;
        EXPECT_EQ(line.error.find('\n'), std::string::npos) << "one line";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        LineRow{"none_opens_the_window", {}, Action::Window, {}, ""},
        LineRow{"help", {"--help"}, Action::Help, {}, ""},
        LineRow{"short_help", {"-h"}, Action::Help, {}, ""},
        LineRow{"help_wins_over_errors", {"--bogus", "--help"}, Action::Help, {}, ""},
        LineRow{"version", {"--version"}, Action::Version, {}, ""},
        LineRow{"defaults", kNeeded, Action::Run, Defaults(), ""},
        LineRow{"host_name",
                {"--node", "node.example", "--client", "10.0.0.2"},
                Action::Run,
                With([](auto& o) {
                    o.node = "node.example";
                    o.client = "10.0.0.2";
                }),
                ""},
        LineRow{"everything",
                Needed({"--port", "20001", "--seconds", "65535", "--tests", "5,1,2", "--save",
                        "a.xml", "--json", "-", "--png", "graphs"}),
                Action::Run, With([](auto& o) {
                    o.port = 20001;
                    o.seconds = 65535;
                    o.tests = {1, 2, 5};
                    o.savePath = "a.xml";
                    o.jsonPath = "-";
                    o.pngFolder = "graphs";
                }),
                ""},
        LineRow{"equals_form",
                {"--node=n", "--client=10.1.1.1", "--port=1", "--seconds=1"},
                Action::Run,
                With([](auto& o) {
                    o.node = "n";
                    o.client = "10.1.1.1";
                    o.port = 1;
                    o.seconds = 1;
                }),
                ""},
        LineRow{"repeated_test_once", Needed({"--tests", "3,3,6"}), Action::Run, With([](auto& o) {
                    o.tests = {3, 6};
                }),
                ""},
        LineRow{"missing_node", {"--client", "198.18.0.2"}, Action::Error, {}, "--node"},
        LineRow{
            "empty_node", {"--node", "", "--client", "198.18.0.2"}, Action::Error, {}, "--node"},
        LineRow{"missing_client", {"--node", "198.18.0.1"}, Action::Error, {}, "--client"},
        LineRow{"client_name", {"--node", "a", "--client", "host"}, Action::Error, {}, "dotted"},
        LineRow{"unknown_option", Needed({"--fast"}), Action::Error, {}, "unknown option --fast"},
        LineRow{"stray_argument", Needed({"extra"}), Action::Error, {}, "extra"},
        LineRow{"value_missing", Needed({"--port"}), Action::Error, {}, "needs a value"},
        LineRow{"given_twice", Needed({"--node", "x"}), Action::Error, {}, "twice"},
        LineRow{"port_zero", Needed({"--port", "0"}), Action::Error, {}, "--port"},
        LineRow{"port_too_big", Needed({"--port", "65536"}), Action::Error, {}, "--port"},
        LineRow{"port_letters", Needed({"--port", "20k"}), Action::Error, {}, "--port"},
        LineRow{"port_signed", Needed({"--port", "+80"}), Action::Error, {}, "--port"},
        LineRow{"seconds_zero", Needed({"--seconds", "0"}), Action::Error, {}, "--seconds"},
        LineRow{"seconds_too_big", Needed({"--seconds", "65536"}), Action::Error, {}, "--seconds"},
        LineRow{"seconds_huge",
                Needed({"--seconds", "99999999999999999999"}),
                Action::Error,
                {},
                "--seconds"},
        LineRow{"tests_empty", Needed({"--tests", ""}), Action::Error, {}, "--tests"},
        LineRow{"tests_unknown", Needed({"--tests", "1,7"}), Action::Error, {}, "--tests"},
        LineRow{"tests_zero", Needed({"--tests", "0"}), Action::Error, {}, "--tests"},
        LineRow{"tests_empty_item", Needed({"--tests", "1,,2"}), Action::Error, {}, "--tests"},
        LineRow{"tests_trailing_comma", Needed({"--tests", "1,"}), Action::Error, {}, "--tests"},
        LineRow{"json_empty", Needed({"--json="}), Action::Error, {}, "--json"},
        LineRow{"metrics", Needed({"--metrics", "/var/lib/prometheus/node-exporter/v.prom"}),
                Action::Run,
                With([](auto& o) { o.metricsPath = "/var/lib/prometheus/node-exporter/v.prom"; }),
                ""},
        LineRow{"metrics_empty", Needed({"--metrics="}), Action::Error, {}, "--metrics"},
        LineRow{"metrics_without_value", Needed({"--metrics"}), Action::Error, {}, "--metrics"},
        // IPv6 and ports with the address. The options hold an IPv6 address
        // in RFC 5952's form, the port apart.
        LineRow{"ipv6",
                {"--node", "2001:db8::1", "--client", "2001:db8::2"},
                Action::Run,
                With([](auto& o) {
                    o.node = "2001:db8::1";
                    o.client = "2001:db8::2";
                }),
                ""},
        LineRow{"ipv6_written_long",
                {"--node", "2001:DB8:0:0:0:0:0:1", "--client", "[2001:db8::2]"},
                Action::Run,
                With([](auto& o) {
                    o.node = "2001:db8::1";
                    o.client = "2001:db8::2";
                }),
                ""},
        LineRow{"ipv6_bracketed",
                {"--node", "[2001:db8::1]", "--client", "2001:db8::2"},
                Action::Run,
                With([](auto& o) {
                    o.node = "2001:db8::1";
                    o.client = "2001:db8::2";
                }),
                ""},
        LineRow{"ipv6_with_port",
                {"--node", "[2001:db8::1]:20001", "--client", "2001:db8::2"},
                Action::Run,
                With([](auto& o) {
                    o.node = "2001:db8::1";
                    o.client = "2001:db8::2";
                    o.port = 20001;
                }),
                ""},
        LineRow{"port_given_both_ways_alike",
                {"--node=[2001:db8::1]:20001", "--port", "20001", "--client", "2001:db8::2"},
                Action::Run,
                With([](auto& o) {
                    o.node = "2001:db8::1";
                    o.client = "2001:db8::2";
                    o.port = 20001;
                }),
                ""},
        LineRow{"ipv4_with_port",
                {"--node", "198.18.0.1:20001", "--client", "198.18.0.2"},
                Action::Run,
                With([](auto& o) { o.port = 20001; }),
                ""},
        LineRow{"link_local_with_zones",
                {"--node", "[fe80::1%eth0]:20000", "--client", "fe80::2%eth0"},
                Action::Run,
                With([](auto& o) {
                    o.node = "fe80::1%eth0";
                    o.client = "fe80::2%eth0";
                }),
                ""},
        // A mapped address is the IPv4 peer it stands for.
        LineRow{"ipv4_mapped",
                {"--node", "::ffff:198.18.0.1", "--client", "198.18.0.2"},
                Action::Run,
                Defaults(),
                ""},
        LineRow{"name_as_ipv6",
                {"--node", "node.example", "-6", "--client", "2001:db8::2"},
                Action::Run,
                With([](auto& o) {
                    o.node = "node.example";
                    o.client = "2001:db8::2";
                    o.family = IpAddress::Family::V6;
                }),
                ""},
        LineRow{"name_as_ipv4",
                {"-4", "--node", "node.example", "--client", "198.18.0.2"},
                Action::Run,
                With([](auto& o) {
                    o.node = "node.example";
                    o.family = IpAddress::Family::V4;
                }),
                ""},
        LineRow{"ipv4_literal_with_its_option", Needed({"-4"}), Action::Run,
                With([](auto& o) { o.family = IpAddress::Family::V4; }), ""},
        LineRow{"node_octet",
                {"--node", "300.1.2.3", "--client", "198.18.0.2"},
                Action::Error,
                {},
                "--node needs an IPv4 or IPv6 address or a host name, not '300.1.2.3': "
                "'300.1.2.3' has a part above 255 ('300')"},
        LineRow{"node_words",
                {"--node", "not an address!", "--client", "198.18.0.2"},
                Action::Error,
                {},
                "--node needs an IPv4 or IPv6 address or a host name, not 'not an address!'"},
        LineRow{"node_two_shortenings",
                {"--node", "2001::db8::1", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "--node needs an IPv4 or IPv6 address or a host name, not '2001::db8::1': "
                "'2001::db8::1' has '::' more than once (it stands for one run of zero groups)"},
        LineRow{"node_bad_group",
                {"--node", "2001:db8::g1", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "not '2001:db8::g1': '2001:db8::g1' has 'g1', which is no group of hex digits"},
        LineRow{"node_port_without_brackets",
                {"--node", "2001:db8::1:20000", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "'2001:db8::1:20000' has more than four digits in its last group: a port goes "
                "after the address in brackets, like [2001:db8::1]:20000"},
        LineRow{"node_link_local_without_zone",
                {"--node", "fe80::1", "--client", "fe80::2%lo"},
                Action::Error,
                {},
                "'fe80::1' is a link-local address without a zone: add the interface it is on, "
                "like fe80::1%eth0"},
        LineRow{"node_zone_on_global",
                {"--node", "2001:db8::1%eth0", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "'2001:db8::1%eth0' has a zone, which only a link-local address (fe80::/10) "
                "takes"},
        LineRow{"node_unclosed_bracket",
                {"--node", "[2001:db8::1", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "'[2001:db8::1' has an opening bracket without its closing one"},
        LineRow{"node_ipv4_in_brackets",
                {"--node", "[198.18.0.1]", "--client", "198.18.0.2"},
                Action::Error,
                {},
                "'[198.18.0.1]' has brackets around an IPv4 address: write it without them"},
        LineRow{"node_port_zero",
                {"--node", "[2001:db8::1]:0", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "'[2001:db8::1]:0' has '0' for a port, which is a number from 1 to 65535"},
        LineRow{"node_port_missing",
                {"--node", "198.18.0.1:", "--client", "198.18.0.2"},
                Action::Error,
                {},
                "'198.18.0.1:' has no port after its colon"},
        LineRow{"node_name_with_port",
                {"--node", "node.example:20000", "--client", "198.18.0.2"},
                Action::Error,
                {},
                "--node needs an IPv4 or IPv6 address or a host name, not 'node.example:20000': "
                "'node.example:20000' is a host name with a port, where the name goes alone"},
        LineRow{"ports_differ",
                {"--node", "[2001:db8::1]:20001", "--port", "20002", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "--node '[2001:db8::1]:20001' names port 20001 and --port 20002 another: give the "
                "port once"},
        LineRow{"client_without_zone",
                {"--node", "fe80::1%eth0", "--client", "fe80::2"},
                Action::Error,
                {},
                "--client needs an IPv4 or IPv6 address of this machine, not 'fe80::2': "
                "'fe80::2' is a link-local address without a zone: add the interface it is on, "
                "like fe80::1%eth0"},
        LineRow{"client_with_port",
                {"--node", "2001:db8::1", "--client", "[2001:db8::2]:20000"},
                Action::Error,
                {},
                "--client needs an IPv4 or IPv6 address of this machine, not "
                "'[2001:db8::2]:20000': '[2001:db8::2]:20000' has a port, where only an address "
                "goes"},
        LineRow{"families_differ",
                {"--node", "198.18.0.1", "--client", "2001:db8::2"},
                Action::Error,
                {},
                "--node '198.18.0.1' is an IPv4 address and --client '2001:db8::2' an IPv6 one: "
                "both need the same IP version"},
        LineRow{"six_with_ipv4_node",
                Needed({"-6"}),
                Action::Error,
                {},
                "-6 asks for IPv6, but --node '198.18.0.1' is an IPv4 address"},
        LineRow{"four_with_ipv6_client",
                {"--node", "node.example", "--client", "2001:db8::2", "-4"},
                Action::Error,
                {},
                "-4 asks for IPv4, but --client '2001:db8::2' is an IPv6 address"},
        LineRow{"four_and_six",
                Needed({"-4", "-6"}),
                Action::Error,
                {},
                "-4 and -6 exclude each other"},
        LineRow{"four_twice", Needed({"-4", "-4"}), Action::Error, {}, "option -4 given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineUsage, NamesEveryOptionAndTheExitStatuses) {
    const std::string usage = CommandLine::Usage();
    for (const char* part :
         {"--node", "--client", "--port", "-4", "-6", "--seconds", "--tests", "--save", "--json",
          "--png", "--metrics", "--help", "--version", "Exit status"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
}

}  // namespace
