// Public within the driver. The History window (File > History...): the
// stored series in a sortable list, filtered by node and date range, and
// what can be done with the ones selected: Open, Compare, Delete.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HistoryListModel.h"
#include "HistoryStore.h"
#include "SeriesRecord.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableView;

class HistoryDialog : public QDialog {
  public:
    // Asks the user to confirm; true for yes. Tests replace the presenter to
    // answer instead of waiting on a box.
    using ConfirmPresenter = bool (*)(QWidget* parent, const QString& caption, const QString& text);
    // Returns the previous presenter; nullptr restores the real question box.
    static ConfirmPresenter SetConfirmPresenter(ConfirmPresenter presenter);

    explicit HistoryDialog(QWidget* parent = nullptr);
    ~HistoryDialog() override;

    // Open: the one series selected, loaded whole. Compare: the series
    // selected (one to kMaxOverlays), or none to end the comparison.
    std::function<void(const SeriesRecord&)> onOpen;
    std::function<void(const std::vector<SeriesRecord>&)> onCompare;

    // Opens the store at `url` on this thread (kept while the URL stays the
    // same) and lists it. False, with the status line naming the store and
    // its error, when it cannot.
    bool ShowStore(const std::string& url);
    // Lists the store again, keeping the sort and the filters.
    void Refresh();

    // The buttons' actions, on the rows selected.
    void OpenSelected();
    void CompareSelected();
    void ClearComparison();
    void DeleteSelected();

    HistoryListModel& Model() { return model; }
    QTableView* Table() const { return table; }
    QString StatusText() const;
    // The ids of the rows selected, in the list's order.
    std::vector<std::string> SelectedIds() const;

  private:
    void BuildControls();
    void FillNodeFilter();
    void ApplyNodeFilter();
    void ApplyDateRange();
    void UpdateButtons();
    void ShowCount();
    void ShowStoreError(const QString& what, const std::string& error);
    std::vector<SeriesRecord> LoadSelected(std::size_t most);

    HistoryListModel model;
    std::unique_ptr<HistoryStore> store;
    std::string storeUrl;

    QComboBox* nodeFilter = nullptr;
    QCheckBox* sinceCheck = nullptr;
    QDateEdit* sinceDate = nullptr;
    QCheckBox* untilCheck = nullptr;
    QDateEdit* untilDate = nullptr;
    QTableView* table = nullptr;
    QLabel* status = nullptr;
    QPushButton* openButton = nullptr;
    QPushButton* compareButton = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* deleteButton = nullptr;
};
