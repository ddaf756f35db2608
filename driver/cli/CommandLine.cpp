#include "CommandLine.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "HistoryStore.h"
#include "TypedAddress.h"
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

using Family = IpAddress::Family;
using Fault = TypedAddress::Fault;

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// --node as TypedAddress reads it, or why not.
std::optional<TypedAddress> ReadNodeOption(const std::string& text, std::string* error) {
    const TypedAddressReading reading = ReadNodeText(text);
    if (reading.address)
        return reading.address;
    *error = "--node needs an IPv4 or IPv6 address or a host name, not " + Quoted(text);
    if (reading.fault != Fault::NotAName)
        *error += ": " + reading.reason;
    return std::nullopt;
}

std::optional<TypedAddress> ReadClientOption(const std::string& text, std::string* error) {
    const TypedAddressReading reading = ReadClientText(text);
    if (reading.address)
        return reading.address;
    if (reading.fault == Fault::NotAnAddress)
        *error = "--client needs an IPv4 or IPv6 address of this machine, not " + Quoted(text) +
                 ": " + reading.reason;
    else
        *error = "--client needs a dotted IPv4 address, not " + Quoted(text);
    return std::nullopt;
}

const char* FamilyOption(Family family) {
    return family == Family::V4 ? "-4" : "-6";
}

// -4 or -6 against the addresses given, and the two addresses against each
// other: one family for the whole series. "" when they go together.
std::string FamilyConflict(std::optional<Family> chosen, const TypedAddress& node,
                           const TypedAddress& client) {
    const std::optional<Family> clientFamily = client.Family();
    if (chosen) {
        for (const auto& [option, address] :
             {std::pair<const char*, const TypedAddress*>{"--node", &node},
              {"--client", &client}}) {
            const std::optional<Family> family = address->Family();
            if (family && *family != *chosen)
                return std::string(FamilyOption(*chosen)) + " asks for " + FamilyName(*chosen) +
                       ", but " + option + " " + Quoted(address->text) + " is an " +
                       FamilyName(*family) + " address";
        }
    }
    const std::optional<Family> nodeFamily = node.Family();
    if (nodeFamily && clientFamily && *nodeFamily != *clientFamily)
        return "--node " + Quoted(node.text) + " is an " + FamilyName(*nodeFamily) +
               " address and --client " + Quoted(client.text) + " an " + FamilyName(*clientFamily) +
               " one: both need the same IP version";
    return std::string();
}

using HistoryCommand = HistoryOptions::Command;

// The options each --history command takes, beside --history-db; true
// for those with a value.
const std::map<std::string, bool>& HistoryOptionsOf(HistoryCommand command) {
    static const std::map<std::string, bool> list{
        {"--node", true}, {"--since", true}, {"--until", true}, {"--json", false}};
    static const std::map<std::string, bool> show{
        {"--json", true}, {"--save", true}, {"--png", true}};
    static const std::map<std::string, bool> none;
    switch (command) {
        case HistoryCommand::List:
            return list;
        case HistoryCommand::Show:
            return show;
        case HistoryCommand::Delete:
            break;
    }
    return none;
}

const char* HistoryCommandName(HistoryCommand command) {
    switch (command) {
        case HistoryCommand::List:
            return "list";
        case HistoryCommand::Show:
            return "show";
        case HistoryCommand::Delete:
            break;
    }
    return "delete";
}

// The command named after --history ("--history list" or "--history=list").
std::optional<std::string> HistoryCommandText(const std::vector<std::string>& arguments,
                                              size_t* at) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--history") {
            *at = i;
            return i + 1 < arguments.size() ? arguments[i + 1] : std::string();
        }
        if (arguments[i].rfind("--history=", 0) == 0) {
            *at = i;
            return arguments[i].substr(std::string("--history=").size());
        }
    }
    return std::nullopt;
}

