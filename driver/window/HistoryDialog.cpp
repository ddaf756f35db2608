#include "HistoryDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "GraphOverlay.h"
#include "toolkit/ErrorBox.h"

namespace {

std::atomic<HistoryDialog::ConfirmPresenter> confirmOverride{nullptr};

bool Confirm(QWidget* parent, const QString& caption, const QString& text) {
    if (HistoryDialog::ConfirmPresenter presenter = confirmOverride.load())
        return presenter(parent, caption, text);
    return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

constexpr const char* kAllNodes = "All nodes";
constexpr int kVisibleRows = 16;

// Widths from the font, not from the rows: measuring 10,000 rows' texts
// would cost more than listing them.
int ColumnWidth(const QFontMetrics& metrics, int column) {
    switch (column) {
        case HistoryListModel::kDateColumn:
            return metrics.horizontalAdvance(QStringLiteral("2026-12-14 19:40  "));
        case HistoryListModel::kNodeColumn:
        case HistoryListModel::kClientColumn:
            return metrics.horizontalAdvance(QStringLiteral("node.example.org  "));
        case HistoryListModel::kEndedColumn:
            return metrics.horizontalAdvance(QStringLiteral("Connection closed  "));
        default:
            return metrics.horizontalAdvance(QStringLiteral("1,234,567  "));
    }
}

}  // namespace

HistoryDialog::ConfirmPresenter HistoryDialog::SetConfirmPresenter(ConfirmPresenter presenter) {
    return confirmOverride.exchange(presenter);
}

HistoryDialog::HistoryDialog(HistorySession& session, QWidget* parent)
    : QDialog(parent), session(session) {
    setWindowTitle(QStringLiteral("History"));
    setSizeGripEnabled(true);
    BuildControls();
}

HistoryDialog::~HistoryDialog() = default;

void HistoryDialog::BuildControls() {
    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("Node:"), this));
    nodeFilter = new QComboBox(this);
    nodeFilter->setObjectName(QStringLiteral("nodeFilter"));
    nodeFilter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    filters->addWidget(nodeFilter);
    filters->addSpacing(12);
    const QDate today = QDate::currentDate();
    sinceCheck = new QCheckBox(QStringLiteral("From"), this);
    sinceCheck->setObjectName(QStringLiteral("sinceCheck"));
    sinceDate = new QDateEdit(today.addMonths(-1), this);
    sinceDate->setObjectName(QStringLiteral("sinceDate"));
    untilCheck = new QCheckBox(QStringLiteral("To"), this);
    untilCheck->setObjectName(QStringLiteral("untilCheck"));
    untilDate = new QDateEdit(today, this);
    untilDate->setObjectName(QStringLiteral("untilDate"));
    for (QDateEdit* edit : {sinceDate, untilDate}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setEnabled(false);
    }
    filters->addWidget(sinceCheck);
    filters->addWidget(sinceDate);
    filters->addWidget(untilCheck);
    filters->addWidget(untilDate);
    filters->addStretch();

    table = new QTableView(this);
    table->setObjectName(QStringLiteral("historyTable"));
    table->setModel(&model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setWordWrap(false);
    table->verticalHeader()->hide();
    // Fixed row heights: the view then never measures a row's contents.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Newest first, as the store lists them, until the user sorts.
    model.sort(HistoryListModel::kDateColumn, Qt::DescendingOrder);
    table->horizontalHeader()->setSortIndicator(HistoryListModel::kDateColumn, Qt::DescendingOrder);
    table->setSortingEnabled(true);
    // Each column as wide as its widest cell and its header, sort mark
    // included, so that no header is cut at either end.
    const QFontMetrics metrics(table->font());
    int tableWidth = 0;
    for (int column = 0; column < HistoryListModel::kColumnCount; ++column) {
        const int width = std::max(ColumnWidth(metrics, column),
                                   table->horizontalHeader()->sectionSizeHint(column));
        table->setColumnWidth(column, width);
        tableWidth += width;
    }
    table->setMinimumSize(std::min(tableWidth, 900), kVisibleRows * (fontMetrics().height() + 6));

    status = new QLabel(this);
    status->setObjectName(QStringLiteral("historyStatus"));
    status->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(this);
    const auto addButton = [&](const char* text, const char* name, void (HistoryDialog::*act)()) {
        QPushButton* button =
            buttons->addButton(QString::fromLatin1(text), QDialogButtonBox::ActionRole);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, this, [this, act] { (this->*act)(); });
        return button;
    };
    openButton = addButton("Open", "openButton", &HistoryDialog::OpenSelected);
    compareButton = addButton("Compare", "compareButton", &HistoryDialog::CompareSelected);
    clearButton = addButton("Clear Comparison", "clearButton", &HistoryDialog::ClearComparison);
    deleteButton = addButton("Delete", "deleteButton", &HistoryDialog::DeleteSelected);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    close->setAutoDefault(false);
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(table);
    layout->addWidget(status);
    layout->addWidget(buttons);

    QObject::connect(nodeFilter, &QComboBox::currentIndexChanged, this,
                     [this] { ApplyNodeFilter(); });
    for (QCheckBox* check : {sinceCheck, untilCheck})
        QObject::connect(check, &QCheckBox::toggled, this, [this] { ApplyDateRange(); });
    for (QDateEdit* edit : {sinceDate, untilDate})
        QObject::connect(edit, &QDateEdit::dateChanged, this, [this] { ApplyDateRange(); });
    QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { UpdateButtons(); });
    QObject::connect(&model, &QAbstractItemModel::modelReset, this, [this] {
        UpdateButtons();
        ShowCount();
    });
    QObject::connect(table, &QTableView::doubleClicked, this, [this] { OpenSelected(); });
    UpdateButtons();
}

