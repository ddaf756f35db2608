#include "HistoryListModel.h"

#include <QLocale>
#include <algorithm>
#include <numeric>
#include <set>

namespace {

constexpr const char* kDateFormat = "yyyy-MM-dd HH:mm";

// Headers that say which test, as the graph tabs name them.
constexpr const char* kTestNames[] = {"TCP 1", "TCP 2", "TCP 3", "UDP 1", "UDP 2", "UDP 3"};
constexpr const char* kTestTabs[] = {"TCP Test 1", "TCP Test 2", "TCP Test 3",
                                     "UDP Test 1", "UDP Test 2", "UDP Test 3"};

QDateTime StartOf(const std::string& startTimeUtc) {
    QDateTime start = QDateTime::fromString(QString::fromStdString(startTimeUtc), Qt::ISODate);
    // A time stored without a zone is UTC, as every stored time is.
    if (start.isValid() && start.timeSpec() == Qt::LocalTime)
        start.setTimeSpec(Qt::UTC);
    return start;
}

// The test (1 to 6) and direction of an average column.
struct AverageOf {
    int test;
    bool upload;
};

AverageOf AverageAt(int column) {
    const int offset = column - HistoryListModel::kFirstAverageColumn;
    return {1 + offset / 2, offset % 2 == 1};
}

QString EndText(SeriesEnd end) {
    switch (end) {
        case SeriesEnd::Finished:
            return QStringLiteral("Finished");
        case SeriesEnd::Stopped:
            return QStringLiteral("Stopped");
        case SeriesEnd::NodeStopped:
            return QStringLiteral("Node stopped");
        case SeriesEnd::ConnectionClosed:
            return QStringLiteral("Connection closed");
    }
    return QString();
}

// Averages with the locale's digit grouping, as the window shows rates.
QString RateText(double kilobytesPerSecond) {
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(kilobytesPerSecond, 'f', 0);
}

const std::optional<double>& Average(const SeriesSummary& summary, int column) {
    const AverageOf which = AverageAt(column);
    const auto& averages = which.upload ? summary.averageUpload : summary.averageDownload;
    return averages[static_cast<std::size_t>(which.test)];
}

}  // namespace

QString SeriesLabel(const std::string& startTimeUtc, const std::string& node) {
    const QDateTime start = StartOf(startTimeUtc);
    const QString date = start.isValid()
                             ? start.toLocalTime().toString(QString::fromLatin1(kDateFormat))
                             : QString::fromStdString(startTimeUtc);
    return node.empty() ? date : date + QLatin1Char(' ') + QString::fromStdString(node);
}

int HistoryListModel::AverageColumn(int test, bool upload) {
    return kFirstAverageColumn + 2 * (test - 1) + (upload ? 1 : 0);
}

HistoryListModel::HistoryListModel(QObject* parent) : QAbstractTableModel(parent) {}

void HistoryListModel::SetSummaries(std::vector<SeriesSummary> summaries) {
    beginResetModel();
    rows.clear();
    rows.reserve(summaries.size());
    for (SeriesSummary& summary : summaries) {
        Row row;
        const QDateTime start = StartOf(summary.startTime);
        row.startMs = start.isValid() ? start.toMSecsSinceEpoch() : 0;
        row.date = start.isValid() ? start.toLocalTime().toString(QString::fromLatin1(kDateFormat))
                                   : QString::fromStdString(summary.startTime);
        row.summary = std::move(summary);
        rows.push_back(std::move(row));
    }
    Reorder();
    ApplyFilters();
    endResetModel();
}

void HistoryListModel::Reorder() {
    // From the store's order each time, so that equal rows always come out
    // in the same order whatever was sorted before.
    order.resize(rows.size());
    std::iota(order.begin(), order.end(), 0);
    if (sortColumn < 0)
        return;
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const Row& left = rows[static_cast<std::size_t>(a)];
        const Row& right = rows[static_cast<std::size_t>(b)];
        return sortOrder == Qt::AscendingOrder ? Less(left, right, sortColumn)
                                               : Less(right, left, sortColumn);
    });
}

void HistoryListModel::SetNodeFilter(const QString& node) {
    beginResetModel();
    nodeFilter = node;
    ApplyFilters();
    endResetModel();
}

