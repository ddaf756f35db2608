// The history's list: what each column shows, how each column sorts, and
// the node and date filters, without a display.
#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HistoryListModel.h"

namespace {

using Column = HistoryListModel::Column;

SeriesSummary Summary(std::string id, std::string start, std::string node, std::string client,
                      uint16_t seconds, std::optional<double> tcp1Down,
                      std::optional<double> udp3Up) {
    SeriesSummary summary;
    summary.id = std::move(id);
    summary.startTime = std::move(start);
    summary.node = std::move(node);
    summary.client = std::move(client);
    summary.testSeconds = seconds;
    summary.averageDownload[1] = tcp1Down;
    summary.averageUpload[6] = udp3Up;
    return summary;
}

// As the store lists them: newest first.
std::vector<SeriesSummary> Stored() {
    return {
        Summary("e", "2026-12-14T18:00:00Z", "beta", "10.0.0.5", 10, 900.0, 30.0),
        Summary("d", "2026-12-10T09:30:00Z", "alpha", "10.0.0.2", 30, std::nullopt, 20.0),
        Summary("c", "2026-12-10T08:00:00Z", "gamma", "10.0.0.9", 20, 100.0, std::nullopt),
        Summary("b", "2026-12-01T12:00:00Z", "alpha", "10.0.0.1", 30, 100.0, 10.0),
        Summary("a", "2026-11-20T23:59:59Z", "beta", "10.0.0.3", 5, 4000.0, 40.0),
    };
}

std::string Ids(const HistoryListModel& model) {
    std::string ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids += model.SummaryAt(row).id;
    return ids;
}

QString Cell(const HistoryListModel& model, int row, int column) {
    return model.data(model.index(row, column)).toString();
}

QDateTime Utc(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

// The Ended column names each way a series can end, and sorts by it.
TEST(HistoryListModelTest, EndedSaysHowEachSeriesEnded) {
    std::vector<SeriesSummary> summaries = Stored();
    const SeriesEnd ends[] = {SeriesEnd::ConnectionClosed, SeriesEnd::Finished,
                              SeriesEnd::NodeStopped, SeriesEnd::Stopped, SeriesEnd::Finished};
    for (std::size_t i = 0; i < summaries.size(); ++i)
        summaries[i].end = ends[i];
    HistoryListModel model;
    model.SetSummaries(summaries);
    const QStringList expected{"Connection closed", "Finished", "Node stopped", "Stopped",
                               "Finished"};
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_EQ(Cell(model, row, Column::kEndedColumn), expected[row]) << row;
    model.sort(Column::kEndedColumn, Qt::AscendingOrder);
    EXPECT_EQ(Ids(model), "dabce");
}

TEST(HistoryListModelTest, ShowsEachSeriesAsTheStoreListsIt) {
    HistoryListModel model;
    model.SetSummaries(Stored());
    ASSERT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.columnCount(), 5 + 12);
    EXPECT_EQ(Ids(model), "edcba");
    EXPECT_EQ(Cell(model, 0, Column::kDateColumn),
              Utc("2026-12-14T18:00:00Z").toLocalTime().toString("yyyy-MM-dd HH:mm"));
    EXPECT_EQ(Cell(model, 0, Column::kNodeColumn), "beta");
    EXPECT_EQ(Cell(model, 0, Column::kClientColumn), "10.0.0.5");
    EXPECT_EQ(Cell(model, 0, Column::kLengthColumn), "10");
    EXPECT_EQ(Cell(model, 0, HistoryListModel::AverageColumn(1, false)), "900");
    EXPECT_EQ(Cell(model, 0, HistoryListModel::AverageColumn(6, true)), "30");
    // A direction without samples shows nothing, not 0.
    EXPECT_EQ(Cell(model, 0, HistoryListModel::AverageColumn(1, true)), "");
    EXPECT_EQ(Cell(model, 1, HistoryListModel::AverageColumn(1, false)), "");
    // Figures of four digits and more with the locale's grouping.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(Cell(model, 4, HistoryListModel::AverageColumn(1, false)), "4,000");
    QLocale::setDefault(QLocale::system());

    const auto header = [&](int column) {
        return model.headerData(column, Qt::Horizontal).toString().toStdString();
    };
    EXPECT_EQ(header(Column::kDateColumn), "Date");
    EXPECT_EQ(header(Column::kNodeColumn), "Node");
    EXPECT_EQ(header(Column::kClientColumn), "Client");
    EXPECT_EQ(header(Column::kLengthColumn), "Length (s)");
    EXPECT_EQ(header(Column::kEndedColumn), "Ended");
    EXPECT_EQ(header(HistoryListModel::AverageColumn(1, false)), "TCP 1 Down (KB/s)");
    EXPECT_EQ(header(HistoryListModel::AverageColumn(1, true)), "TCP 1 Up (KB/s)");
    EXPECT_EQ(header(HistoryListModel::AverageColumn(4, false)), "UDP 1 Down (KB/s)");
    EXPECT_EQ(header(HistoryListModel::AverageColumn(6, true)), "UDP 3 Up (KB/s)");
    EXPECT_EQ(HistoryListModel::AverageColumn(6, true), model.columnCount() - 1);
}

struct SortRow {
    const char* name;
    int column;
    Qt::SortOrder order;
    const char* ids;
};

class HistorySortTest : public ::testing::TestWithParam<SortRow> {};

TEST_P(HistorySortTest, SortsByTheColumn) {
    HistoryListModel model;
    model.SetSummaries(Stored());
    model.sort(GetParam().column, GetParam().order);
    EXPECT_EQ(Ids(model), GetParam().ids);
    // New rows from the store come in sorted the same way.
    model.SetSummaries(Stored());
    EXPECT_EQ(Ids(model), GetParam().ids);
}

// Equal keys keep the store's order (newest first) in both directions; a
// missing average sorts below every figure.
INSTANTIATE_TEST_SUITE_P(
    Columns, HistorySortTest,
    ::testing::Values(SortRow{"DateUp", Column::kDateColumn, Qt::AscendingOrder, "abcde"},
                      SortRow{"DateDown", Column::kDateColumn, Qt::DescendingOrder, "edcba"},
                      SortRow{"NodeUp", Column::kNodeColumn, Qt::AscendingOrder, "dbeac"},
                      SortRow{"NodeDown", Column::kNodeColumn, Qt::DescendingOrder, "ceadb"},
                      SortRow{"ClientUp", Column::kClientColumn, Qt::AscendingOrder, "bdaec"},
                      SortRow{"LengthUp", Column::kLengthColumn, Qt::AscendingOrder, "aecdb"},
                      SortRow{"LengthDown", Column::kLengthColumn, Qt::DescendingOrder, "dbcea"},
                      SortRow{"Tcp1DownUp", HistoryListModel::AverageColumn(1, false),
                              Qt::AscendingOrder, "dcbea"},
                      SortRow{"Tcp1DownDown", HistoryListModel::AverageColumn(1, false),
                              Qt::DescendingOrder, "aecbd"},
                      SortRow{"Udp3UpUp", HistoryListModel::AverageColumn(6, true),
                              Qt::AscendingOrder, "cbdea"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FilterRow {
    const char* name;
    const char* node;
    const char* since;  // ISO 8601 or empty: open
    const char* until;
    const char* ids;
};

class HistoryFilterTest : public ::testing::TestWithParam<FilterRow> {};

TEST_P(HistoryFilterTest, ShowsOnlyTheSeriesThatPass) {
    const FilterRow& row = GetParam();
    HistoryListModel model;
    model.SetSummaries(Stored());
    model.SetNodeFilter(QString::fromLatin1(row.node));
    model.SetDateRange(Utc(row.since), Utc(row.until));
    EXPECT_EQ(Ids(model), row.ids);
    EXPECT_EQ(model.TotalCount(), 5);
    // Sorting keeps the filter; clearing the filters shows every series.
    model.sort(Column::kDateColumn, Qt::AscendingOrder);
    const std::string ids = row.ids;
    EXPECT_EQ(Ids(model), std::string(ids.rbegin(), ids.rend()));
    model.SetNodeFilter(QString());
    model.SetDateRange(QDateTime(), QDateTime());
    EXPECT_EQ(Ids(model), "abcde");
}

INSTANTIATE_TEST_SUITE_P(
    Filters, HistoryFilterTest,
    ::testing::Values(
        FilterRow{"None", "", "", "", "edcba"}, FilterRow{"Node", "alpha", "", "", "db"},
        FilterRow{"UnknownNode", "delta", "", "", ""}, FilterRow{"NodeIsExact", "alph", "", "", ""},
        FilterRow{"Since", "", "2026-12-10T08:00:00Z", "", "edc"},
        FilterRow{"Until", "", "", "2026-12-10T08:00:00Z", "cba"},
        FilterRow{"BoundsIncluded", "", "2026-12-01T12:00:00Z", "2026-12-10T09:30:00Z", "dcb"},
        FilterRow{"NodeAndRange", "beta", "2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z", "a"},
        FilterRow{"EmptyRange", "", "2026-12-11T00:00:00Z", "2026-12-12T00:00:00Z", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HistoryListModelTest, ListsTheDistinctNodesSorted) {
    HistoryListModel model;
    model.SetSummaries(Stored());
    model.SetNodeFilter(QStringLiteral("gamma"));  // the list of nodes is of every series
    EXPECT_EQ(model.Nodes(), (QStringList{"alpha", "beta", "gamma"}));
}

TEST(HistoryListModelTest, LabelsASeriesByItsLocalDateAndNode) {
    const QString local = Utc("2026-12-14T18:40:29Z").toLocalTime().toString("yyyy-MM-dd HH:mm");
    EXPECT_EQ(SeriesLabel("2026-12-14T18:40:29Z", "node.example"), local + " node.example");
    // A series of an imported file has no node.
    EXPECT_EQ(SeriesLabel("2026-12-14T18:40:29Z", ""), local);
}

}  // namespace
