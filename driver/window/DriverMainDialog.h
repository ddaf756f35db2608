// Public within the driver. The main window of Velthar: the page tabs, the
// graph tabs and graph area, the menus; a front-end of the series engine,
// which runs a series against a node.
#pragma once

#include <QDialog>
#include <QRect>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CAboutDlg.h"
#include "CNetDlg.h"
#include "CTestDlg.h"
#include "GraphOverlay.h"
#include "HistorySession.h"
#include "HistoryStore.h"
#include "HistoryWriter.h"
#include "ResultGraph.h"
#include "ResultsFile.h"
#include "SeriesArchiver.h"
#include "SeriesEngine.h"
#include "TestResult.h"
#include "toolkit/ManualViewer.h"
#include "toolkit/UiMailbox.h"

class QLabel;
class QMenuBar;
class QTabBar;
class QTabWidget;
class GraphView;
class HistoryDialog;
class QAction;
class QMenu;

class DriverMainDialog : public QDialog, private SeriesObserver {
  public:
    // Menu command ids.
    static constexpr int kLoadTestCommand = 32776;
    static constexpr int kSaveTestCommand = 32777;
    static constexpr int kExitCommand = 32772;
    static constexpr int kManualCommand = 32773;
    static constexpr int kAboutCommand = 32774;
    static constexpr int kExportGraphsCommand = 32778;
    static constexpr int kHistoryCommand = 32790;
    static constexpr int kImportToHistoryCommand = 32791;
    static constexpr int kStoreInHistoryCommand = 32792;
    // File > Host Name Lookup: the family a Node IP's host name is looked
    // up in, one of the three at a time.
    static constexpr int kLookUpEitherCommand = 32793;
    static constexpr int kLookUpIpv4Command = 32794;
    static constexpr int kLookUpIpv6Command = 32795;

    explicit DriverMainDialog(QWidget* parent = nullptr);
    ~DriverMainDialog() override;

    // The series, run by the engine. StartSeries runs on the window's
    // thread and reads the Tests page; both texts null and port 0 stop the
    // series. StopSeries may run on any thread and always ends idle.
    bool StartSeries(const char* nodeText, const char* clientText, uint16_t port);
    void StopSeries();
    void ResetResults();
    int NextPendingTest();
    void OnNodeMessage(const char* data, int length);
    void OnDriverMeterReport(int kind, float first, float second);
    void OnDriverCapture(const char* data, int length);

    // Window handlers.
    void OnSelectPage();
    void OnSelectGraph();
    void OnLoadTest();
    void OnSaveTest();
    void OnExportGraphs();
    void OnExit();
    void OnManual();
    void OnAbout();
    // The part of Load Test, Save Test and Export Graphs after the file dialog.
    void LoadTestFrom(const QString& path);
    void SaveTestTo(const QString& path);
    bool ExportGraphsTo(const QString& folder);

    // The history. File > History... lists it; Open shows a stored series as
    // Load Test shows a file, Compare draws stored series over the graphs.
    // Import to History stores a results file. Each series the window runs
    // is stored when it ends, unless File > Store Series in History is off.
    // The store is opened and used on a thread of its own (HistorySession).
    void OnHistory();
    void OnImportToHistory();
    void OnStoreInHistory(bool on);
    // File > Host Name Lookup: kept for the next run, used from the next Start.
    void OnHostNameFamily(std::optional<IpAddress::Family> family);
    // False, after telling the user, when the file cannot be read. Otherwise
    // the file goes to the store, and a box tells what became of it once
    // the store has answered.
    bool ImportToHistoryFrom(const QString& path);
    // True while an import has not come back from the store.
    bool ImportWaiting() const { return waitingImports > 0; }
    void ShowStoredSeries(const SeriesRecord& record);
    // Draws up to kMaxOverlays series over every graph; none ends the
    // comparison.
    void CompareWith(const std::vector<SeriesRecord>& records);
    const std::vector<OverlaySeries>& ComparedSeries() const { return compared; }
    const QString& ShownSeriesLabel() const { return shownLabel; }
    HistoryDialog* HistoryWindow() const { return historyDialog.get(); }
    // Blocks until every ended series was stored or reported.
    void WaitForHistoryWrites();
    // The store the window reads and writes (HistoryStore::Open's URL).
    std::string historyUrl = HistoryStore::UrlFromEnvironment();

    // Snapshots taken under the series lock, for the graph and for tests.
    TestResults Results() const;
    TestResult Record(int index) const;
    int CurrentTest() const;
    std::vector<int> PendingTests() const;
    uint16_t TestSeconds() const;
    bool SeriesRunning() const;
    // Replaces the records (the series must be idle), e.g. to show a graph.
    void SetResults(const TestResults& replacement, uint16_t seconds);

