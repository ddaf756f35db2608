// The history's options on the command line as one table: the series'
// --no-history and --history-db, and `--history list|show|delete`.
#include <QTimeZone>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"

namespace {

using Action = CommandLine::Action;
using Command = HistoryOptions::Command;

const std::vector<std::string> kSeries{"--node", "198.18.0.1", "--client", "198.18.0.2"};
constexpr const char* kId = "8a4f3f4e-3a6b-4bd5-9d43-1b2c3d4e5f60";

std::vector<std::string> Series(std::vector<std::string> more) {
    std::vector<std::string> all = kSeries;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

template <typename Fn>
HistoryOptions History(Command command, Fn change) {
    HistoryOptions options;
    options.command = command;
    change(options);
    return options;
}

HistoryOptions History(Command command) {
    return History(command, [](HistoryOptions&) {});
}

QDateTime Utc(int day, int hour, int minute = 0) {
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute), QTimeZone::utc());
}

struct HistoryRow {
    const char* name;
    std::vector<std::string> arguments;
    Action action;
    // Action::Run: whether the series is stored, and where.
    bool storeHistory = true;
    std::string historyDb;
    HistoryOptions history;  // Action::History
    std::string errorPart;   // Action::Error
};

HistoryRow Run(const char* name, std::vector<std::string> more, bool store, std::string db) {
    return {name, Series(std::move(more)), Action::Run, store, std::move(db), {}, ""};
}
HistoryRow Hist(const char* name, std::vector<std::string> arguments, HistoryOptions history) {
    return {name, std::move(arguments), Action::History, true, "", std::move(history), ""};
}
HistoryRow Error(const char* name, std::vector<std::string> arguments, std::string part) {
    return {name, std::move(arguments), Action::Error, true, "", {}, std::move(part)};
}

void PrintTo(const HistoryRow& row, std::ostream* out) {
    *out << row.name;
}

class HistoryCommandLineTest : public ::testing::TestWithParam<HistoryRow> {};

