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
        LineRow{"metrics_without_value", Needed({"--metrics"}), Action::Error, {}, "--metrics"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineUsage, NamesEveryOptionAndTheExitStatuses) {
    const std::string usage = CommandLine::Usage();
    for (const char* part : {"--node", "--client", "--port", "--seconds", "--tests", "--save",
                             "--json", "--png", "--metrics", "--help", "--version", "Exit status"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
}

}  // namespace
