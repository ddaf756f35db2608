// Public within the driver. The main window of Velthar: the page tabs, the
// graph tabs and graph area, the menus, and the test sequencer that runs a
// series against a node.
#pragma once

#include <QDialog>
#include <QRect>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CAboutDlg.h"
#include "CNetDlg.h"
#include "CTestDlg.h"
#include "ResultGraph.h"
#include "ResultsFile.h"
#include "TestResult.h"
#include "measure/TrafficFilter.h"
#include "toolkit/Socket.h"
#include "toolkit/UiMailbox.h"

class CClient;
class CClientUDP;
class CPacket;
class TrafficMeter;
class LoadGenerator;
class QMenuBar;
class QTabBar;
class QTabWidget;
class GraphView;

class DriverMainDialog : public QDialog {
  public:
    // Menu command ids.
    static constexpr int kLoadTestCommand = 32776;
    static constexpr int kSaveTestCommand = 32777;
    static constexpr int kExitCommand = 32772;
    static constexpr int kManualCommand = 32773;
    static constexpr int kAboutCommand = 32774;

    explicit DriverMainDialog(QWidget* parent = nullptr);
    ~DriverMainDialog() override;

    // The sequencer. StartSeries runs on the window's thread; both texts null
    // and port 0 stop the series. StopSeries may run on any of the window's,
    // the meter's or the stream client's thread and always ends idle.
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
    void OnExit();
    void OnManual();
    void OnAbout();
    // The part of Load Test and Save Test after the file dialog.
    void LoadTestFrom(const QString& path);
    void SaveTestTo(const QString& path);

    // Snapshots taken under the series lock, for the graph and for tests.
    TestResults Results() const;
    TestResult Record(int index) const;
    int CurrentTest() const;
    std::vector<int> PendingTests() const;
    uint16_t TestSeconds() const;
    bool SeriesRunning() const;
    // Replaces the records (the series must be idle), e.g. to show a graph.
    void SetResults(const TestResults& replacement, uint16_t seconds);

    CNetDlg& NetPage() { return netPage; }
    CTestDlg& TestPage() { return testPage; }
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
    enum class SeriesState { Idle, Running };

    void BuildMenus();
    void InitDialog();
    void RefreshWindowRect();
    void PlacePages(int width, int height);
    void RequestRedraw();
    void PaintGraph(QWidget* area);
    void StopSeriesBody();
    bool BeginStopLocked(std::unique_lock<std::mutex>& lock);
    void StartGenerator(uint64_t generation, int test);
    void StopGeneratorWaiting();
    void SendTestMessage(uint64_t generation, int test);
    void PostStatus(uint64_t generation, int test, int download, int upload);
    void PostIdlePage();
    bool StreamQuietFor(int64_t milliseconds) const;

    // Members follow the order in which the window owns them.
    Socket lookupSocket;
    std::unique_ptr<CClient> streamClient;
    std::unique_ptr<CClientUDP> datagramEndpoint;
    std::unique_ptr<CPacket> capture;
    std::unique_ptr<TrafficMeter> meter;
    std::unique_ptr<LoadGenerator> generator;
    XmlResultsReader xmlReader;
    std::vector<TrafficFilter> trafficFilters;
    QRect windowRect;

    // Series state, guarded by seriesLock.
    mutable std::mutex seriesLock;
    int currentTest = 0;
    uint16_t testSeconds = 30;
    std::string nodeAddress;
    uint16_t nodePort = 0;
    std::vector<int> pendingTests;
    TestResults results;
    SeriesState state = SeriesState::Idle;
    uint64_t generation = 0;  // grows with every start and every stop
    bool stopping = false;    // a thread is inside StopSeries' steps
    std::condition_variable stopDone;
    // Serialises starts and stops of the generator between the threads.
    std::mutex generatorLock;
    // When the stream client last received a block (steady clock, ms).
    std::atomic<int64_t> lastStreamBlockMs{0};

    CNetDlg netPage;
    CTestDlg testPage;
    velthar::CAboutDlg aboutBox;

    ResultGraph graph;
    GraphGeometry geometry;
    std::atomic<int> selectedGraph{0};  // mirror of tab 1020, for the meter's thread

    QMenuBar* menuBar = nullptr;
    QWidget* client = nullptr;  // the client area below the menu bar
    QTabWidget* pageTabs = nullptr;
    QTabBar* graphTabs = nullptr;
    GraphView* graphArea = nullptr;
    bool placedOnce = false;
    // Texts and redraws from worker threads reach the window through it;
    // declared last, so nothing posted runs while the window is torn down.
    UiMailbox mailbox;

    friend class GraphView;
};

// The one main window; its constructor sets it. The endpoints' callbacks
// reach the window through it.
extern std::atomic<DriverMainDialog*> theDriverDialog;

// Callbacks installed on the endpoints and the meter.
void OnNodeMessage(const char* data, int length);
void OnDriverDatagram(const char* data, int length, std::string fromAddress, uint16_t fromPort);
void OnDriverCapture(const char* data, int length);
void OnDriverMeterReport(int kind, float first, float second);
bool StartSeries(const char* nodeText, const char* clientText, uint16_t port);
