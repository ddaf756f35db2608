#include "DriverMainDialog.h"

#include <QActionGroup>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <tuple>

#include "BufferbloatGrade.h"
#include "GraphExport.h"
#include "HistoryDialog.h"
#include "HistoryPreferences.h"
#include "HostNameFamily.h"
#include "KeySwallower.h"
#include "LastFolder.h"
#include "ResultsImport.h"
#include "SeriesEndLine.h"
#include "StartFailureNote.h"
#include "StartInputCheck.h"
#include "protocol/TestProtocol.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"
#include "toolkit/TextNumbers.h"

std::atomic<DriverMainDialog*> theDriverDialog{nullptr};

// The graph area (control 1005): paints the selected record's graph, drawn
// off-screen as a whole, in one step.
class GraphView : public QWidget {
  public:
    GraphView(DriverMainDialog* owner, QWidget* parent) : QWidget(parent), owner(owner) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

  protected:
    void paintEvent(QPaintEvent*) override { owner->PaintGraph(this); }

  private:
    DriverMainDialog* owner;
};

namespace {
constexpr int kPageWidth = 210;
constexpr int kPageHeight = 265;
constexpr int kPageLeft = 25;
constexpr int kPageTop = 80;
constexpr int kPageTabsHeightUnits = 184;
constexpr int kPageTabsMarginUnits = 7;  // around the page tabs
constexpr int kTabFrameMargin = 3;
constexpr const char* kTestLengthCaption = "Start";
// The averages record's name, as the engine names it when it resets.
constexpr const char* kAveragesName = "Test Averages";

// The seconds a loaded series spans: its longest sample list, whichever
// record and direction holds it. A series of upload tests alone has no
// download samples at all, in the averages or elsewhere.
uint16_t TimeAxisOf(const TestResults& results) {
    size_t longest = 0;
    for (const TestResult& record : results)
        longest = std::max({longest, record.download.size(), record.upload.size()});
    return static_cast<uint16_t>(std::min<size_t>(longest, std::numeric_limits<uint16_t>::max()));
}

const char* const kGraphTabs[] = {"Test Average", "TCP Test 1", "TCP Test 2", "TCP Test 3",
                                  "UDP Test 1",   "UDP Test 2", "UDP Test 3"};

// Swallows Enter and Esc for every control of the window. Widgets with a
// window of their own (the About box, open menus) keep the keys: there Esc
// closes and Enter accepts, as in any dialog and menu.
class WindowKeyFilter : public QObject {
  public:
    explicit WindowKeyFilter(QWidget* window) : QObject(window), window(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == window && IsSwallowedKey(event)) {
            event->accept();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget* window;
};
}  // namespace

DriverMainDialog::DriverMainDialog(QWidget* parent)
    : QDialog(parent), netPage(nullptr), testPage(nullptr), aboutBox(this) {
    theDriverDialog = this;
    engine = std::make_unique<SeriesEngine>(static_cast<SeriesObserver&>(*this));
    netPage.SetStartCallback(&::StartSeries);
    historySession = std::make_unique<HistorySession>();
    historyWriter = std::make_unique<HistoryWriter>([this](bool stored, const std::string& error) {
        mailbox.Post([this, stored, error] { OnSeriesStored(stored, error); });
    });
    InitDialog();
}

DriverMainDialog::~DriverMainDialog() {
    // Its tasks answer through the window's and the History window's
    // mailboxes, so it ends while both are whole.
    historySession.reset();
    historyDialog.reset();
    netPage.hide();
    testPage.hide();
    // A series still running ends with the window and is stored as any other.
    if (engine->SeriesRunning())
        engine->Stop();
    StoreEndedSeries();
    historyWriter.reset();
    // The engine ends every worker before it releases anything; its reports
    // reach this window until then, so it goes before the window's parts.
    engine.reset();
    DriverMainDialog* self = this;
    theDriverDialog.compare_exchange_strong(self, nullptr);
}

bool StartSeries(const char* nodeText, const char* clientText, uint16_t port) {
    DriverMainDialog* dialog = theDriverDialog.load();
    return dialog && dialog->StartSeries(nodeText, clientText, port);
}

// ---------------------------------------------------------------------------
// The series, through the engine.

bool DriverMainDialog::StartSeries(const char* nodeText, const char* clientText, uint16_t port) {
    if (!nodeText && !clientText && port == 0) {
        StopSeries();
        return true;
    }
    if (!TestLengthAccepted())
        return false;
    SeriesSettings settings;
    settings.node = nodeText ? nodeText : "";
    settings.client = clientText ? clientText : "";
    settings.port = port;
    settings.family = hostNameFamily;
    settings.secondsText = testPage.SecondsText().toStdString();
    for (int test = kFirstTestId; test <= kLastTestId; ++test) {
        if (testPage.IsTestTicked(test))
            settings.tests.push_back(test);
    }
    engine->meterPeriodMs = meterPeriodMs;
    StoreEndedSeries();
    netPage.ClearNote();
    archiver.SeriesStarted(settings);
    // Before the start: the engine may tell at once that there is none.
    netPage.ClearLatency(false);
    netPage.ClearOtherTraffic();
    const bool started = engine->Start(settings);
    if (started) {
        netPage.ClearCaptureWarning();
        shownIdleMs.reset();
        shownLabel = SeriesLabel(
            QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString(), settings.node);
    }
    return started;
}

bool DriverMainDialog::TestLengthAccepted() {
    // Read as the engine reads it. A length of 0 would connect, empty every
    // record and run nothing, so it is refused before anything happens, as
    // the command line refuses it; the Tests page is shown to correct it.
    const std::optional<StartInputProblem> problem =
        StartInputCheck::CheckSeconds(testPage.SecondsText().toStdString());
    if (!problem)
        return true;
    ShowErrorBox(this, QString::fromLatin1(kTestLengthCaption),
                 QString::fromStdString(problem->message));
    pageTabs->setCurrentIndex(1);
    return false;
}

void DriverMainDialog::StopSeries() {
    engine->Stop();
    StoreEndedSeries();
}

void DriverMainDialog::ResetResults() {
    StoreEndedSeries();
    ForgetShownSeries();
    engine->ResetResults();
}

void DriverMainDialog::ForgetShownSeries() {
    ++shownRecords;
    netPage.ClearNote();
}

int DriverMainDialog::NextPendingTest() {
    return engine->NextPendingTest();
}

void DriverMainDialog::OnNodeMessage(const char* data, int length) {
    engine->OnNodeMessage(data, length);
}

void DriverMainDialog::OnDriverMeterReport(int kind, float first, float second) {
    engine->OnMeterReport(kind, first, second);
}

void DriverMainDialog::OnDriverCapture(const char* data, int length) {
    engine->OnCapture(data, length);
}

void DriverMainDialog::OnWindowThread(std::function<void()> fn) {
    if (QThread::currentThread() == thread()) {
        fn();
    } else {
        mailbox.Post(std::move(fn));
    }
}

void DriverMainDialog::OnStartFailed(const std::string& caption, const std::string& text) {
    // The endpoint's own text, then what it means for the user.
    ShowErrorBox(this, QString::fromStdString(caption),
                 QString::fromStdString(text + "\n" + StartFailureNote(caption, text)));
}

void DriverMainDialog::OnTestCount(int count) {
    netPage.testCount = count;
}

void DriverMainDialog::OnTestStarted(uint64_t series, int) {
    // The note belongs to the test it came in; the next one starts without.
    OnWindowThread([this, series] {
        if (engine && engine->IsSeriesCurrent(series))
            netPage.ClearUploadDelivery();
    });
}

void DriverMainDialog::OnUploadDelivery(uint64_t series, const UploadDelivery& delivery) {
    const QString note = QString::fromStdString(UploadDeliveryNote(delivery));
    OnWindowThread([this, series, note] {
        if (engine && engine->IsSeriesCurrent(series))
            netPage.ShowUploadDelivery(note);
    });
}

void DriverMainDialog::OnLatency(uint64_t series, const LatencySecond& figures) {
    const SecondFigure median = figures.medianMs;
    const SecondFigure idle = figures.idle.medianMs;
    const int test = figures.test;
    OnWindowThread([this, series, median, idle, test] {
        if (engine && engine->IsSeriesCurrent(series)) {
            // The running test's grade over its seconds so far.
            const auto grade = BufferbloatGrade::OfTest(engine->Record(test).latency, idle);
            netPage.ShowLatency(median, idle,
                                grade ? QString::fromStdString(grade->Name()) : QString());
            shownIdleMs = idle;
        }
    });
}

void DriverMainDialog::OnLatencyUnavailable(uint64_t series, const std::string& why) {
    const QString text = QString::fromStdString(why);
    OnWindowThread([this, series, text] {
        if (engine && engine->IsSeriesCurrent(series))
            netPage.ShowLatencyUnavailable(text);
    });
}

void DriverMainDialog::OnOtherTraffic(uint64_t series, int, int download, int upload) {
    OnWindowThread([this, series, download, upload] {
        if (engine && engine->IsSeriesCurrent(series))
            netPage.ShowOtherTraffic(download, upload);
    });
}

void DriverMainDialog::OnStatus(uint64_t series, int test, int download, int upload) {
    OnWindowThread([this, series, test, download, upload] {
        if (engine && engine->IsSeriesCurrent(series))
            netPage.ShowStatus(test, download, upload);
    });
}

void DriverMainDialog::OnRedrawWanted() {
    RequestRedraw();
}

void DriverMainDialog::OnSeriesEnded(SeriesEnd why) {
    {
        const std::lock_guard guard(endedLock);
        endedUnstored = why;
    }
    // Posted even from the window's thread: the engine is inside its stop
    // steps here, and the record is taken once they are over.
    mailbox.Post([this] { StoreEndedSeries(); });
    // Posted too: the line counts the seconds kept, which are whole once the
    // stop steps are over.
    mailbox.Post([this, why, shown = shownRecords.load()] {
        if (shown == shownRecords)
            ShowSeriesEnd(why);
    });
    OnWindowThread([this, why] {
        if (engine && engine->SeriesRunning())
            return;  // a newer series owns the page
        netPage.ShowStatus(0, 0, 0);
        netPage.ClearUploadDelivery();
        netPage.ClearLatency(true);
        netPage.ClearOtherTraffic();
        netPage.ShowIdle();
        if (why == SeriesEnd::ConnectionClosed) {
            ShowErrorBox(this, QString::fromLatin1(kConnectionClosedCaption),
                         QString::fromLatin1(kConnectionClosedText));
        }
    });
}

void DriverMainDialog::ShowSeriesEnd(SeriesEnd why) {
    engine->WaitForStop();
    if (engine->SeriesRunning())
        return;  // a newer series owns the page
    const int test = engine->CurrentTest();
    std::size_t kept = 0;
    if (test >= kFirstTestId && test <= kLastTestId) {
        const TestResult record = engine->Record(test);
        kept = std::max(record.download.size(), record.upload.size());
    }
    const std::string line = SeriesEndLine(why, test, kept);
    if (line.empty())
        netPage.ClearNote();
    else
        netPage.ShowNote(QString::fromStdString(line));
}

void DriverMainDialog::StoreEndedSeries() {
    if (QThread::currentThread() != thread())
        return;
    // A series that a worker is stopping reports its end inside the stop
    // steps, and its records are whole once they are over.
    engine->WaitForStop();
    std::optional<SeriesEnd> why;
    {
        const std::lock_guard guard(endedLock);
        why = std::exchange(endedUnstored, std::nullopt);
    }
    if (!why || !StoringSeriesInHistory() || !historyWriter)
        return;
    historyWriter->Store(archiver.Record(*engine, *why), historyUrl);
}

void DriverMainDialog::OnSeriesStored(bool stored, const std::string& error) {
    if (!stored) {
        QString text = QString::fromStdString(error);
        if (!text.isEmpty())
            text[0] = text[0].toUpper();
        ShowErrorBox(this, QStringLiteral("History"), text);
        return;
    }
    if (historyDialog && historyDialog->isVisible())
        historyDialog->Refresh();
}

void DriverMainDialog::WaitForHistoryWrites() {
    if (historyWriter)
        historyWriter->WaitUntilIdle();
}

void DriverMainDialog::OnCaptureDrops(uint64_t drops) {
    OnWindowThread([this, drops] { netPage.ShowCaptureWarning(drops); });
}

// ---------------------------------------------------------------------------

void DriverMainDialog::InitDialog() {
    setWindowTitle(QStringLiteral("Velthar"));
    setWindowIcon(DriverIcon());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setFont(DialogUnits::DialogFont());
    const DialogUnits du(font());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    BuildMenus();
    layout->setMenuBar(menuBar);
    client = new QWidget(this);
    client->setMinimumSize(1, 1);
    layout->addWidget(client);

    pageTabs = new QTabWidget(client);
    du.Place(pageTabs, 1012, kPageTabsMarginUnits, kPageTabsMarginUnits, 153, kPageTabsHeightUnits);
    pageTabs->addTab(new QWidget, QStringLiteral("Net"));
    pageTabs->addTab(new QWidget, QStringLiteral("Tests"));
    QObject::connect(pageTabs, &QTabWidget::currentChanged, this, [this] { OnSelectPage(); });

    graphTabs = new QTabBar(client);
    du.Place(graphTabs, 1020, 167, 7, 296, 14);
    graphTabs->setExpanding(false);
    for (const char* text : kGraphTabs)
        graphTabs->addTab(QString::fromLatin1(text));
    QObject::connect(graphTabs, &QTabBar::currentChanged, this, [this] { OnSelectGraph(); });

    graphArea = new GraphView(this, client);
    du.Place(graphArea, 1005, 167, 20, 296, 171);

    // The pages: children over the page tabs, placed by the size and move
    // rules below.
    netPage.setParent(client);
    testPage.setParent(client);
    netPage.OnInitDialog();
    testPage.OnInitDialog();
    netPage.show();
    testPage.hide();
    netPage.raise();
    testPage.raise();

    resize(du.X(470), du.Y(198) + menuBar->sizeHint().height());
    RefreshWindowRect();

    engine->SetResults(engine->Results(), 30);
    ResetResults();

    auto* keys = new WindowKeyFilter(this);
    InstallOnTree(this, keys);

    OnSize();
    OnMove();
}

void DriverMainDialog::BuildMenus() {
    menuBar = new QMenuBar(this);
    auto add = [this](QMenu* menu, const char* text, int id, void (DriverMainDialog::*handler)()) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        action->setObjectName(QString::number(id));
        QObject::connect(action, &QAction::triggered, this,
                         [this, handler] { (this->*handler)(); });
    };
    QMenu* file = menuBar->addMenu(QStringLiteral("File"));
    add(file, "Load Test", kLoadTestCommand, &DriverMainDialog::OnLoadTest);
    add(file, "Save Test", kSaveTestCommand, &DriverMainDialog::OnSaveTest);
    add(file, "Export Graphs...", kExportGraphsCommand, &DriverMainDialog::OnExportGraphs);
    QMenu* help = menuBar->addMenu(QStringLiteral("Help"));
    // The history's items, after the file commands; Exit closes the menu.
    file->addSeparator();
    add(file, "History...", kHistoryCommand, &DriverMainDialog::OnHistory);
    add(file, "Import to History", kImportToHistoryCommand, &DriverMainDialog::OnImportToHistory);
    storeAction = file->addAction(QStringLiteral("Store Series in History"));
    storeAction->setObjectName(QString::number(kStoreInHistoryCommand));
    storeAction->setCheckable(true);
    storeAction->setChecked(StoringSeriesInHistory());
    QObject::connect(storeAction, &QAction::toggled, this,
                     [this](bool on) { OnStoreInHistory(on); });
    file->addSeparator();
    AddHostNameMenu(file);
    file->addSeparator();
    add(file, "Exit", kExitCommand, &DriverMainDialog::OnExit);
    add(help, "Manual", kManualCommand, &DriverMainDialog::OnManual);
    help->addSeparator();
    add(help, "About", kAboutCommand, &DriverMainDialog::OnAbout);
}

