// The window's series stored on the writer's thread: every record queued is
// stored or reported, also those queued just before the writer ends, and a
// store that cannot be reached is named in the report.
#include <QTemporaryDir>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HistoryStore.h"
#include "HistoryWriter.h"

namespace {

struct Reports {
    std::mutex lock;
    std::vector<std::pair<bool, std::string>> seen;

    HistoryWriter::Report Collect() {
        return [this](bool stored, const std::string& error) {
            const std::lock_guard guard(lock);
            seen.emplace_back(stored, error);
        };
    }
    std::vector<std::pair<bool, std::string>> Seen() {
        const std::lock_guard guard(lock);
        return seen;
    }
};

SeriesRecord Series(int n) {
    SeriesRecord record;
    record.node = "node-" + std::to_string(n);
    record.startTime = "2026-12-14T18:40:" + std::to_string(10 + n) + "Z";
    record.testSeconds = 1;
    record.tests = {1};
    record.results[1].download = {1000 + n};
    return record;
}

std::vector<SeriesSummary> Listed(const std::string& url) {
    std::string error;
    const std::unique_ptr<HistoryStore> store = HistoryStore::Open(url, &error);
    EXPECT_NE(store, nullptr) << error;
    if (!store)
        return {};
    auto summaries = store->List(HistoryFilter{}, &error);
    EXPECT_TRUE(summaries.has_value()) << error;
    return summaries.value_or(std::vector<SeriesSummary>{});
}

TEST(HistoryWriterTest, StoresEveryQueuedSeriesBeforeItEnds) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string url =
        "sqlite://" + folder.filePath(QStringLiteral("history.sqlite")).toStdString();
    Reports reports;
    {
        HistoryWriter writer(reports.Collect());
        writer.Store(Series(1), url);
        writer.WaitUntilIdle();
        EXPECT_EQ(Listed(url).size(), 1u);
        // Queued from another thread, and left to the destructor.
        std::thread other([&] {
            for (int n = 2; n <= 5; ++n)
                writer.Store(Series(n), url);
        });
        other.join();
    }
    const auto seen = reports.Seen();
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& [stored, error] : seen)
        EXPECT_TRUE(stored) << error;
    const std::vector<SeriesSummary> listed = Listed(url);
    ASSERT_EQ(listed.size(), 5u);
    std::vector<std::string> nodes;
    for (const SeriesSummary& summary : listed)
        nodes.push_back(summary.node);
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::string>{"node-1", "node-2", "node-3", "node-4", "node-5"}));
}

TEST(HistoryWriterTest, AStoreThatCannotBeReachedIsNamedInTheReport) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A folder where the database file would have to be.
    const std::string path = folder.path().toStdString();
    const std::string good =
        "sqlite://" + folder.filePath(QStringLiteral("history.sqlite")).toStdString();
    Reports reports;
    {
        HistoryWriter writer(reports.Collect());
        writer.Store(Series(1), "sqlite://" + path);
        writer.Store(Series(2), good);  // the next one is not held up
        writer.WaitUntilIdle();
    }
    const auto seen = reports.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].first);
    EXPECT_NE(seen[0].second.find(path), std::string::npos) << seen[0].second;
    EXPECT_TRUE(seen[1].first) << seen[1].second;
    EXPECT_EQ(Listed(good).size(), 1u);
}

TEST(HistoryWriterTest, AWriterThatStoredNothingEndsAtOnce) {
    Reports reports;
    { HistoryWriter writer(reports.Collect()); }
    EXPECT_TRUE(reports.Seen().empty());
}

}  // namespace
