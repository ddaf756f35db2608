// The hourly series under systemd (packaging/velthar-series.*): the units
// pass systemd's own check, the service's command is a series Velthar
// accepts with the shipped defaults file, it may write every file it is
// told to write, and it holds the node's capture rights and no others.
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"

namespace {

const std::string kPackaging = PACKAGING_DIR;
const std::string kService = kPackaging + "/velthar-series.service";
const std::string kTimer = kPackaging + "/velthar-series.timer";
const std::string kDefaults = kPackaging + "/velthar-series.default";
const std::string kNodeUnit = kPackaging + "/morquin.service";
const std::string kInstalledProgram = "/usr/local/bin/Velthar";
const std::string kStateFolder = "/var/lib";  // %S of a system unit

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The unit's lines with their continuations (a backslash at the end) joined.
std::vector<std::string> UnitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string joined;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1) + " ";
            continue;
        }
        lines.push_back(joined + line);
        joined.clear();
    }
    return lines;
}

// Every value given to `key`, in order.
std::vector<std::string> Values(const std::string& unitText, const std::string& key) {
    std::vector<std::string> values;
    for (const std::string& line : UnitLines(unitText)) {
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The service's environment as systemd builds it: Environment= first, then
// the defaults file, whose values win.
std::map<std::string, std::string> ServiceEnvironment(const std::string& defaultsText) {
    std::map<std::string, std::string> environment;
    for (const std::string& assignments : Values(ReadText(kService), "Environment")) {
        for (const std::string& assignment : Words(assignments)) {
            const size_t equals = assignment.find('=');
            environment[assignment.substr(0, equals)] = assignment.substr(equals + 1);
        }
    }
    std::istringstream in(defaultsText);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return environment;
}

std::string Specifiers(std::string text) {
    for (size_t at = text.find("%S"); at != std::string::npos; at = text.find("%S", at))
        text.replace(at, 2, kStateFolder);
    return text;
}

// ExecStart's words as systemd expands them: "${NAME}" within a word becomes
// the value, a word "$NAME" becomes the value's words (none for an empty one).
std::vector<std::string> ExecStartWords(const std::map<std::string, std::string>& environment) {
    const std::vector<std::string> execStart = Values(ReadText(kService), "ExecStart");
    EXPECT_EQ(execStart.size(), 1u);
    std::vector<std::string> words;
    for (std::string word : Words(Specifiers(execStart.empty() ? "" : execStart[0]))) {
        const auto value = [&](const std::string& name) {
            const auto found = environment.find(name);
            return found == environment.end() ? std::string() : found->second;
        };
        if (word.size() > 1 && word[0] == '$' && word[1] != '{') {
            for (const std::string& part : Words(value(word.substr(1))))
                words.push_back(part);
            continue;
        }
        for (size_t at = word.find("${"); at != std::string::npos; at = word.find("${", at)) {
            const size_t close = word.find('}', at);
            const std::string name = word.substr(at + 2, close - at - 2);
            word.replace(at, close - at + 1, value(name));
        }
        words.push_back(word);
    }
    return words;
}

CommandLine ParseExecStart(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> words = ExecStartWords(environment);
    EXPECT_FALSE(words.empty());
    if (words.empty())
        return CommandLine{};
    EXPECT_EQ(words.front(), kInstalledProgram);
    words.erase(words.begin());
    return CommandLine::Parse(words);
}

// The shipped units, the service pointed at this build's program (verify
// checks that the command exists), pass systemd's own check without a
// remark; and the timer starts this service.
TEST(SeriesUnitFileTest, PassesSystemdAnalyzeVerify) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed here";
    std::string service = ReadText(kService);
    const size_t at = service.find("ExecStart=" + kInstalledProgram + " ");
    ASSERT_NE(at, std::string::npos) << "ExecStart does not run " << kInstalledProgram;
    service.replace(at + 10, kInstalledProgram.size(), VELTHAR_PROGRAM);
    const std::string timer = ReadText(kTimer);
    ASSERT_FALSE(timer.empty()) << kTimer;
    EXPECT_EQ(Values(timer, "Unit"), std::vector<std::string>{})
        << "the timer starts the service of its own name";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    std::ofstream(folder + "/velthar-series.service") << service;
    std::ofstream(folder + "/velthar-series.timer") << timer;
    const std::string output = folder + "/verify.out";
    const std::string command = "cd " + folder +
                                " && systemd-analyze verify --man=no velthar-series.service "
                                "velthar-series.timer > " +
                                output + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(output);
    EXPECT_EQ(ReadText(output), "") << "systemd-analyze has remarks";
}

// The capture rights are exactly the node unit's.
TEST(SeriesUnitFileTest, HoldsTheNodeUnitsCaptureRights) {
    const std::string series = ReadText(kService);
    const std::string node = ReadText(kNodeUnit);
    for (const char* key : {"AmbientCapabilities", "CapabilityBoundingSet", "NoNewPrivileges"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(Values(node, key).empty());
        EXPECT_EQ(Values(series, key), Values(node, key));
    }
}

struct DefaultsRow {
    const char* name;
    std::vector<std::string> keptKeys;  // of the defaults file; empty: all
};

void PrintTo(const DefaultsRow& row, std::ostream* out) {
    *out << row.name;
}

class SeriesCommandTest : public ::testing::TestWithParam<DefaultsRow> {};

// The command, expanded with the shipped defaults file (or with only its
// node and client: the unit has a default for the rest), is a series that
// Velthar's command line accepts, against the file's node, with a JSON in
// the state folder and the metrics where the file says.
TEST_P(SeriesCommandTest, ExpandsToASeriesVeltharAccepts) {
    std::string defaults;
    std::istringstream in(ReadText(kDefaults));
    for (std::string line; std::getline(in, line);) {
        const std::string key = line.substr(0, line.find('='));
        const auto& kept = GetParam().keptKeys;
        if (kept.empty() || std::find(kept.begin(), kept.end(), key) != kept.end())
            defaults += line + "\n";
    }
    const std::map<std::string, std::string> environment = ServiceEnvironment(defaults);
    const CommandLine line = ParseExecStart(environment);
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.error;
    EXPECT_EQ(line.options.node, environment.at("VELTHAR_NODE"));
    EXPECT_EQ(line.options.client, environment.at("VELTHAR_CLIENT"));
    EXPECT_EQ(std::to_string(line.options.seconds), environment.at("VELTHAR_SECONDS"));
    EXPECT_EQ(line.options.metricsPath, environment.at("VELTHAR_METRICS"));
    EXPECT_EQ(line.options.jsonPath, kStateFolder + "/velthar-series/last-series.json");
    std::string tests;
    for (int test : line.options.tests)
        tests += (tests.empty() ? "" : ",") + std::to_string(test);
    EXPECT_EQ(tests, environment.at("VELTHAR_TESTS"));
}

INSTANTIATE_TEST_SUITE_P(Defaults, SeriesCommandTest,
                         ::testing::Values(DefaultsRow{"shipped_file", {}},
                                           DefaultsRow{"only_node_and_client",
                                                       {"VELTHAR_NODE", "VELTHAR_CLIENT"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ProtectSystem=strict leaves the file system read-only: every file the
// command writes lies in the state folder or in a folder the unit opens for
// writing.
TEST(SeriesUnitFileTest, EveryFileItWritesIsInAWritableFolder) {
    const std::string service = ReadText(kService);
    ASSERT_EQ(Values(service, "ProtectSystem"), std::vector<std::string>{"strict"});
    std::vector<std::string> writable;
    for (const std::string& name : Values(service, "StateDirectory"))
        writable.push_back(kStateFolder + "/" + name + "/");
    for (const std::string& paths : Values(service, "ReadWritePaths")) {
        for (std::string path : Words(paths))
            writable.push_back(Specifiers(path[0] == '-' ? path.substr(1) : path) + "/");
    }
    const std::map<std::string, std::string> environment = ServiceEnvironment(ReadText(kDefaults));
    const CommandLine line = ParseExecStart(environment);
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.error;
    for (const std::string& path : {line.options.jsonPath, line.options.metricsPath,
                                    Specifiers(environment.at("XDG_DATA_HOME")) + "/Velthar"}) {
        SCOPED_TRACE(path);
        bool inside = false;
        for (const std::string& folder : writable)
            inside = inside || path.rfind(folder, 0) == 0;
        EXPECT_TRUE(inside);
    }
}

}  // namespace