TEST_P(HistoryCommandLineTest, ParsesOrRefuses) {
    const HistoryRow& row = GetParam();
    const CommandLine line = CommandLine::Parse(row.arguments);
    ASSERT_EQ(line.action, row.action) << line.error;
    if (row.action == Action::Run) {
        EXPECT_EQ(line.options.storeHistory, row.storeHistory);
        EXPECT_EQ(line.options.historyDb, row.historyDb);
    }
    if (row.action == Action::History) {
        const HistoryOptions& got = line.history;
        EXPECT_EQ(got.command, row.history.command);
        EXPECT_EQ(got.id, row.history.id);
        EXPECT_EQ(got.node, row.history.node);
        EXPECT_EQ(got.since, row.history.since) << got.since.toString().toStdString();
        EXPECT_EQ(got.until, row.history.until) << got.until.toString().toStdString();
        EXPECT_EQ(got.listJson, row.history.listJson);
        EXPECT_EQ(got.jsonPath, row.history.jsonPath);
        EXPECT_EQ(got.savePath, row.history.savePath);
        EXPECT_EQ(got.pngFolder, row.history.pngFolder);
        EXPECT_EQ(got.historyDb, row.history.historyDb);
    }
    if (row.action == Action::Error) {
        EXPECT_NE(line.error.find(row.errorPart), std::string::npos) << line.error;
        EXPECT_EQ(line.error.find('\n'), std::string::npos) << "one line";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, HistoryCommandLineTest,
    ::testing::Values(
        Run("series_stored_by_default", {}, true, ""),
        Run("no_history", {"--no-history"}, false, ""),
        Run("history_db", {"--history-db", "postgresql://team@db:5433/velthar"}, true,
            "postgresql://team@db:5433/velthar"),
        Run("history_db_file", {"--history-db=/srv/h.sqlite"}, true, "/srv/h.sqlite"),
        Error("no_history_twice", Series({"--no-history", "--no-history"}), "twice"),
        Error("no_history_with_db", Series({"--no-history", "--history-db", "a.sqlite"}),
              "exclude"),
        Error("history_db_empty", Series({"--history-db="}), "needs a value"),
        Error("history_db_password", Series({"--history-db", "postgresql://u:pw@db/h"}),
              "PGPASSWORD"),
        Error("history_db_unknown_kind", Series({"--history-db", "mysql://db/h"}), "mysql"),
        Hist("list", {"--history", "list"}, History(Command::List)),
        Hist("list_equals_form", {"--history=list"}, History(Command::List)),
        Hist("list_everything",
             {"--history", "list", "--node", "node-a", "--since", "2026-03-01T10:00:00Z", "--until",
              "2026-03-02T12:30+02:00", "--json", "--history-db", "h.sqlite"},
             History(Command::List,
                     [](HistoryOptions& o) {
                         o.node = "node-a";
                         o.since = Utc(1, 10);
                         o.until = Utc(2, 10, 30);
                         o.listJson = true;
                         o.historyDb = "h.sqlite";
                     })),
        // Stored series name an IPv6 node in RFC 5952's form.
        Hist("list_ipv6_node", {"--history", "list", "--node", "[2001:DB8:0::1]"},
             History(Command::List, [](HistoryOptions& o) { o.node = "2001:db8::1"; })),
        Hist("list_whole_days",
             {"--since", "2026-03-01", "--history", "list", "--until", "2026-03-02"},
             History(Command::List,
                     [](HistoryOptions& o) {
                         o.since = QDateTime(QDate(2026, 3, 1), QTime(0, 0));
                         o.until = QDateTime(QDate(2026, 3, 2), QTime(23, 59, 59));
                     })),
        Hist("show", {"--history", "show", kId},
             History(Command::Show, [](HistoryOptions& o) { o.id = kId; })),
        Hist("show_files",
             {"--history", "show", kId, "--json", "-", "--save", "a.xml", "--png", "graphs"},
             History(Command::Show,
                     [](HistoryOptions& o) {
                         o.id = kId;
                         o.jsonPath = "-";
                         o.savePath = "a.xml";
                         o.pngFolder = "graphs";
                     })),
        Hist("delete", {"--history", "delete", kId},
             History(Command::Delete, [](HistoryOptions& o) { o.id = kId; })),
        Error("no_command", {"--history"}, "list, show ID or delete ID"),
        Error("unknown_command", {"--history", "purge"}, "'purge'"),
        Error("show_without_id", {"--history", "show"}, "needs the series' ID"),
        Error("delete_without_id", {"--history", "delete", "--history-db", "h.sqlite"},
              "needs the series' ID"),
        Error("two_ids", {"--history", "delete", kId, kId}, "unexpected argument"),
        Error("list_takes_no_id", {"--history", "list", kId}, "unexpected argument"),
        Error("since_not_a_date", {"--history", "list", "--since", "yesterday"}, "'yesterday'"),
        Error("until_impossible_day", {"--history", "list", "--until", "2026-02-30"}, "--until"),
        Error("since_without_minutes", {"--history", "list", "--since", "2026-03-01T10"},
              "--since"),
        Error("list_json_takes_no_file", {"--history", "list", "--json=out.json"}, "no value"),
        Error("save_with_list", {"--history", "list", "--save", "a.xml"},
              "--save does not go with --history list"),
        Error("node_with_show", {"--history", "show", kId, "--node", "x"},
              "--node does not go with --history show"),
        Error("json_with_delete", {"--history", "delete", kId, "--json", "-"}, "--json"),
        Error("series_option_with_history", {"--history", "list", "--client", "10.0.0.2"},
              "--client"),
        Error("history_twice", {"--history", "list", "--history", "list"}, "twice"),
        Error("show_value_missing", {"--history", "show", kId, "--save"}, "needs a value"),
        Error("list_bad_db", {"--history", "list", "--history-db", "postgres://db:0/h"}, "65535")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HistoryUsage, NamesTheHistoryOptions) {
    const std::string usage = CommandLine::Usage();
    for (const char* part : {"--no-history", "--history-db", "--history list", "--history show",
                             "--history delete", "--since", "--until", "PGPASSWORD"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
}

}  // namespace
