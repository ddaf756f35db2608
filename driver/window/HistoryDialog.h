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
#include "HistorySession.h"
#include "HistoryStore.h"
#include "SeriesRecord.h"
#include "toolkit/UiMailbox.h"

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

    // Every read and change of the store runs as a task of `session`. Its
    // tasks answer through this window, so the session is to end (which
    // waits for the task under way) before the window does.
    explicit HistoryDialog(HistorySession& session, QWidget* parent = nullptr);
    ~HistoryDialog() override;

    // Open: the one series selected, loaded whole. Compare: the series
    // selected (one to kMaxOverlays), or none to end the comparison.
    std::function<void(const SeriesRecord&)> onOpen;
    std::function<void(const std::vector<SeriesRecord>&)> onCompare;

    // Lists the store at `url`, opened on the session's thread. The list
    // comes when the store answers; meanwhile the status line says that it
    // is being read, and when the store cannot be opened it names the store
    // and its error.
    void ShowStore(const std::string& url);
    // Lists the store again, keeping the sort and the filters.
    void Refresh();
    // True while a task of this window has not come back from the store.
    bool Waiting() const { return waitingTasks > 0; }

    // The buttons' actions, on the rows selected; each acts when the store
    // has answered.
    void OpenSelected();
    void CompareSelected();
    void ClearComparison();
    void DeleteSelected();

    HistoryListModel& Model() { return model; }
    QTableView* Table() const { return table; }
    QString StatusText() const;
    // The ids of the rows selected, in the list's order.
    std::vector<std::string> SelectedIds() const;

  protected:
    // Each opening starts at the list's left end, where Date and Node are.
    void showEvent(QShowEvent* event) override;

  private:
    void BuildControls();
    void FillNodeFilter();
    void ApplyNodeFilter();
    void ApplyDateRange();
    void UpdateButtons();
    void ShowCount();
    void ShowStoreError(const QString& what, const std::string& error);
    void ScrollToLeft();
    // The Delete question: the series by date and node, or their count.
    QString DeleteQuestion() const;
    // Runs `task` on the session's thread; `done` gets what it left, on this
    // window's thread.
    template <typename Result>
    void RunTask(std::function<Result(HistoryStore* store, const std::string& openError)> task,
                 std::function<void(Result)> done);
    // Loads up to `most` of the series selected, then hands them to `done`;
    // a series gone meanwhile is told and the list read again instead.
    void LoadSelected(std::size_t most, std::function<void(std::vector<SeriesRecord>)> done);

    HistorySession& session;
    HistoryListModel model;
    std::string storeUrl;
    bool storeChosen = false;  // ShowStore named the store to list
    bool storeListed = false;  // the last listing came from the store
    uint64_t listing = 0;      // the newest listing asked for
    int waitingTasks = 0;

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
    // What the session's thread hands back; declared last, so nothing
    // posted runs while the window is torn down.
    UiMailbox mailbox;
};
