// Morquin's command line as one table, and the program's answers to the
// options that need no hosting, run without a display.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NodeOptions.h"
#include "ProjectVersion.h"

namespace {

using Mode = NodeOptions::Mode;

struct OptionRow {
    const char* name;
    std::vector<std::string> arguments;
    Mode mode;
    std::string address;             // Headless rows
    uint16_t port;                   // Headless rows
    std::string errorPart;           // Invalid rows
    std::string allowed = "";        // the networks, as NetworksText writes them
    std::string allowVariable = "";  // MORQUIN_ALLOW's value; empty for unset
};

void PrintTo(const OptionRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeOptionsTest : public ::testing::TestWithParam<OptionRow> {};

TEST_P(NodeOptionsTest, ReadsTheCommandLineAsTheTableSays) {
    const OptionRow& row = GetParam();
    const NodeOptions options = NodeOptions::Parse(row.arguments, row.allowVariable);
    ASSERT_EQ(static_cast<int>(options.mode), static_cast<int>(row.mode)) << options.error;
    if (row.mode == Mode::Headless) {
        EXPECT_EQ(options.address, row.address);
        EXPECT_EQ(options.port, row.port);
    }
    EXPECT_EQ(NetworksText(options.allowed), row.allowed);
    if (row.mode == Mode::Invalid) {
        EXPECT_NE(options.error.find(row.errorPart), std::string::npos) << options.error;
    } else {
        EXPECT_TRUE(options.error.empty()) << options.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, NodeOptionsTest,
    ::testing::Values(
        OptionRow{"noArguments", {}, Mode::Window, "", 0, ""},
        OptionRow{"host", {"--host", "192.0.2.1"}, Mode::Headless, "192.0.2.1", 20000, ""},
        OptionRow{"hostAndPort",
                  {"--host", "192.0.2.1", "--port", "20001"},
                  Mode::Headless,
                  "192.0.2.1",
                  20001,
                  ""},
        OptionRow{
            "equalsForms", {"--host=198.18.0.1", "--port=1"}, Mode::Headless, "198.18.0.1", 1, ""},
        OptionRow{"portFirstHighest",
                  {"--port", "65535", "--host", "10.0.0.2"},
                  Mode::Headless,
                  "10.0.0.2",
                  65535,
                  ""},
        OptionRow{"help", {"--help"}, Mode::Help, "", 0, ""},
        OptionRow{"helpShort", {"-h"}, Mode::Help, "", 0, ""},
        OptionRow{"helpAfterHost", {"--host", "192.0.2.1", "--help"}, Mode::Help, "", 0, ""},
        OptionRow{"version", {"--version"}, Mode::Version, "", 0, ""},
        OptionRow{"unknownOption",
                  {"--hots", "192.0.2.1"},
                  Mode::Invalid,
                  "",
                  0,
                  "unknown option '--hots'"},
        OptionRow{"unknownShortOption", {"-x"}, Mode::Invalid, "", 0, "unknown option '-x'"},
        OptionRow{"strayArgument",
                  {"192.0.2.1"},
                  Mode::Invalid,
                  "",
                  0,
                  "unexpected argument '192.0.2.1'"},
        OptionRow{"portWithoutHost",
                  {"--port", "20000"},
                  Mode::Invalid,
                  "",
                  0,
                  "--host ADDRESS is needed"},
        OptionRow{"hostWithoutValue", {"--host"}, Mode::Invalid, "", 0, "'--host' needs a value"},
        OptionRow{"emptyHost", {"--host="}, Mode::Invalid, "", 0, "not an IPv4 address"},
        OptionRow{"addressOutOfRange",
                  {"--host", "256.1.1.1"},
                  Mode::Invalid,
                  "",
                  0,
                  "'256.1.1.1' is not an IPv4 address"},
        OptionRow{"threePartAddress", {"--host", "10.0.1"}, Mode::Invalid, "", 0, "not an IPv4"},
        OptionRow{"hostName", {"--host", "localhost"}, Mode::Invalid, "", 0, "not an IPv4"},
        OptionRow{"portZero",
                  {"--host", "192.0.2.1", "--port", "0"},
                  Mode::Invalid,
                  "",
                  0,
                  "'0' is not a port"},
        OptionRow{"portTooLarge",
                  {"--host", "192.0.2.1", "--port", "65536"},
                  Mode::Invalid,
                  "",
                  0,
                  "'65536' is not a port"},
        OptionRow{"portWithLetters",
                  {"--host", "192.0.2.1", "--port", "20k"},
                  Mode::Invalid,
                  "",
                  0,
                  "'20k' is not a port"},
        OptionRow{"portNegative",
                  {"--host", "192.0.2.1", "--port=-1"},
                  Mode::Invalid,
                  "",
                  0,
                  "'-1' is not a port"},
        OptionRow{"portLeadingZeros",
                  {"--host", "192.0.2.1", "--port", "0000020000"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  ""},
        OptionRow{"portBeyond32Bits",
                  {"--host", "192.0.2.1", "--port", "4294987296"},
                  Mode::Invalid,
                  "",
                  0,
                  "is not a port"},
        OptionRow{"allowOneNetwork",
                  {"--host", "192.0.2.1", "--allow", "198.51.100.0/24"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  "",
                  "198.51.100.0/24"},
        OptionRow{"allowListEqualsForm",
                  {"--allow=10.0.0.0/8,203.0.113.9", "--host", "192.0.2.1"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  "",
                  "10.0.0.0/8, 203.0.113.9/32"},
        OptionRow{"allowTwiceAddsUp",
                  {"--host", "192.0.2.1", "--allow", "10.0.0.0/8", "--allow", "192.0.2.0/24"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  "",
                  "10.0.0.0/8, 192.0.2.0/24"},
        OptionRow{"allowFromEnvironment",
                  {"--host", "192.0.2.1"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  "",
                  "10.1.0.0/16, 10.2.0.7/32",
                  "10.1.0.0/16,10.2.0.7"},
        OptionRow{"allowOptionOverridesEnvironment",
                  {"--host", "192.0.2.1", "--allow", "192.0.2.0/24"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  "",
                  "192.0.2.0/24",
                  "10.0.0.0/8"},
        OptionRow{"allowOptionOverridesABadEnvironment",
                  {"--host", "192.0.2.1", "--allow", "192.0.2.0/24"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  "",
                  "192.0.2.0/24",
                  "not a network"},
        OptionRow{
            "windowAllowsFromEnvironment", {}, Mode::Window, "", 0, "", "10.0.0.0/8", "10.0.0.0/8"},
        OptionRow{"windowRefusesABadEnvironment",
                  {},
                  Mode::Invalid,
                  "",
                  0,
                  "MORQUIN_ALLOW: ",
                  "",
                  "10.0.0.1/8"},
        OptionRow{"allowWithoutHost",
                  {"--allow", "10.0.0.0/8"},
                  Mode::Invalid,
                  "",
                  0,
                  "--host ADDRESS is needed"},
        OptionRow{"allowWithoutValue",
                  {"--host", "192.0.2.1", "--allow"},
                  Mode::Invalid,
                  "",
                  0,
                  "'--allow' needs a value"},
        OptionRow{"allowEmpty",
                  {"--host", "192.0.2.1", "--allow="},
                  Mode::Invalid,
                  "",
                  0,
                  "--allow: no network given"},
        OptionRow{"allowTrailingComma",
                  {"--host", "192.0.2.1", "--allow", "10.0.0.0/8,"},
                  Mode::Invalid,
                  "",
                  0,
                  "--allow: an empty entry"},
        OptionRow{"allowHostBitsSet",
                  {"--host", "192.0.2.1", "--allow", "10.0.0.1/8"},
                  Mode::Invalid,
                  "",
                  0,
                  "--allow: '10.0.0.1/8' has address bits set past its /8: write 10.0.0.0/8"},
        OptionRow{"allowPrefixTooLong",
                  {"--host", "192.0.2.1", "--allow", "10.0.0.0/33"},
                  Mode::Invalid,
                  "",
                  0,
                  "--allow: '10.0.0.0/33' is not a network"},
        OptionRow{"allowNetmask",
                  {"--host", "192.0.2.1", "--allow", "10.0.0.0/255.0.0.0"},
                  Mode::Invalid,
                  "",
                  0,
                  "is not a network"},
        OptionRow{"allowSecondBad",
                  {"--host", "192.0.2.1", "--allow", "10.0.0.0/8", "--allow", "bad"},
                  Mode::Invalid,
                  "",
                  0,
                  "--allow: 'bad' is not a network"},
        OptionRow{"allowBadEnvironment",
                  {"--host", "192.0.2.1"},
                  Mode::Invalid,
                  "",
                  0,
                  "MORQUIN_ALLOW: '10.0.0.0 /8' is not a network",
                  "",
                  "10.0.0.0 /8"},
        OptionRow{
            "hostIpv6", {"--host", "2001:db8::10"}, Mode::Headless, "2001:db8::10", 20000, ""},
        OptionRow{"hostIpv6InBracketsUpperCase",
                  {"--host=[2001:DB8:0:0::10]", "--port", "20001"},
                  Mode::Headless,
                  "2001:db8::10",
                  20001,
                  ""},
        OptionRow{"hostLinkLocalWithZone",
                  {"--host", "fe80::10%eth0"},
                  Mode::Headless,
                  "fe80::10%eth0",
                  20000,
                  ""},
        OptionRow{"hostLinkLocalWithoutZone",
                  {"--host", "fe80::10"},
                  Mode::Invalid,
                  "",
                  0,
                  "'fe80::10' is a link-local address without a zone"},
        OptionRow{"hostIpv6Malformed",
                  {"--host", "2001:db8::g"},
                  Mode::Invalid,
                  "",
                  0,
                  "'2001:db8::g' has 'g', which is no group of hex digits"},
        OptionRow{"hostIpv6WithPort",
                  {"--host", "[2001:db8::10]:20000"},
                  Mode::Invalid,
                  "",
                  0,
                  "'[2001:db8::10]:20000' has a port, where only an address goes"},
        OptionRow{"hostIpv4WithPort",
                  {"--host", "192.0.2.1:20000"},
                  Mode::Invalid,
                  "",
                  0,
                  "'192.0.2.1:20000' has a port, where only an address goes"},
        OptionRow{"hostMapped",
                  {"--host", "::ffff:192.0.2.1"},
                  Mode::Invalid,
                  "",
                  0,
                  "'::ffff:192.0.2.1' is an IPv4-mapped address: host on 192.0.2.1 instead"},
        OptionRow{"allowBothFamilies",
                  {"--host", "2001:db8::10", "--allow", "2001:db8:7::/48,192.0.2.0/24", "--allow",
                   "2001:db8::99"},
                  Mode::Headless,
                  "2001:db8::10",
                  20000,
                  "",
                  "2001:db8:7::/48, 192.0.2.0/24, 2001:db8::99/128"},
        OptionRow{"allowIpv6FromEnvironment",
                  {"--host", "192.0.2.1"},
                  Mode::Headless,
                  "192.0.2.1",
                  20000,
                  "",
                  "2001:db8:7::/48, 10.0.0.0/8",
                  "2001:db8:7::/48,10.0.0.0/8"},
        OptionRow{"allowIpv6HostBitsSet",
                  {"--host", "192.0.2.1", "--allow", "2001:db8:7::1/48"},
                  Mode::Invalid,
                  "",
                  0,
                  "--allow: '2001:db8:7::1/48' has address bits set past its /48"},
        OptionRow{"allowMappedNetwork",
                  {"--host", "192.0.2.1", "--allow", "::ffff:192.0.2.0/120"},
                  Mode::Invalid,
                  "",
                  0,
                  "--allow: '::ffff:192.0.2.0/120' is an IPv4-mapped network: write 192.0.2.0/24"},
        OptionRow{"windowRefusesABadIpv6Environment",
                  {},
                  Mode::Invalid,
                  "",
                  0,
                  "MORQUIN_ALLOW: '2001:db8::/129'",
                  "",
                  "2001:db8::/129"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProgramRow {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string outPart;
    std::string errPart;
    std::vector<std::string> environment = {};  // besides PATH
};

void PrintTo(const ProgramRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeProgramOptionsTest : public ::testing::TestWithParam<ProgramRow> {};

// The program itself, with no display and no platform chosen: these answers
// must never need one.
TEST_P(NodeProgramOptionsTest, AnswersWithoutADisplay) {
    const ProgramRow& row = GetParam();
    std::vector<std::string> argv{MORQUIN_PROGRAM};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), row.environment.begin(), row.environment.end());
    testsupport::ChildProcess program(argv, testsupport::ChildEnvironment::Whole(environment));
    ASSERT_TRUE(program.Started());
    const std::optional<int> status = program.Wait(10000);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, row.status) << program.AllOutput();
    std::string out;
    for (const std::string& line : program.OutLines())
        out += line + "\n";
    EXPECT_NE(out.find(row.outPart), std::string::npos) << out;
    EXPECT_NE(program.Stderr().find(row.errPart), std::string::npos) << program.Stderr();
    if (row.status != 0) {
        EXPECT_TRUE(out.empty()) << "a refused command line prints only to stderr";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NodeProgramOptionsTest,
    ::testing::Values(ProgramRow{"help", {"--help"}, 0, "Morquin --host ADDRESS [--port N]", ""},
                      ProgramRow{"version", {"--version"}, 0, "Morquin " NETKIT_VERSION "\n", ""},
                      ProgramRow{"unknownOption",
                                 {"--daemon"},
                                 2,
                                 "",
                                 "Morquin: unknown option '--daemon'\nTry 'Morquin --help'"},
                      ProgramRow{"badAddress",
                                 {"--host", "192.0.2.300"},
                                 2,
                                 "",
                                 "Morquin: '192.0.2.300' is not an IPv4 address"},
                      ProgramRow{"badPort",
                                 {"--host", "192.0.2.1", "--port", "99999"},
                                 2,
                                 "",
                                 "Morquin: '99999' is not a port"},
                      ProgramRow{"helpNamesAllow", {"--help"}, 0, "--allow CIDR[,CIDR...]", ""},
                      ProgramRow{"badAllow",
                                 {"--host", "192.0.2.1", "--allow", "192.0.2.0/40"},
                                 2,
                                 "",
                                 "Morquin: --allow: '192.0.2.0/40' is not a network"},
                      ProgramRow{"badAllowVariable",
                                 {"--host", "192.0.2.1"},
                                 2,
                                 "",
                                 "Morquin: MORQUIN_ALLOW: '192.0.2.9/24' has address bits set",
                                 {"MORQUIN_ALLOW=192.0.2.9/24"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