template <typename Result>
void HistoryDialog::RunTask(
    std::function<Result(HistoryStore* store, const std::string& openError)> task,
    std::function<void(Result)> done) {
    ++waitingTasks;
    session.Run(storeUrl, [this, task = std::move(task), done = std::move(done)](
                              HistoryStore* store, const std::string& openError) {
        auto result = std::make_shared<Result>(task(store, openError));
        mailbox.Post([this, result, done] {
            --waitingTasks;
            done(std::move(*result));
        });
    });
}

void HistoryDialog::ShowStore(const std::string& url) {
    if (!storeChosen || url != storeUrl) {
        storeChosen = true;
        storeUrl = url;
        storeListed = false;
        model.SetSummaries({});
        FillNodeFilter();
    }
    ScrollToLeft();
    Refresh();
}

void HistoryDialog::Refresh() {
    if (!storeChosen)
        return;
    const uint64_t asked = ++listing;
    if (!storeListed) {
        status->setText(QStringLiteral("Reading the history store %1 ...")
                            .arg(QString::fromStdString(HistoryStore::DisplayName(storeUrl))));
    }
    struct Listed {
        bool opened = false;
        std::optional<std::vector<SeriesSummary>> summaries;
        std::string error;
    };
    RunTask<Listed>(
        [](HistoryStore* store, const std::string& openError) {
            Listed listed;
            listed.opened = store != nullptr;
            if (!store)
                listed.error = openError;
            else
                listed.summaries = store->List(HistoryFilter{}, &listed.error);
            return listed;
        },
        [this, asked](Listed listed) {
            if (asked != listing)
                return;  // a newer listing is on its way
            if (!listed.opened) {
                storeListed = false;
                model.SetSummaries({});
                FillNodeFilter();
                ShowStoreError(QStringLiteral("cannot be opened"), listed.error);
                return;
            }
            if (!listed.summaries) {
                ShowStoreError(QStringLiteral("cannot be listed"), listed.error);
                return;
            }
            storeListed = true;
            model.SetSummaries(std::move(*listed.summaries));
            FillNodeFilter();
            ShowCount();
        });
}

void HistoryDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ScrollToLeft();
}

void HistoryDialog::ScrollToLeft() {
    table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->minimum());
}

void HistoryDialog::FillNodeFilter() {
    const QString chosen = nodeFilter->currentData().toString();
    const QSignalBlocker quiet(nodeFilter);
    nodeFilter->clear();
    nodeFilter->addItem(QString::fromLatin1(kAllNodes), QString());
    for (const QString& node : model.Nodes()) {
        if (!node.isEmpty())
            nodeFilter->addItem(node, node);
    }
    // A node that has no series any more lists them all again.
    const int index = nodeFilter->findData(chosen);
    nodeFilter->setCurrentIndex(std::max(index, 0));
    if (index < 0 && !chosen.isEmpty())
        model.SetNodeFilter(QString());
}

void HistoryDialog::ApplyNodeFilter() {
    model.SetNodeFilter(nodeFilter->currentData().toString());
}

void HistoryDialog::ApplyDateRange() {
    sinceDate->setEnabled(sinceCheck->isChecked());
    untilDate->setEnabled(untilCheck->isChecked());
    // Whole local days, both ends included.
    const QDateTime since =
        sinceCheck->isChecked() ? QDateTime(sinceDate->date(), QTime(0, 0)) : QDateTime();
    const QDateTime until = untilCheck->isChecked()
                                ? QDateTime(untilDate->date(), QTime(23, 59, 59, 999))
                                : QDateTime();
    model.SetDateRange(since, until);
}

void HistoryDialog::UpdateButtons() {
    const std::size_t selected = SelectedIds().size();
    openButton->setEnabled(selected == 1);
    compareButton->setEnabled(selected >= 1 && selected <= kMaxOverlays);
    compareButton->setToolTip(
        QStringLiteral("Draws up to %1 selected series over the graphs").arg(kMaxOverlays));
    deleteButton->setEnabled(selected >= 1);
}

