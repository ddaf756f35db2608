#include "HistoryCommand.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "GradeTable.h"
#include "GraphExport.h"
#include "HeadlessDriver.h"
#include "JsonReport.h"
#include "ResultsFile.h"

namespace {

std::string Rounded(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(0) << value;
    return text.str();
}

int List(HistoryStore& store, const HistoryOptions& options, std::ostream& out,
         std::ostream& errors) {
    std::string error;
    const auto summaries = store.List({options.node, options.since, options.until}, &error);
    if (!summaries) {
        errors << "Velthar: cannot list " << store.Name() << ": " << error << "\n";
        return HeadlessDriver::kFileFailed;
    }
    if (options.listJson) {
        out << QJsonDocument(SummariesJson(*summaries))
                   .toJson(QJsonDocument::Indented)
                   .toStdString();
        return HeadlessDriver::kFinished;
    }
    for (const SeriesSummary& summary : *summaries)
        out << SummaryLine(summary) << "\n";
    return HeadlessDriver::kFinished;
}

bool WriteJson(const SeriesRecord& record, const std::string& path, std::ostream& out,
               std::string* error) {
    const std::string json = FormatSeriesJson(record);
    if (path != "-")
        return WriteWholeFile(path, json, error);
    out << json;
    out.flush();
    if (out)
        return true;
    *error = "cannot write the JSON to standard output";
    return false;
}

int Show(HistoryStore& store, const HistoryOptions& options, std::ostream& out,
         std::ostream& errors) {
    std::string error;
    const std::optional<SeriesRecord> record = store.Load(options.id, &error);
    if (!record) {
        if (!error.empty()) {
            errors << "Velthar: cannot read " << store.Name() << ": " << error << "\n";
            return HeadlessDriver::kFileFailed;
        }
        errors << "Velthar: no series with the ID '" << options.id << "' in the history\n";
        return HeadlessDriver::kUsage;
    }
    const bool anyFile =
        !options.jsonPath.empty() || !options.savePath.empty() || !options.pngFolder.empty();
    if (options.jsonPath != "-") {
        // The series' first line as the run printed it, and its table.
        out << "Velthar series " << record->id << ": " << record->startTime << ", node "
            << record->node << " port " << record->port << ", client " << record->client << ", "
            << record->testSeconds << " s each, " << SeriesEndName(record->end) << "\n";
        if (!anyFile)
            out << ResultsTable(record->tests, record->results).substr(1) << "\n"
                << GradeTable(record->tests, record->results, record->idleLatency.medianMs) << "\n";
    }
    bool written = true;
    if (!options.savePath.empty() &&
        !WriteResultsFile(kResultCount, options.savePath, record->results, &error)) {
        errors << "Velthar: " << error << "\n";
        written = false;
    }
    if (!options.jsonPath.empty() && !WriteJson(*record, options.jsonPath, out, &error)) {
        errors << "Velthar: " << error << "\n";
        written = false;
    }
    if (!options.pngFolder.empty() &&
        !WriteGraphImages(options.pngFolder, HeadlessGraphGeometry(), record->results,
                          record->testSeconds, &error, record->idleLatency.medianMs)) {
        errors << "Velthar: " << error << "\n";
        written = false;
    }
    return written ? HeadlessDriver::kFinished : HeadlessDriver::kFileFailed;
}

int Delete(HistoryStore& store, const HistoryOptions& options, std::ostream& out,
           std::ostream& errors) {
    std::string error;
    const std::optional<SeriesRecord> known = store.Load(options.id, &error);
    if (!known && error.empty()) {
        errors << "Velthar: no series with the ID '" << options.id << "' in the history\n";
        return HeadlessDriver::kUsage;
    }
    if (!known || !store.Remove({options.id}, &error)) {
        errors << "Velthar: cannot delete from " << store.Name() << ": " << error << "\n";
        return HeadlessDriver::kFileFailed;
    }
    out << "Deleted series " << options.id << " (" << known->startTime << ", node " << known->node
        << ").\n";
    return HeadlessDriver::kFinished;
}

}  // namespace

std::string SummaryLine(const SeriesSummary& summary) {
    std::ostringstream line;
    line << summary.id << "  " << summary.startTime << "  node " << summary.node << "  client "
         << summary.client << "  " << summary.testSeconds << " s  " << SeriesEndName(summary.end);
    for (int test : summary.tests) {
        if (test < 1 || test >= kResultCount)
            continue;
        const auto& download = summary.averageDownload[test];
        const auto& upload = summary.averageUpload[test];
        line << "  " << test << ": " << (download ? Rounded(*download) : "-") << "/"
             << (upload ? Rounded(*upload) : "-");
    }
    line << " KB/s";
    return line.str();
}

QJsonArray SummariesJson(const std::vector<SeriesSummary>& summaries) {
    QJsonArray array;
    for (const SeriesSummary& summary : summaries) {
        QJsonArray tests;
        for (int test : summary.tests) {
            if (test < 1 || test >= kResultCount)
                continue;
            const auto average = [](const std::optional<double>& value) {
                return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
            };
            tests.append(QJsonObject{{"id", test},
                                     {"average_download", average(summary.averageDownload[test])},
                                     {"average_upload", average(summary.averageUpload[test])}});
        }
        array.append(QJsonObject{{"id", QString::fromStdString(summary.id)},
                                 {"start_time", QString::fromStdString(summary.startTime)},
                                 {"node", QString::fromStdString(summary.node)},
                                 {"client", QString::fromStdString(summary.client)},
                                 {"port", summary.port},
                                 {"test_seconds", summary.testSeconds},
                                 {"end", SeriesEndName(summary.end)},
                                 {"tests", tests}});
    }
    return array;
}

int RunHistory(const HistoryOptions& options, std::ostream& out, std::ostream& errors) {
    if (options.command != HistoryOptions::Command::List &&
        QUuid::fromString(QString::fromStdString(options.id)).isNull()) {
        errors << "Velthar: '" << options.id
               << "' is not a series ID (see --history list)\nTry 'Velthar --help' for more.\n";
        return HeadlessDriver::kUsage;
    }
    const std::string url =
        options.historyDb.empty() ? HistoryStore::UrlFromEnvironment() : options.historyDb;
    std::string error;
    if (!HistoryStore::CheckUrl(url, &error)) {
        errors << "Velthar: VELTHAR_HISTORY_DB: " << error << "\n";
        return HeadlessDriver::kUsage;
    }
    const std::unique_ptr<HistoryStore> store = HistoryStore::Open(url, &error);
    if (!store) {
        errors << "Velthar: cannot open the history store " << HistoryStore::DisplayName(url)
               << ": " << error << "\n";
        return HeadlessDriver::kFileFailed;
    }
    switch (options.command) {
        case HistoryOptions::Command::List:
            return List(*store, options, out, errors);
        case HistoryOptions::Command::Show:
            return Show(*store, options, out, errors);
        case HistoryOptions::Command::Delete:
            break;
    }
    return Delete(*store, options, out, errors);
}

int RunHistoryCommand(const HistoryOptions& options, int argc, char* argv[]) {
    std::unique_ptr<QCoreApplication> application;
    if (!options.pngFolder.empty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("Velthar"));
    return RunHistory(options, std::cout, std::cerr);
}
