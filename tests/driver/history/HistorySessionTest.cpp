// The window's store on the session's thread: every task runs there, in
// the order queued, with the store opened once per URL; a store that cannot
// be opened is named to the task and tried again by the next one.
#include <QDir>
#include <QTemporaryDir>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HistorySession.h"

namespace {

struct Seen {
    std::thread::id thread;
    const HistoryStore* store = nullptr;
    std::string openError;
    std::size_t listed = 0;
};

class HistorySessionTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }
    std::string Url(const char* name) const {
        return "sqlite://" + folder.filePath(QString::fromLatin1(name)).toStdString();
    }
    // Queues a task that lists the store and notes what it saw.
    void Queue(const std::string& url, int count = 1) {
        for (int i = 0; i < count; ++i) {
            session.Run(url, [this](HistoryStore* store, const std::string& openError) {
                Seen noted{std::this_thread::get_id(), store, openError, 0};
                std::string error;
                if (store)
                    noted.listed = store->List(HistoryFilter{}, &error)
                                       .value_or(std::vector<SeriesSummary>{})
                                       .size();
                const std::lock_guard guard(lock);
                seen.push_back(noted);
            });
        }
    }
    std::vector<Seen> All() {
        session.WaitUntilIdle();
        const std::lock_guard guard(lock);
        return seen;
    }

    QTemporaryDir folder;
    std::mutex lock;
    std::vector<Seen> seen;
    HistorySession session;  // last: ends before what its tasks write to
};

TEST_F(HistorySessionTest, TasksRunInOrderOnOneThreadWithOneStorePerUrl) {
    Queue(Url("a.sqlite"), 3);
    Queue(Url("b.sqlite"));
    const std::vector<Seen> all = All();
    ASSERT_EQ(all.size(), 4u);
    for (const Seen& noted : all) {
        EXPECT_NE(noted.thread, std::this_thread::get_id());
        EXPECT_EQ(noted.thread, all[0].thread);
        EXPECT_NE(noted.store, nullptr) << noted.openError;
    }
    EXPECT_EQ(all[1].store, all[0].store) << "the store was opened again for the same URL";
    EXPECT_EQ(all[2].store, all[0].store);
}

TEST_F(HistorySessionTest, AStoreThatCannotBeOpenedIsTriedAgain) {
    // A folder where the database file would have to be.
    const std::string blocked = Url("blocked");
    ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("blocked"))));
    Queue(blocked);
    ASSERT_EQ(All().size(), 1u);
    EXPECT_EQ(All()[0].store, nullptr);
    EXPECT_FALSE(All()[0].openError.empty());

    ASSERT_TRUE(QDir(folder.filePath(QStringLiteral("blocked"))).removeRecursively());
    Queue(blocked);
    const std::vector<Seen> all = All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[1].store, nullptr) << all[1].openError;
}

}  // namespace
