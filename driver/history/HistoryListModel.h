// Public within the driver. The history's list as a table for a view: one
// row per stored series (date, node, client, test length, how it ended,
// each test's average download and upload), sorted by any column and filtered by node
// and by date range. No widget; the History window shows it.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "HistoryStore.h"

// "2026-12-14 19:40 node": a series' start in local time and its node, as
// the list shows the date and as the graphs' legend names a compared series.
QString SeriesLabel(const std::string& startTimeUtc, const std::string& node);

class HistoryListModel : public QAbstractTableModel {
  public:
    enum Column : int {
        kDateColumn,
        kNodeColumn,
        kClientColumn,
        kLengthColumn,
        kEndedColumn,  // how the series ended
        // Then two per test, 1 to 6: its average download, its average upload.
        kFirstAverageColumn,
    };
    static constexpr int kColumnCount = kFirstAverageColumn + 2 * (kResultCount - 1);
    // The column of test `test`'s (1 to 6) average download or upload.
    static int AverageColumn(int test, bool upload);

    explicit HistoryListModel(QObject* parent = nullptr);

    // Replaces every row; the sort and the filters stay as they were.
    void SetSummaries(std::vector<SeriesSummary> summaries);
    // Only the series of this node (exactly as stored); empty: every node.
    void SetNodeFilter(const QString& node);
    // Only the series that started in [since, until]; an invalid bound is
    // open.
    void SetDateRange(const QDateTime& since, const QDateTime& until);

    // The series shown in `row` of the filtered, sorted list.
    const SeriesSummary& SummaryAt(int row) const;
    // Every stored series, shown or filtered out.
    int TotalCount() const { return static_cast<int>(rows.size()); }
    // The distinct nodes of every stored series, sorted.
    QStringList Nodes() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // Stable: rows that compare equal keep their order (newest first as the
    // store lists them). A missing average sorts below every figure.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  private:
    struct Row {
        SeriesSummary summary;
        qint64 startMs = 0;  // from the epoch; 0 when the stored text is no time
        QString date;        // as shown
    };

    bool Shown(const Row& row) const;
    // Rebuilds `order` by the sort column.
    void Reorder();
    // Rebuilds `shown` from `order` and the filters.
    void ApplyFilters();
    QVariant DisplayText(const Row& row, int column) const;
    // Orders rows a and b by `column`, ascending; false when equal.
    bool Less(const Row& a, const Row& b, int column) const;

    std::vector<Row> rows;
    std::vector<int> order;  // every row, in the sort's order
    std::vector<int> shown;  // the rows that pass the filters, in order
    int sortColumn = -1;     // -1: as the store listed them
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
    QString nodeFilter;
    QDateTime since;
    QDateTime until;
};