CommandLine ParseHistory(const std::vector<std::string>& arguments, size_t commandAt,
                         const std::string& commandText) {
    CommandLine line;
    line.action = CommandLine::Action::History;
    HistoryOptions& history = line.history;
    if (commandText == "list")
        history.command = HistoryCommand::List;
    else if (commandText == "show")
        history.command = HistoryCommand::Show;
    else if (commandText == "delete")
        history.command = HistoryCommand::Delete;
    else
        return Fail("--history needs list, show ID or delete ID, not '" + commandText + "'");
    const bool separateCommand = arguments[commandAt] == "--history";
    const std::string name = HistoryCommandName(history.command);
    const std::map<std::string, bool>& known = HistoryOptionsOf(history.command);

    std::map<std::string, std::string> given;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i == commandAt) {
            i += separateCommand ? 1 : 0;
            continue;
        }
        std::string option = arguments[i];
        if (option.rfind("-", 0) != 0) {
            if (history.command != HistoryCommand::List && history.id.empty()) {
                history.id = option;
                continue;
            }
            return Fail("unexpected argument " + option);
        }
        std::string value;
        bool hasValue = false;
        const size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            hasValue = true;
        }
        const auto found = known.find(option);
        const bool isDb = option == "--history-db";
        if (!isDb && found == known.end()) {
            if (option == "--history")
                return Fail("option --history given twice");
            return Fail("option " + option + " does not go with --history " + name);
        }
        const bool valued = isDb || found->second;
        if (!valued && hasValue)
            return Fail("option " + option + " takes no value with --history " + name);
        if (valued && !hasValue) {
            if (i + 1 >= arguments.size())
                return Fail("option " + option + " needs a value");
            value = arguments[++i];
        }
        if (valued && value.empty())
            return Fail("option " + option + " needs a value");
        if (given.count(option) != 0)
            return Fail("option " + option + " given twice");
        given[option] = value;
    }

    if (history.command != HistoryCommand::List && history.id.empty())
        return Fail("--history " + name + " needs the series' ID (see --history list)");
    history.historyDb = given["--history-db"];
    std::string urlError;
    if (!history.historyDb.empty() && !HistoryStore::CheckUrl(history.historyDb, &urlError))
        return Fail("--history-db: " + urlError);
    history.node = given["--node"];
    // Stored series name an IPv6 node in RFC 5952's form.
    const TypedAddressReading node = ReadNodeText(history.node);
    if (node.address && node.address->kind == TypedAddress::Kind::Ipv6 && !node.address->port)
        history.node = node.address->text;
    for (const auto& [option, endOfDay] : {std::pair<const char*, bool>{"--since", false},
                                           std::pair<const char*, bool>{"--until", true}}) {
        if (given.count(option) == 0)
            continue;
        const QDateTime time = CommandLine::ReadDate(given[option], endOfDay);
        if (!time.isValid())
            return Fail(std::string(option) + " needs a date (2026-03-01) or a time (" +
                        "2026-03-01T10:00:00Z), not '" + given[option] + "'");
        (std::string(option) == "--since" ? history.since : history.until) = time;
    }
    if (history.command == HistoryCommand::List)
        history.listJson = given.count("--json") != 0;
    else
        history.jsonPath = given["--json"];
    history.savePath = given["--save"];
    history.pngFolder = given["--png"];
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

    size_t commandAt = 0;
    if (const std::optional<std::string> command = HistoryCommandText(arguments, &commandAt))
        return ParseHistory(arguments, commandAt, *command);

    static const char* const kValued[] = {"--node",       "--client", "--port", "--seconds",
                                          "--tests",      "--save",   "--json", "--png",
                                          "--history-db", "--metrics"};
    std::map<std::string, std::string> given;
    bool noHistory = false;
    std::vector<std::string> familyOptions;  // -4, -6
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        if (name == "--no-history") {
            if (noHistory)
                return Fail("option --no-history given twice");
            noHistory = true;
            continue;
        }
        if (name == "-4" || name == "-6") {
            if (std::find(familyOptions.begin(), familyOptions.end(), name) != familyOptions.end())
                return Fail("option " + name + " given twice");
            familyOptions.push_back(name);
            continue;
        }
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
    std::string error;
    const std::optional<TypedAddress> node = ReadNodeOption(given["--node"], &error);
    if (!node)
        return Fail(error);
    options.node = node->text;
    if (given.count("--client") == 0)
        return Fail("--client ADDRESS is required");
    const std::optional<TypedAddress> client = ReadClientOption(given["--client"], &error);
    if (!client)
        return Fail(error);
    options.client = client->text;
    if (given.count("--port") != 0) {
        const std::optional<uint32_t> port = ReadOptionNumber(given["--port"], 1, 65535);
        if (!port)
            return Fail("--port needs a number from 1 to 65535, not '" + given["--port"] + "'");
        options.port = static_cast<uint16_t>(*port);
        if (node->port && *node->port != options.port)
            return Fail("--node " + Quoted(given["--node"]) + " names port " +
                        std::to_string(*node->port) + " and --port " + given["--port"] +
                        " another: give the port once");
    }
    if (node->port)
        options.port = *node->port;
    if (familyOptions.size() > 1)
        return Fail("-4 and -6 exclude each other");
    if (!familyOptions.empty())
        options.family = familyOptions.front() == "-4" ? Family::V4 : Family::V6;
    if (const std::string conflict = FamilyConflict(options.family, *node, *client);
        !conflict.empty())
        return Fail(conflict);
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
    for (const char* path : {"--save", "--json", "--png", "--metrics", "--history-db"}) {
        if (given.count(path) != 0 && given[path].empty())
            return Fail(std::string("option ") + path + " needs a value");
    }
    options.savePath = given["--save"];
    options.jsonPath = given["--json"];
    options.pngFolder = given["--png"];
    options.metricsPath = given["--metrics"];
    options.historyDb = given["--history-db"];
    std::string urlError;
    if (!options.historyDb.empty() && !HistoryStore::CheckUrl(options.historyDb, &urlError))
        return Fail("--history-db: " + urlError);
    if (noHistory && !options.historyDb.empty())
        return Fail("--no-history and --history-db exclude each other");
    options.storeHistory = !noHistory;
    line.action = Action::Run;
    return line;
}