    SeriesEngine& Engine() { return *engine; }
    CNetDlg& NetPage() { return netPage; }
    CTestDlg& TestPage() { return testPage; }
    ManualViewer& Manual() { return manualViewer; }
    const GraphGeometry& Geometry() const { return geometry; }
    QRect WindowRect() const { return windowRect; }
    bool IsStreamClientConnected() const;
    bool IsCaptureRunning() const;
    bool IsDatagramEndpointStarted() const;
    bool IsMeterRunning() const;
    bool IsGeneratorRunning() const;

    // Period of the meter that StartSeries starts. Tests lengthen it so that
    // they can deliver the reports themselves.
    unsigned meterPeriodMs = 1000;

    // Placement rules; also run by the size and move events.
    void OnSize();
    void OnMove();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // What the engine reports (SeriesObserver).
    void OnStartFailed(const std::string& caption, const std::string& text) override;
    void OnTestCount(int count) override;
    void OnTestStarted(uint64_t series, int test) override;
    void OnTestEnded(uint64_t, int) override {}
    void OnStatus(uint64_t series, int test, int download, int upload) override;
    void OnOtherTraffic(uint64_t series, int test, int download, int upload) override;
    void OnRedrawWanted() override;
    void OnSeriesEnded(SeriesEnd why) override;
    void OnCaptureDrops(uint64_t drops) override;
    void OnUploadDelivery(uint64_t series, const UploadDelivery& delivery) override;
    void OnLatency(uint64_t series, const LatencySecond& figures) override;

    // Window thread: hands the series that ended, if it is not stored yet,
    // to the history writer. Runs before anything replaces the records.
    void StoreEndedSeries();
    // Window thread: what the history writer reported of one series.
    void OnSeriesStored(bool stored, const std::string& error);
    void OnLatencyUnavailable(uint64_t series, const std::string& why) override;

    // False, after telling the user, when the Tests page's length is not a
    // number of seconds from 1 on.
    bool TestLengthAccepted();
    // Window thread, once the engine's stop steps are over: the status
    // group's line of how the series ended, when it did not finish.
    void ShowSeriesEnd(SeriesEnd why);
    // Anything else shown in the records' place ends what the note told.
    void ForgetShownSeries();
    void BuildMenus();
    void AddHostNameMenu(QMenu* file);
    void InitDialog();
    void RefreshWindowRect();
    void PlacePages(int width, int height);
    void FitPageTabs(int pageTop);
    // A minimum size at which the pages, their tab frame, the graph's legend
    // and its value labels all show whole.
    void KeepReadableSize();
    void RequestRedraw();
    void PaintGraph(QWidget* area);
    // Runs fn on the window's thread: at once when already there, otherwise
    // queued without waiting.
    void OnWindowThread(std::function<void()> fn);

    // Members follow the order in which the window owns them.
    XmlResultsReader xmlReader;
    QRect windowRect;
    std::unique_ptr<SeriesEngine> engine;

    CNetDlg netPage;
    CTestDlg testPage;
    velthar::CAboutDlg aboutBox;
    ManualViewer manualViewer{ManualLocator::ForRunningProgram(QStringLiteral("velthar"))};

    ResultGraph graph;
    GraphGeometry geometry;

    QMenuBar* menuBar = nullptr;
    QWidget* client = nullptr;  // the client area below the menu bar
    QTabWidget* pageTabs = nullptr;
    QTabBar* graphTabs = nullptr;
    GraphView* graphArea = nullptr;
    bool placedOnce = false;

    // The history.
    SeriesArchiver archiver;
    std::mutex endedLock;
    std::optional<SeriesEnd> endedUnstored;  // under endedLock
    std::unique_ptr<HistoryWriter> historyWriter;
    // Made at the first File > History...; ended after the session, whose
    // tasks hand their answers to it.
    std::unique_ptr<HistoryDialog> historyDialog;
    std::unique_ptr<HistorySession> historySession;
    int waitingImports = 0;
    // Counts the records replaced by a file, a stored series or a reset: a
    // series' end line that comes after them is about records no longer shown.
    std::atomic<uint64_t> shownRecords{0};
    QAction* storeAction = nullptr;
    std::optional<IpAddress::Family> hostNameFamily;
    std::vector<OverlaySeries> compared;
    // What the compared graphs' legend calls the series shown: the date and
    // node of one run or opened from the history, or a loaded file's name.
    QString shownLabel;
    // The shown series' idle median, which its graphs' grades count from;
    // nothing for a results file.
    SecondFigure shownIdleMs;
    // Texts and redraws from worker threads reach the window through it;
    // declared last, so nothing posted runs while the window is torn down.
    UiMailbox mailbox;

    friend class GraphView;
};

// The one main window; its constructor sets it. The Net page's start
// callback reaches the window through it.
extern std::atomic<DriverMainDialog*> theDriverDialog;

bool StartSeries(const char* nodeText, const char* clientText, uint16_t port);
