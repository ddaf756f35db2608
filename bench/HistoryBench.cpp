// What the history window waits for when it opens: the list of 10,000
// stored series (six tests of 30 seconds each) from a SQLite store, all of
// them and one node's, and one series loaded whole.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>
#include <cstdio>
#include <memory>
#include <string>

#include "HistoryStore.h"

namespace {

constexpr int kSeries = 10000;
constexpr int kSeconds = 30;
constexpr int kNodes = 20;

SeriesRecord Series(int index) {
    SeriesRecord record;
    record.node = "node-" + std::to_string(index % kNodes);
    record.client = "10.0.0.2";
    record.port = 20000;
    record.testSeconds = kSeconds;
    record.startTime = QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc())
                           .addSecs(3600LL * index)
                           .toString(Qt::ISODate)
                           .toStdString();
    record.end = SeriesEnd::Finished;
    record.tests = {1, 2, 3, 4, 5, 6};
    record.programVersion = "1.0";
    for (int test = 0; test < kResultCount; ++test) {
        TestResult& result = record.results[test];
        result.name = "test " + std::to_string(test);
        for (int second = 0; second < kSeconds; ++second) {
            result.download.push_back(10000 + index + second);
            result.upload.push_back(5000 + index - second);
        }
        result.max = LargestSample(result);
    }
    return record;
}

// One store for every benchmark: filling it takes a while.
HistoryStore& FilledStore() {
    static QTemporaryDir folder;
    static std::unique_ptr<HistoryStore> store = [] {
        std::string error;
        auto opened = HistoryStore::Open(
            folder.filePath(QStringLiteral("bench.sqlite")).toStdString(), &error);
        if (!opened) {
            std::fprintf(stderr, "cannot open the store: %s\n", error.c_str());
            std::abort();
        }
        for (int index = 0; index < kSeries; ++index) {
            if (opened->Add(Series(index), nullptr, &error) != HistoryStore::AddOutcome::Added) {
                std::fprintf(stderr, "cannot add series %d: %s\n", index, error.c_str());
                std::abort();
            }
        }
        return opened;
    }();
    return *store;
}

void BM_ListEverySeries(benchmark::State& state) {
    HistoryStore& store = FilledStore();
    std::string error;
    for (auto _ : state) {
        const auto list = store.List({}, &error);
        if (!list || list->size() != kSeries)
            state.SkipWithError("the list is not whole");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListEverySeries)->Unit(benchmark::kMillisecond);

void BM_ListOneNodeInAMonth(benchmark::State& state) {
    HistoryStore& store = FilledStore();
    std::string error;
    const HistoryFilter filter{"node-3",
                               QDateTime(QDate(2026, 3, 1), QTime(0, 0), QTimeZone::utc()),
                               QDateTime(QDate(2026, 3, 31), QTime(23, 59), QTimeZone::utc())};
    for (auto _ : state) {
        const auto list = store.List(filter, &error);
        if (!list || list->empty())
            state.SkipWithError("nothing listed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListOneNodeInAMonth)->Unit(benchmark::kMillisecond);

void BM_LoadOneSeries(benchmark::State& state) {
    HistoryStore& store = FilledStore();
    std::string error;
    const std::string id = store.List({"node-7", {}, {}}, &error)->front().id;
    for (auto _ : state) {
        const auto record = store.Load(id, &error);
        if (!record)
            state.SkipWithError("not loaded");
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_LoadOneSeries)->Unit(benchmark::kMillisecond);

void BM_AddOneSeries(benchmark::State& state) {
    HistoryStore& store = FilledStore();
    std::string error;
    // Every repetition adds new series: the same one twice is kept once.
    static int index = kSeries;
    for (auto _ : state) {
        if (store.Add(Series(index++), nullptr, &error) != HistoryStore::AddOutcome::Added)
            state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_AddOneSeries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
