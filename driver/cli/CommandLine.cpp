#include "CommandLine.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "measure/TrafficFilter.h"
#include "toolkit/TextNumbers.h"

namespace {

// "1,2,5": test ids 1 to 6, sorted, repeats dropped.
bool ReadTests(const std::string& text, std::vector<int>* tests) {
    std::vector<int> ids;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::optional<uint32_t> id =
            ReadOptionNumber(std::string_view(text).substr(start, comma - start), 1, 6);
        if (!id)
            return false;
        ids.push_back(static_cast<int>(*id));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    *tests = ids;
    return true;
}

CommandLine Fail(std::string error) {
    CommandLine line;
    line.action = CommandLine::Action::Error;
    line.error = std::move(error);
    return line;
}

}  // namespace

CommandLine CommandLine::Parse(const std::vector<std::string>& arguments) {
    CommandLine line;
    if (arguments.empty())
        return line;  // the window
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            line.action = Action::Help;
            return line;
        }
        if (argument == "--version") {
            line.action = Action::Version;
            return line;
        }
    }

    static const char* const kValued[] = {"--node", "--client", "--port", "--seconds", "--tests",
                                          "--save", "--json",   "--png",  "--metrics"};
    std::map<std::string, std::string> given;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = name.find('=');
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
            if (name.rfind("-", 0) == 0)
                return Fail("unknown option " + name);
            return Fail("unexpected argument " + name);
        }
        if (!hasValue) {
            if (i + 1 >= arguments.size())
                return Fail("option " + name + " needs a value");
            value = arguments[++i];
        }
        if (given.count(name) != 0)
            return Fail("option " + name + " given twice");
        given[name] = value;
    }

    HeadlessOptions& options = line.options;
    if (given.count("--node") == 0 || given["--node"].empty())
        return Fail("--node HOST is required");
    options.node = given["--node"];
    if (given.count("--client") == 0)
        return Fail("--client ADDRESS is required");
    options.client = given["--client"];
    if (!IsDottedQuad(options.client))
        return Fail("--client needs a dotted IPv4 address, not '" + options.client + "'");
    if (given.count("--port") != 0) {
        const std::optional<uint32_t> port = ReadOptionNumber(given["--port"], 1, 65535);
        if (!port)
            return Fail("--port needs a number from 1 to 65535, not '" + given["--port"] + "'");
        options.port = static_cast<uint16_t>(*port);
    }
    if (given.count("--seconds") != 0) {
        const std::optional<uint32_t> seconds = ReadOptionNumber(given["--seconds"], 1, 65535);
        if (!seconds)
            return Fail("--seconds needs a number from 1 to 65535, not '" + given["--seconds"] +
                        "'");
        options.seconds = static_cast<uint16_t>(*seconds);
    }
    if (given.count("--tests") != 0 && !ReadTests(given["--tests"], &options.tests))
        return Fail("--tests needs test numbers from 1 to 6 separated by commas, not '" +
                    given["--tests"] + "'");
    for (const char* path : {"--save", "--json", "--png", "--metrics"}) {
        if (given.count(path) != 0 && given[path].empty())
            return Fail(std::string("option ") + path + " needs a value");
    }
    options.savePath = given["--save"];
    options.jsonPath = given["--json"];
    options.pngFolder = given["--png"];
    options.metricsPath = given["--metrics"];
    line.action = Action::Run;
    return line;
}

std::string CommandLine::Usage() {
    return "Usage: Velthar\n"
           "       Velthar --node HOST --client ADDRESS [--port N] [--seconds N]\n"
           "               [--tests 1,2,5] [--save FILE.xml] [--json FILE|-] [--png DIR]\n"
           "               [--metrics FILE.prom]\n"
           "\n"
           "Without arguments the window opens. With them, one series of tests runs\n"
           "against the node without a window, as Start would with these values.\n"
           "\n"
           "  --node HOST        the node's address or host name (required)\n"
           "  --client ADDRESS   local IPv4 address to send from and capture on (required)\n"
           "  --port N           the node's port, 1 to 65535 (20000)\n"
           "  --seconds N        length of each test in seconds, 1 to 65535 (30)\n"
           "  --tests LIST       tests to run, numbers 1 to 6 separated by commas (all):\n"
           "                     1 TCP upload, 2 TCP download, 3 TCP upload/download,\n"
           "                     4 UDP upload, 5 UDP download, 6 UDP upload/download\n"
           "  --save FILE.xml    write the results file, as File > Save Test does\n"
           "  --json FILE|-      write the results as JSON (- for standard output;\n"
           "                     progress then goes to standard error)\n"
           "  --png DIR          write the seven graphs as DIR/test-0.png ... test-6.png\n"
           "  --metrics FILE     write the series' summary in Prometheus' text format,\n"
           "                     for node_exporter's textfile collector (FILE.prom)\n"
           "  --help, --version  print this text or the version, and exit\n"
           "\n"
           "Exit status: 0 every test ran to its end; 1 the series could not start;\n"
           "2 bad options; 3 the node stopped or closed the connection; 4 a file could\n"
           "not be written; 129, 130 or 143 stopped by SIGHUP, SIGINT or SIGTERM.\n";
}
