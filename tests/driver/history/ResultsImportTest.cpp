// A results file taken into the history: what the stored series holds, and
// that the same series is stored once however often it is imported.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "HistoryStore.h"
#include "ResultsImport.h"

namespace {

TestResults Example(int32_t first) {
    TestResults results{};
    results[0].name = "Test Averages";
    results[0].download = {first, 20};
    results[0].max = 20;
    results[2].name = "TCP - Upload test";
    results[2].upload = {5, 6, 7};
    results[2].max = 398614;  // a max its samples never reached
    results[5].name = "UDP - Upload test";
    results[5].download = {1};
    results[5].max = 1;
    return results;
}

class ResultsImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        url = "sqlite://" + folder.filePath(QStringLiteral("history.sqlite")).toStdString();
        std::string error;
        store = HistoryStore::Open(url, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    std::string Write(const QString& name, const TestResults& results) {
        const std::string path = folder.filePath(name).toStdString();
        std::string error;
        EXPECT_TRUE(WriteResultsFile(kResultCount, path, results, &error)) << error;
        return path;
    }
    std::size_t StoredCount() {
        std::string error;
        const auto summaries = store->List(HistoryFilter{}, &error);
        EXPECT_TRUE(summaries.has_value()) << error;
        return summaries ? summaries->size() : 0;
    }

    QTemporaryDir folder;
    std::string url;
    std::unique_ptr<HistoryStore> store;
    XmlResultsReader reader;
};

TEST_F(ResultsImportTest, TheRecordHoldsTheFilesSeries) {
    const std::string path = Write(QStringLiteral("a.xml"), Example(10));
    const QDateTime changed = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
    {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(changed, QFileDevice::FileModificationTime));
    }
    std::string error;
    const std::optional<SeriesRecord> record = RecordFromResultsFile(reader, path, &error);
    ASSERT_TRUE(record.has_value()) << error;
    EXPECT_EQ(record->startTime, "2026-03-04T05:06:07Z");
    EXPECT_EQ(record->testSeconds, 3);
    EXPECT_EQ(record->tests, (std::vector<int>{2, 5}));
    EXPECT_EQ(record->results[2].upload, (std::vector<int32_t>{5, 6, 7}));
    EXPECT_EQ(record->results[2].max, 7) << "the max is the samples'";
    EXPECT_EQ(record->results[0].download, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(record->results[2].name, "TCP - Upload test");
    EXPECT_TRUE(record->node.empty());
    EXPECT_FALSE(record->fingerprint.empty());

    // A file that is not a results file stores nothing.
    const std::string broken = folder.filePath(QStringLiteral("broken.xml")).toStdString();
    QFile file(QString::fromStdString(broken));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<NetTest><Test>");
    file.close();
    EXPECT_EQ(ImportResultsFile(*store, reader, broken, &error), HistoryStore::AddOutcome::Failed);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(StoredCount(), 0u);
}

TEST_F(ResultsImportTest, ImportingTheSameSeriesTwiceStoresItOnce) {
    const std::string path = Write(QStringLiteral("a.xml"), Example(10));
    std::string error;
    EXPECT_EQ(ImportResultsFile(*store, reader, path, &error), HistoryStore::AddOutcome::Added)
        << error;
    EXPECT_EQ(ImportResultsFile(*store, reader, path, &error),
              HistoryStore::AddOutcome::AlreadyStored)
        << error;
    EXPECT_EQ(StoredCount(), 1u);

    // A copy under another name and date is the same series.
    const QString copy = folder.filePath(QStringLiteral("copy.xml"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(path), copy));
    {
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3),
                                     QFileDevice::FileModificationTime));
    }
    EXPECT_EQ(ImportResultsFile(*store, reader, copy.toStdString(), &error),
              HistoryStore::AddOutcome::AlreadyStored);
    EXPECT_EQ(StoredCount(), 1u);

    // Another series is another entry, and survives a store opened anew.
    const std::string other = Write(QStringLiteral("b.xml"), Example(11));
    EXPECT_EQ(ImportResultsFile(*store, reader, other, &error), HistoryStore::AddOutcome::Added);
    store = HistoryStore::Open(url, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(ImportResultsFile(*store, reader, other, &error),
              HistoryStore::AddOutcome::AlreadyStored);
    EXPECT_EQ(StoredCount(), 2u);
}

}  // namespace
