#include "DriverMainDialog.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "KeySwallower.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LoadGenerator.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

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

const char* const kGraphTabs[] = {"Test Average", "TCP Test 1", "TCP Test 2", "TCP Test 3",
                                  "UDP Test 1",   "UDP Test 2", "UDP Test 3"};

// Swallows Enter and Esc for every control of the window.
class WindowKeyFilter : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (IsSwallowedKey(event)) {
            event->accept();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};
}  // namespace

DriverMainDialog::DriverMainDialog(QWidget* parent)
    : QDialog(parent), netPage(nullptr), testPage(nullptr), aboutBox(this) {
    currentTest = 0;
    theDriverDialog = this;

    TrafficFilter filter;
    filter.AddAddressRule("*.*.*.*", 1);
    filter.AddPortRule(0, 1);
    trafficFilters.push_back(filter);

    streamClient = std::make_unique<CClient>(&::OnNodeMessage);
    datagramEndpoint = std::make_unique<CClientUDP>(&::OnDriverDatagram);
    capture = std::make_unique<CPacket>(&::OnDriverCapture);
    meter = std::make_unique<TrafficMeter>(&::OnDriverMeterReport);
    meter->selectedFilter = 0;
    generator = std::make_unique<LoadGenerator>(*streamClient, *datagramEndpoint);

    netPage.SetStartCallback(&::StartSeries);
    InitDialog();
}

DriverMainDialog::~DriverMainDialog() {
    // Nothing of a series may outlive the window: no sample, no text, no
    // message once the workers below are ending.
    {
        // A series that ended on a worker thread may still be inside its
        // stop steps, using the endpoints released below: let it finish.
        std::unique_lock lock(seriesLock);
        stopDone.wait(lock, [this] { return !stopping; });
        state = SeriesState::Idle;
        ++generation;
    }
    netPage.hide();
    testPage.hide();
    {
        std::lock_guard lock(generatorLock);
        generator->Stop(false);
    }
    generator.reset();
    streamClient.reset();
    capture.reset();
    meter.reset();
    datagramEndpoint.reset();
    trafficFilters.clear();
    DriverMainDialog* self = this;
    theDriverDialog.compare_exchange_strong(self, nullptr);
}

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
    du.Place(pageTabs, 1012, 7, 7, 153, 184);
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

    {
        std::lock_guard lock(seriesLock);
        testSeconds = 30;
    }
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
    file->addSeparator();
    add(file, "Exit", kExitCommand, &DriverMainDialog::OnExit);
    QMenu* help = menuBar->addMenu(QStringLiteral("Help"));
    add(help, "Manual", kManualCommand, &DriverMainDialog::OnManual);
    help->addSeparator();
    add(help, "About", kAboutCommand, &DriverMainDialog::OnAbout);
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
    selectedGraph = selected;
    if (selected == 0) {
        std::lock_guard lock(seriesLock);
        ComputeAverages(results, testSeconds);
    }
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
    TestResult record;
    uint16_t seconds = 0;
    const int selected = std::clamp(selectedGraph.load(), 0, kResultCount - 1);
    {
        std::lock_guard lock(seriesLock);
        record = results[selected];
        seconds = testSeconds;
    }
    const QImage image = graph.Render(geometry, record, seconds);
    QPainter painter(area);
    if (image.isNull()) {
        painter.fillRect(area->rect(), Qt::black);
        return;
    }
    painter.drawImage(0, 0, image);
}

void DriverMainDialog::OnLoadTest() {
    if (streamClient->IsConnected())
        StopSeries();
    QFileDialog dialog(this, QStringLiteral("Load Test"), QString(),
                       QStringLiteral("Net XML (*.xml)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("xml"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    LoadTestFrom(dialog.selectedFiles().first());
}

void DriverMainDialog::LoadTestFrom(const QString& path) {
    ResetResults();
    TestResults loaded = Results();
    std::string error;
    const bool ok = xmlReader.Read(path.toStdString(), loaded, &error);
    {
        std::lock_guard lock(seriesLock);
        if (ok)
            results = loaded;
        testSeconds = static_cast<uint16_t>(results[0].download.size());
    }
    RequestRedraw();
    if (!ok)
        ShowErrorBox(this, QStringLiteral("Load Test"), QString::fromStdString(error));
}

void DriverMainDialog::OnSaveTest() {
    QFileDialog dialog(this, QStringLiteral("Save Test"), QString(),
                       QStringLiteral("Net XML (*.xml)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("xml"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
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

void DriverMainDialog::OnExit() {
    done(0);
}

void DriverMainDialog::OnManual() {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QDir::currentPath() + QStringLiteral("/Velthar.pdf")));
}

void DriverMainDialog::OnAbout() {
    aboutBox.exec();
}

TestResults DriverMainDialog::Results() const {
    std::lock_guard lock(seriesLock);
    return results;
}

TestResult DriverMainDialog::Record(int index) const {
    std::lock_guard lock(seriesLock);
    return results.at(static_cast<size_t>(index));
}

int DriverMainDialog::CurrentTest() const {
    std::lock_guard lock(seriesLock);
    return currentTest;
}

std::vector<int> DriverMainDialog::PendingTests() const {
    std::lock_guard lock(seriesLock);
    return pendingTests;
}

uint16_t DriverMainDialog::TestSeconds() const {
    std::lock_guard lock(seriesLock);
    return testSeconds;
}

bool DriverMainDialog::SeriesRunning() const {
    std::lock_guard lock(seriesLock);
    return state == SeriesState::Running;
}

void DriverMainDialog::SetResults(const TestResults& replacement, uint16_t seconds) {
    {
        std::lock_guard lock(seriesLock);
        results = replacement;
        testSeconds = seconds;
    }
    RequestRedraw();
}

bool DriverMainDialog::IsStreamClientConnected() const {
    return streamClient->IsConnected();
}
bool DriverMainDialog::IsCaptureRunning() const {
    return capture->IsRunning();
}
bool DriverMainDialog::IsDatagramEndpointStarted() const {
    return datagramEndpoint->IsStarted();
}
bool DriverMainDialog::IsMeterRunning() const {
    return meter->IsRunning();
}
bool DriverMainDialog::IsGeneratorRunning() const {
    return generator->IsRunning();
}