void DriverMainDialog::AddHostNameMenu(QMenu* file) {
    using Family = IpAddress::Family;
    QMenu* lookup = file->addMenu(QStringLiteral("Host Name Lookup"));
    auto* choices = new QActionGroup(lookup);
    hostNameFamily = HostNameFamily();
    netPage.SetHostNameFamily(hostNameFamily);
    for (const auto& [text, id, family] : {std::tuple<const char*, int, std::optional<Family>>{
                                               "IPv4 or IPv6", kLookUpEitherCommand, std::nullopt},
                                           {"IPv4 Only", kLookUpIpv4Command, Family::V4},
                                           {"IPv6 Only", kLookUpIpv6Command, Family::V6}}) {
        QAction* action = lookup->addAction(QString::fromLatin1(text));
        action->setObjectName(QString::number(id));
        action->setCheckable(true);
        action->setChecked(family == hostNameFamily);
        choices->addAction(action);
        QObject::connect(action, &QAction::triggered, this,
                         [this, family = family] { OnHostNameFamily(family); });
    }
}

void DriverMainDialog::OnHostNameFamily(std::optional<IpAddress::Family> family) {
    hostNameFamily = family;
    netPage.SetHostNameFamily(family);
    SetHostNameFamily(family);
}

void DriverMainDialog::RefreshWindowRect() {
    windowRect = frameGeometry();
}

void DriverMainDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (placedOnce)
        return;
    placedOnce = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // One pixel to the left, so that the move rule places the pages.
    move(pos() - QPoint(1, 0));
    OnMove();
}

void DriverMainDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    OnSize();
}

void DriverMainDialog::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    OnMove();
}

void DriverMainDialog::keyPressEvent(QKeyEvent* event) {
    if (IsSwallowedKey(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DriverMainDialog::PlacePages(int width, int height) {
    if (!client)
        return;
    // Fixed offsets from the window's outer top-left corner.
    const QPoint target = windowRect.topLeft() + QPoint(kPageLeft, kPageTop);
    const QPoint inClient = target - client->mapToGlobal(QPoint(0, 0));
    for (QWidget* page : {static_cast<QWidget*>(&netPage), static_cast<QWidget*>(&testPage)}) {
        page->setGeometry(QRect(inClient, QSize(width, height)));
    }
    FitPageTabs(inClient.y());
}

void DriverMainDialog::FitPageTabs(int pageTop) {
    // The pages sit at fixed offsets from the window's outer corner, which
    // leave room for a title bar. Where the frame has none (no window
    // manager, the offscreen platform) they sit lower, and the tab frame
    // grows just enough to keep the pages' contents inside it.
    if (!pageTabs)
        return;
    const DialogUnits du(font());
    const int contentBottom = pageTop + du.Y(CTestDlg::kHeightUnits) + kTabFrameMargin;
    const int height = std::max(du.Y(kPageTabsHeightUnits), contentBottom - pageTabs->y());
    pageTabs->resize(pageTabs->width(), height);
    KeepReadableSize();
}

void DriverMainDialog::KeepReadableSize() {
    // The graph's formulas count from the outer frame, the minimum is the
    // widget's: the frame (a title bar or none) lies between them.
    const QSize frame = frameGeometry().size() - size();
    const QSize graphNeeds =
        GraphGeometry::WindowSizeFor(ResultGraph::SmallestReadableArea()) - frame;
    // The tab frame, grown to hold the pages, and the margin below it that
    // the window has beside it.
    const DialogUnits du(font());
    const int pagesNeed =
        pageTabs->mapTo(this, QPoint(0, pageTabs->height())).y() + du.Y(kPageTabsMarginUnits);
    setMinimumSize(graphNeeds.width(), std::max(graphNeeds.height(), pagesNeed));
}

void DriverMainDialog::OnSize() {
    RefreshWindowRect();
    const int w = windowRect.width();
    const int h = windowRect.height();
    PlacePages(std::min(w - 30, kPageWidth), std::min(h - 85, kPageHeight));
    geometry = GraphGeometry::FromWindow(w, h);
    if (graphArea) {
        graphArea->setGeometry(251, 32, std::abs(w - 267), std::abs(h - 90));
    }
    if (graphTabs)
        graphTabs->setGeometry(251, 11, std::abs(w - 267), 20);
}

void DriverMainDialog::OnMove() {
    RefreshWindowRect();
    PlacePages(kPageWidth, kPageHeight);
    netPage.update();
    testPage.update();
}

void DriverMainDialog::OnSelectPage() {
    switch (pageTabs->currentIndex()) {
        case 0:
            netPage.show();
            testPage.hide();
            break;
        case 1:
            netPage.hide();
            testPage.show();
            break;
        default:
            break;
    }
}

void DriverMainDialog::OnSelectGraph() {
    const int selected = graphTabs->currentIndex();
    engine->SelectGraph(selected);
    if (selected == 0)
        engine->RecomputeAverages();
    RequestRedraw();
}

void DriverMainDialog::RequestRedraw() {
    GraphView* area = graphArea;
    if (!area)
        return;
    if (QThread::currentThread() == area->thread()) {
        area->update();
    } else {
        mailbox.Post([area] { area->update(); });
    }
}

void DriverMainDialog::PaintGraph(QWidget* area) {
    const int selected = std::clamp(engine->SelectedGraph(), 0, kResultCount - 1);
    const TestResult record = engine->Record(selected);
    const uint16_t seconds = engine->TestSeconds();
    const QImage image = graph.Render(geometry, record, seconds,
                                      OverlaysOfGraph(compared, selected), shownLabel, shownIdleMs);
    QPainter painter(area);
    if (image.isNull()) {
        painter.fillRect(area->rect(), Qt::black);
        return;
    }
    painter.drawImage(0, 0, image);
}

void DriverMainDialog::OnLoadTest() {
    if (engine->IsStreamClientConnected())
        StopSeries();
    QFileDialog dialog(this, QStringLiteral("Load Test"), LastFolder(),
                       QStringLiteral("Net XML (*.xml)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("xml"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    RememberFolderOf(dialog.selectedFiles().first());
    LoadTestFrom(dialog.selectedFiles().first());
}

void DriverMainDialog::LoadTestFrom(const QString& path) {
    // Read into empty records beside the ones shown: a file that cannot be
    // read leaves the window as it was.
    TestResults loaded;
    for (int index = 0; index < kResultCount; ++index)
        loaded[static_cast<std::size_t>(index)].name =
            index == 0 ? kAveragesName : TestTitle(index);
    std::string error;
    if (!xmlReader.Read(path.toStdString(), loaded, &error)) {
        ShowErrorBox(this, QStringLiteral("Load Test"), QString::fromStdString(error));
        return;
    }
    // A file's max may be one its samples never reached (written while a
    // stand-in sample stood as the maximum); the samples are what counts.
    for (TestResult& record : loaded)
        record.max = LargestSample(record);
    ResetResults();
    engine->SetResults(loaded, TimeAxisOf(loaded));
    shownLabel = QFileInfo(path).fileName();
    shownIdleMs.reset();  // a results file keeps no idle latency
    RequestRedraw();
}

void DriverMainDialog::OnSaveTest() {
    QFileDialog dialog(this, QStringLiteral("Save Test"), LastFolder(),
                       QStringLiteral("Net XML (*.xml)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("xml"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    RememberFolderOf(dialog.selectedFiles().first());
    SaveTestTo(dialog.selectedFiles().first());
}

void DriverMainDialog::SaveTestTo(const QString& path) {
    // The copy is taken under the series lock; the file is written without it.
    const TestResults snapshot = Results();
    std::string error;
    if (!WriteResultsFile(kResultCount, path.toStdString(), snapshot, &error)) {
        ShowErrorBox(this, QStringLiteral("Save Test"), QString::fromStdString(error));
    }
}

void DriverMainDialog::OnExportGraphs() {
    const QString folder =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Export Graphs"), LastFolder());
    if (folder.isEmpty())
        return;
    RememberFolderOf(folder);
    ExportGraphsTo(folder);
}

bool DriverMainDialog::ExportGraphsTo(const QString& folder) {
    std::string error;
    if (!WriteGraphImages(folder.toStdString(), geometry, Results(), TestSeconds(), compared,
                          &error, shownLabel, shownIdleMs)) {
        ShowErrorBox(this, QStringLiteral("Export Graphs"), QString::fromStdString(error));
        return false;
    }
    netPage.ShowNoteNaming(QStringLiteral("%1 to %2 written in ")
                                   .arg(QString::fromStdString(GraphFileName(0)),
                                        QString::fromStdString(GraphFileName(kResultCount - 1))) +
                               QStringLiteral("%1"),
                           QDir::toNativeSeparators(QFileInfo(folder).absoluteFilePath()));
    return true;
}

void DriverMainDialog::OnHistory() {
    if (!historyDialog) {
        historyDialog = std::make_unique<HistoryDialog>(*historySession, this);
        historyDialog->onOpen = [this](const SeriesRecord& record) { ShowStoredSeries(record); };
        historyDialog->onCompare = [this](const std::vector<SeriesRecord>& records) {
            CompareWith(records);
        };
    }
    historyDialog->ShowStore(historyUrl);
    historyDialog->show();
    historyDialog->raise();
    historyDialog->activateWindow();
}

void DriverMainDialog::OnImportToHistory() {
    QFileDialog dialog(this, QStringLiteral("Import to History"), LastFolder(),
                       QStringLiteral("Net XML (*.xml)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    RememberFolderOf(dialog.selectedFiles().first());
    ImportToHistoryFrom(dialog.selectedFiles().first());
}

bool DriverMainDialog::ImportToHistoryFrom(const QString& path) {
    const QString caption = QStringLiteral("Import to History");
    const QString name = QFileInfo(path).fileName();
    // The file is read here, the store is written on the session's thread.
    std::string error;
    std::optional<SeriesRecord> record =
        RecordFromResultsFile(xmlReader, path.toStdString(), &error);
    if (!record) {
        ShowErrorBox(
            this, caption,
            QStringLiteral("%1 was not imported: %2").arg(name, QString::fromStdString(error)));
        return false;
    }
    const QString storeName = QString::fromStdString(HistoryStore::DisplayName(historyUrl));
    ++waitingImports;
    historySession->Run(historyUrl, [this, caption, name, storeName, record = std::move(*record)](
                                        HistoryStore* store, const std::string& openError) {
        QString text;
        bool added = false;
        if (!store) {
            text = QStringLiteral("The history store %1 cannot be opened: %2")
                       .arg(storeName, QString::fromStdString(openError));
        } else {
            std::string addError;
            switch (store->Add(record, nullptr, &addError)) {
                case HistoryStore::AddOutcome::Added:
                    text = QStringLiteral("%1 is now in the history.").arg(name);
                    added = true;
                    break;
                case HistoryStore::AddOutcome::AlreadyStored:
                    text = QStringLiteral("%1 is in the history already.").arg(name);
                    break;
                case HistoryStore::AddOutcome::Failed:
                    text = QStringLiteral("%1 was not imported: %2")
                               .arg(name, QString::fromStdString(addError));
                    break;
            }
        }
        mailbox.Post([this, caption, text, added] {
            --waitingImports;
            ShowErrorBox(this, caption, text);
            if (added && historyDialog && historyDialog->isVisible())
                historyDialog->Refresh();
        });
    });
    return true;
}

void DriverMainDialog::OnStoreInHistory(bool on) {
    SetStoringSeriesInHistory(on);
}

void DriverMainDialog::ShowStoredSeries(const SeriesRecord& record) {
    if (engine->IsStreamClientConnected())
        StopSeries();
    TestResults shown = record.results;
    for (TestResult& result : shown)
        result.max = LargestSample(result);
    const uint16_t seconds = std::max(record.testSeconds, TimeAxisOf(shown));
    ForgetShownSeries();
    SetResults(shown, seconds);
    shownLabel = SeriesLabel(record.startTime, record.node);
    shownIdleMs = record.idleLatency.medianMs;
}

void DriverMainDialog::CompareWith(const std::vector<SeriesRecord>& records) {
    compared.clear();
    for (const SeriesRecord& record : records) {
        if (compared.size() == kMaxOverlays)
            break;
        OverlaySeries series;
        series.label = SeriesLabel(record.startTime, record.node);
        series.results = record.results;
        // The averages as the Test Average tab computes them, whatever the
        // stored ones were last taken at.
        ComputeAverages(series.results, std::max(record.testSeconds, TimeAxisOf(record.results)));
        compared.push_back(std::move(series));
    }
    RequestRedraw();
}

void DriverMainDialog::OnExit() {
    done(0);
}

void DriverMainDialog::OnManual() {
    manualViewer.Show(this);
}

void DriverMainDialog::OnAbout() {
    aboutBox.exec();
}

TestResults DriverMainDialog::Results() const {
    return engine->Results();
}

TestResult DriverMainDialog::Record(int index) const {
    return engine->Record(index);
}

int DriverMainDialog::CurrentTest() const {
    return engine->CurrentTest();
}

std::vector<int> DriverMainDialog::PendingTests() const {
    return engine->PendingTests();
}

uint16_t DriverMainDialog::TestSeconds() const {
    return engine->TestSeconds();
}

bool DriverMainDialog::SeriesRunning() const {
    return engine->SeriesRunning();
}

void DriverMainDialog::SetResults(const TestResults& replacement, uint16_t seconds) {
    StoreEndedSeries();
    engine->SetResults(replacement, seconds);
    RequestRedraw();
}

bool DriverMainDialog::IsStreamClientConnected() const {
    return engine->IsStreamClientConnected();
}
bool DriverMainDialog::IsCaptureRunning() const {
    return engine->IsCaptureRunning();
}
bool DriverMainDialog::IsDatagramEndpointStarted() const {
    return engine->IsDatagramEndpointStarted();
}
bool DriverMainDialog::IsMeterRunning() const {
    return engine->IsMeterRunning();
}
bool DriverMainDialog::IsGeneratorRunning() const {
    return engine->IsGeneratorRunning();
}
