// Public within the driver. `Velthar --history list|show|delete`: the
// stored series from the command line, through the same HistoryStore as
// the window.
#pragma once

#include <QJsonArray>
#include <ostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "HistoryStore.h"

// The whole command as the program runs it: makes the Qt application (an
// offscreen GUI one for --png) and returns the exit status.
int RunHistoryCommand(const HistoryOptions& options, int argc, char* argv[]);

// The command in a running application; lines and JSON to `out`, failures
// to `errors`. The store is options.historyDb, else $VELTHAR_HISTORY_DB,
// else the default file. Exit statuses as HeadlessDriver's: 2 for an
// unknown ID (nothing is touched), 4 when the store cannot be reached or a
// file cannot be written.
int RunHistory(const HistoryOptions& options, std::ostream& out, std::ostream& errors);

// One line of `--history list`: id, start, node, client, test length, end,
// and each test's average download/upload in KB/s.
std::string SummaryLine(const SeriesSummary& summary);
// `--history list --json`: one object per series.
QJsonArray SummariesJson(const std::vector<SeriesSummary>& summaries);
