// How long File > History... takes to open on a history of 10,000 series:
// the store opened and listed, the list's model filled and sorted, and the
// window shown and painted once, on the offscreen platform. Also the parts
// on their own, and a sort of the whole list.
//   history_window_bench [--series=N] [--db=FILE] [Google Benchmark options]
// The store is filled once (that takes a while); --db keeps it in FILE for
// the next run.
#include <QApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "HistoryDialog.h"
#include "HistoryListModel.h"
#include "HistoryStore.h"

namespace {

std::string storeUrl;

// A series as the window stores it: the six tests of 30 seconds each.
SeriesRecord Series(int n, std::mt19937& random) {
    static const char* const kNodes[] = {"node-a.example", "node-b.example", "10.0.0.7",
                                         "router-lab", "192.168.1.20"};
    std::normal_distribution<double> jitter(0.0, 300.0);
    SeriesRecord record;
    record.node = kNodes[n % 5];
    record.client = "10.0.0.2";
    record.port = 20000;
    record.testSeconds = 30;
    const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(3600LL * n);
    record.startTime = start.toString(Qt::ISODate).toStdString();
    record.tests = {1, 2, 3, 4, 5, 6};
    record.end = SeriesEnd::Finished;
    record.programVersion = "1.0";
    for (int test = 1; test < kResultCount; ++test) {
        TestResult& result = record.results[test];
        for (int second = 0; second < 30; ++second) {
            if (test != 2 && test != 5)
                result.download.push_back(static_cast<int32_t>(11000 + jitter(random)));
            if (test != 1 && test != 4)
                result.upload.push_back(static_cast<int32_t>(5000 + jitter(random)));
        }
        result.max = LargestSample(result);
    }
    return record;
}

bool FillStore(int count) {
    std::string error;
    const std::unique_ptr<HistoryStore> store = HistoryStore::Open(storeUrl, &error);
    if (!store) {
        std::fprintf(stderr, "cannot open %s: %s\n", storeUrl.c_str(), error.c_str());
        return false;
    }
    const auto listed = store->List(HistoryFilter{}, &error);
    const int present = listed ? static_cast<int>(listed->size()) : 0;
    if (present >= count)
        return true;
    std::fprintf(stderr, "filling the store with %d series...\n", count - present);
    const auto began = std::chrono::steady_clock::now();
    std::mt19937 random(20261214);
    for (int n = present; n < count; ++n) {
        if (store->Add(Series(n, random), nullptr, &error) == HistoryStore::AddOutcome::Failed) {
            std::fprintf(stderr, "cannot add series %d: %s\n", n, error.c_str());
            return false;
        }
    }
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::fprintf(stderr, "filled in %.1f s\n", seconds);
    return true;
}

// What File > History... does on a first opening, and the first paint:
// the store opened and listed on the session's thread, the list filled on
// this one.
void BM_HistoryWindowOpens(benchmark::State& state) {
    for (auto _ : state) {
        auto session = std::make_unique<HistorySession>();
        HistoryDialog history(*session);
        history.ShowStore(storeUrl);
        history.show();
        while (history.Waiting())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        history.repaint();
        state.PauseTiming();
        if (history.Model().rowCount() == 0)
            state.SkipWithError("the list is empty");
        history.hide();
        session.reset();  // before the window its tasks answer through
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HistoryWindowOpens)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreLists(benchmark::State& state) {
    std::string error;
    const std::unique_ptr<HistoryStore> store = HistoryStore::Open(storeUrl, &error);
    for (auto _ : state) {
        auto listed = store->List(HistoryFilter{}, &error);
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_StoreLists)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModelFillsAndSorts(benchmark::State& state) {
    std::string error;
    const std::unique_ptr<HistoryStore> store = HistoryStore::Open(storeUrl, &error);
    const std::vector<SeriesSummary> listed = store->List(HistoryFilter{}, &error).value();
    HistoryListModel model;
    model.sort(HistoryListModel::kDateColumn, Qt::DescendingOrder);
    for (auto _ : state) {
        model.SetSummaries(listed);
        model.sort(HistoryListModel::AverageColumn(1, false), Qt::AscendingOrder);
    }
}
BENCHMARK(BM_ModelFillsAndSorts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int series = 10000;
    QString db;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--series=", 9) == 0)
            series = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--db=", 5) == 0)
            db = QFileInfo(QString::fromLocal8Bit(argv[i] + 5)).absoluteFilePath();
    }
    QTemporaryDir folder;
    if (db.isEmpty())
        db = folder.filePath(QStringLiteral("history.sqlite"));
    storeUrl = "sqlite://" + db.toStdString();
    if (!FillStore(series))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