void HistoryDialog::ShowCount() {
    if (!storeListed)
        return;
    status->setText(QStringLiteral("%1 of %2 series in %3")
                        .arg(model.rowCount())
                        .arg(model.TotalCount())
                        .arg(QString::fromStdString(HistoryStore::DisplayName(storeUrl))));
}

void HistoryDialog::ShowStoreError(const QString& what, const std::string& error) {
    status->setText(QStringLiteral("The history store %1 %2: %3")
                        .arg(QString::fromStdString(HistoryStore::DisplayName(storeUrl)), what,
                             QString::fromStdString(error)));
}

QString HistoryDialog::StatusText() const {
    return status->text();
}

std::vector<std::string> HistoryDialog::SelectedIds() const {
    QModelIndexList rows = table->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::string> ids;
    for (const QModelIndex& row : rows)
        ids.push_back(model.SummaryAt(row.row()).id);
    return ids;
}

void HistoryDialog::LoadSelected(std::size_t most,
                                 std::function<void(std::vector<SeriesRecord>)> done) {
    std::vector<std::string> ids = SelectedIds();
    if (ids.size() > most)
        ids.resize(most);
    struct Loaded {
        std::vector<SeriesRecord> records;
        std::optional<QString> failure;  // for the user
    };
    const QString storeName = QString::fromStdString(HistoryStore::DisplayName(storeUrl));
    RunTask<Loaded>(
        [ids, storeName](HistoryStore* store, const std::string& openError) {
            Loaded loaded;
            if (!store) {
                loaded.failure = QStringLiteral("The history store %1 cannot be opened: %2")
                                     .arg(storeName, QString::fromStdString(openError));
                return loaded;
            }
            for (const std::string& id : ids) {
                std::string error;
                std::optional<SeriesRecord> record = store->Load(id, &error);
                if (!record) {
                    loaded.failure =
                        error.empty() ? QStringLiteral("The series %1 is no longer in the history.")
                                            .arg(QString::fromStdString(id))
                                      : QString::fromStdString(error);
                    loaded.records.clear();
                    return loaded;
                }
                loaded.records.push_back(std::move(*record));
            }
            return loaded;
        },
        [this, done](Loaded loaded) {
            if (loaded.failure) {
                ShowErrorBox(this, QStringLiteral("History"), *loaded.failure);
                Refresh();
                return;
            }
            done(std::move(loaded.records));
        });
}

void HistoryDialog::OpenSelected() {
    if (SelectedIds().size() != 1)
        return;
    LoadSelected(1, [this](std::vector<SeriesRecord> records) {
        if (!records.empty() && onOpen)
            onOpen(records.front());
    });
}

void HistoryDialog::CompareSelected() {
    const std::size_t selected = SelectedIds().size();
    if (selected == 0 || selected > kMaxOverlays)
        return;
    LoadSelected(kMaxOverlays, [this, selected](std::vector<SeriesRecord> records) {
        if (records.size() == selected && onCompare)
            onCompare(records);
    });
}

void HistoryDialog::ClearComparison() {
    if (onCompare)
        onCompare({});
}

QString HistoryDialog::DeleteQuestion() const {
    QModelIndexList rows = table->selectionModel()->selectedRows();
    if (rows.size() != 1) {
        return QStringLiteral(
                   "Delete the %1 selected series from the history? This cannot be undone.")
            .arg(rows.size());
    }
    const SeriesSummary& summary = model.SummaryAt(rows.front().row());
    const QString date = SeriesLabel(summary.startTime, std::string());
    const QString which =
        summary.node.empty()
            ? date
            : QStringLiteral("%1 with node %2").arg(date, QString::fromStdString(summary.node));
    return QStringLiteral("Delete the series of %1 from the history? This cannot be undone.")
        .arg(which);
}

void HistoryDialog::DeleteSelected() {
    const std::vector<std::string> ids = SelectedIds();
    if (ids.empty() || !storeListed)
        return;
    if (!Confirm(this, QStringLiteral("Delete"), DeleteQuestion()))
        return;
    struct Removed {
        bool removed = false;
        std::string error;
    };
    const std::string storeName = HistoryStore::DisplayName(storeUrl);
    RunTask<Removed>(
        [ids, storeName](HistoryStore* store, const std::string& openError) {
            Removed outcome;
            if (!store)
                outcome.error =
                    "The history store " + storeName + " cannot be opened: " + openError;
            else
                outcome.removed = store->Remove(ids, &outcome.error);
            return outcome;
        },
        [this](Removed outcome) {
            if (!outcome.removed)
                ShowErrorBox(this, QStringLiteral("Delete"), QString::fromStdString(outcome.error));
            Refresh();
        });
}