QDateTime CommandLine::ReadDate(const std::string& text, bool endOfDay) {
    const QString given = QString::fromStdString(text);
    const QDate day = QDate::fromString(given, Qt::ISODate);
    if (day.isValid() && given.size() == 10)
        return endOfDay ? QDateTime(day, QTime(23, 59, 59)) : QDateTime(day, QTime(0, 0));
    // A time needs the "T" and at least hours and minutes.
    if (given.size() < 16 || given[10] != QLatin1Char('T'))
        return QDateTime();
    return QDateTime::fromString(given, Qt::ISODate);
}

std::string CommandLine::Usage() {
    return "Usage: Velthar\n"
           "       Velthar --node HOST --client ADDRESS [--port N] [-4 | -6] [--seconds N]\n"
           "               [--tests 1,2,5] [--save FILE.xml] [--json FILE|-] [--png DIR]\n"
           "               [--metrics FILE.prom]\n"
           "               [--no-history | --history-db URL]\n"
           "       Velthar --history list [--node HOST] [--since DATE] [--until DATE] [--json]\n"
           "       Velthar --history show ID [--json FILE|-] [--save FILE.xml] [--png DIR]\n"
           "       Velthar --history delete ID\n"
           "\n"
           "Without arguments the window opens. With them, one series of tests runs\n"
           "against the node without a window, as Start would with these values.\n"
           "\n"
           "  --node HOST        the node's address or host name (required): 192.0.2.10,\n"
           "                     2001:db8::10, fe80::10%eth0 (link-local, with its\n"
           "                     interface), node.example; with a port 192.0.2.10:20000\n"
           "                     or [2001:db8::10]:20000\n"
           "  --client ADDRESS   local IPv4 or IPv6 address to send from and capture on\n"
           "                     (required), of the same IP version as the node\n"
           "  --port N           the node's port, 1 to 65535 (20000, or the port of --node)\n"
           "  -4, -6             look the node's host name up as IPv4 only or IPv6 only\n"
           "                     (default: the IP version of --client)\n"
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
           "  --no-history       do not store the series in the history\n"
           "  --history-db URL   the history: a SQLite file (sqlite:///FILE or a path) or\n"
           "                     postgresql://user@host:port/dbname (the password from\n"
           "                     PGPASSWORD or ~/.pgpass); default $VELTHAR_HISTORY_DB,\n"
           "                     else ~/.local/share/Velthar/history.sqlite\n"
           "  --history list     the stored series, newest first, one line each (--json:\n"
           "                     a JSON array); --node, --since, --until choose (a DATE is\n"
           "                     2026-03-01 or 2026-03-01T10:00:00Z, local time without a zone)\n"
           "  --history show ID  one stored series as a table, or as --json, --save, --png\n"
           "  --history delete ID  removes one stored series\n"
           "  --help, --version  print this text or the version, and exit\n"
           "\n"
           "Exit status: 0 every test ran to its end; 1 the series could not start;\n"
           "2 bad options or an unknown series ID; 3 the node stopped or closed the\n"
           "connection; 4 a file could not be written or the history could not be reached;\n"
           "129, 130 or 143 stopped by SIGHUP, SIGINT or SIGTERM.\n";
}