void HistoryListModel::SetDateRange(const QDateTime& from, const QDateTime& to) {
    beginResetModel();
    since = from;
    until = to;
    ApplyFilters();
    endResetModel();
}

const SeriesSummary& HistoryListModel::SummaryAt(int row) const {
    return rows[static_cast<std::size_t>(shown.at(static_cast<std::size_t>(row)))].summary;
}

QStringList HistoryListModel::Nodes() const {
    std::set<std::string> distinct;
    for (const Row& row : rows)
        distinct.insert(row.summary.node);
    QStringList nodes;
    for (const std::string& node : distinct)
        nodes << QString::fromStdString(node);
    return nodes;
}

bool HistoryListModel::Shown(const Row& row) const {
    if (!nodeFilter.isEmpty() && QString::fromStdString(row.summary.node) != nodeFilter)
        return false;
    if (since.isValid() && row.startMs < since.toMSecsSinceEpoch())
        return false;
    if (until.isValid() && row.startMs > until.toMSecsSinceEpoch())
        return false;
    return true;
}

void HistoryListModel::ApplyFilters() {
    shown.clear();
    shown.reserve(order.size());
    for (const int index : order) {
        if (Shown(rows[static_cast<std::size_t>(index)]))
            shown.push_back(index);
    }
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown.size());
}

int HistoryListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant HistoryListModel::DisplayText(const Row& row, int column) const {
    const SeriesSummary& summary = row.summary;
    switch (column) {
        case kDateColumn:
            return row.date;
        case kNodeColumn:
            return QString::fromStdString(summary.node);
        case kClientColumn:
            return QString::fromStdString(summary.client);
        case kLengthColumn:
            return QString::number(summary.testSeconds);
        case kEndedColumn:
            return EndText(summary.end);
        default: {
            const std::optional<double>& average = Average(summary, column);
            return average ? RateText(*average) : QString();
        }
    }
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || index.column() < 0 ||
        index.column() >= kColumnCount)
        return {};
    const Row& row = rows[static_cast<std::size_t>(shown[static_cast<std::size_t>(index.row())])];
    if (role == Qt::DisplayRole)
        return DisplayText(row, index.column());
    if (role == Qt::TextAlignmentRole && index.column() >= kLengthColumn &&
        index.column() != kEndedColumn)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    if (role == Qt::ToolTipRole && index.column() == kDateColumn)
        return QString::fromStdString(row.summary.startTime);
    return {};
}

QVariant HistoryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
            case kDateColumn:
                return QStringLiteral("Date");
            case kNodeColumn:
                return QStringLiteral("Node");
            case kClientColumn:
                return QStringLiteral("Client");
            case kLengthColumn:
                return QStringLiteral("Length (s)");
            case kEndedColumn:
                return QStringLiteral("Ended");
            default: {
                const AverageOf which = AverageAt(section);
                return QStringLiteral("%1 %2 (KB/s)")
                    .arg(QString::fromLatin1(kTestNames[which.test - 1]),
                         which.upload ? QStringLiteral("Up") : QStringLiteral("Down"));
            }
        }
    }
    if (role == Qt::ToolTipRole && section >= kFirstAverageColumn) {
        const AverageOf which = AverageAt(section);
        return QStringLiteral("%1: average %2 (KB/s)")
            .arg(QString::fromLatin1(kTestTabs[which.test - 1]),
                 which.upload ? QStringLiteral("upload") : QStringLiteral("download"));
    }
    return {};
}

bool HistoryListModel::Less(const Row& a, const Row& b, int column) const {
    switch (column) {
        case kDateColumn:
            return a.startMs < b.startMs;
        case kNodeColumn:
            return a.summary.node < b.summary.node;
        case kClientColumn:
            return a.summary.client < b.summary.client;
        case kLengthColumn:
            return a.summary.testSeconds < b.summary.testSeconds;
        case kEndedColumn:
            return a.summary.end < b.summary.end;
        default: {
            const std::optional<double>& left = Average(a.summary, column);
            const std::optional<double>& right = Average(b.summary, column);
            if (!left || !right)
                return !left && right;
            return *left < *right;
        }
    }
}

void HistoryListModel::sort(int column, Qt::SortOrder how) {
    if (column < 0 || column >= kColumnCount)
        return;
    beginResetModel();
    sortColumn = column;
    sortOrder = how;
    Reorder();
    ApplyFilters();
    endResetModel();
}
