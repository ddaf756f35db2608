#include "ResultsImport.h"

#include <QDateTime>
#include <QFileInfo>
#include <algorithm>
#include <limits>

#include "protocol/TestProtocol.h"

namespace {

// Every record emptied and named as the window's reset names them, for the
// reader to fill (it keeps what it finds no element for).
TestResults EmptyRecords() {
    TestResults results{};
    results[0].name = "Test Averages";
    for (int test = kFirstTestId; test <= kLastTestId; ++test)
        results[static_cast<std::size_t>(test)].name = TestTitle(test);
    return results;
}

uint16_t LongestSampleList(const TestResults& results) {
    std::size_t longest = 0;
    for (const TestResult& record : results)
        longest = std::max({longest, record.download.size(), record.upload.size()});
    return static_cast<uint16_t>(
        std::min<std::size_t>(longest, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

std::optional<SeriesRecord> RecordFromResultsFile(XmlResultsReader& reader, const std::string& path,
                                                  std::string* error) {
    TestResults results = EmptyRecords();
    if (!reader.Read(path, results, error))
        return std::nullopt;
    SeriesRecord record;
    // A file's max may be one its samples never reached; the samples count.
    for (TestResult& result : results)
        result.max = LargestSample(result);
    record.results = std::move(results);
    record.fingerprint = ResultsFingerprint(record.results);
    record.testSeconds = LongestSampleList(record.results);
    for (int test = kFirstTestId; test <= kLastTestId; ++test) {
        const TestResult& result = record.results[static_cast<std::size_t>(test)];
        if (!result.download.empty() || !result.upload.empty())
            record.tests.push_back(test);
    }
    record.end = SeriesEnd::Finished;
    const QDateTime changed = QFileInfo(QString::fromStdString(path)).lastModified().toUTC();
    record.startTime = changed.toString(Qt::ISODate).toStdString();
    return record;
}

HistoryStore::AddOutcome ImportResultsFile(HistoryStore& store, XmlResultsReader& reader,
                                           const std::string& path, std::string* error) {
    const std::optional<SeriesRecord> record = RecordFromResultsFile(reader, path, error);
    if (!record)
        return HistoryStore::AddOutcome::Failed;
    return store.Add(*record, nullptr, error);
}
