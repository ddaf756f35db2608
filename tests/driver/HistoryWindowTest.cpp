// The History window, Import to History and the storing setting, offscreen
// against a temporary SQLite store. No network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QStyle>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DriverWindowDriver.h"
#include "GraphOverlay.h"
#include "HistoryDialog.h"
#include "HistoryPreferences.h"
#include "HistoryStore.h"

using namespace drivertest;

namespace {

struct Question {
    QString caption;
    QString text;
};
std::vector<Question>& Questions() {
    static std::vector<Question> questions;
    return questions;
}
bool answerYes = false;

bool RecordQuestion(QWidget*, const QString& caption, const QString& text) {
    Questions().push_back({caption, text});
    return answerYes;
}

// A series of test 1 and test 4 whose samples are all `level` KB/s.
SeriesRecord Series(const std::string& node, const std::string& start, int32_t level,
                    uint16_t seconds = 10) {
    SeriesRecord record;
    record.node = node;
    record.client = "10.0.0.2";
    record.port = 20000;
    record.testSeconds = seconds;
    record.startTime = start;
    record.tests = {1, 4};
    record.end = SeriesEnd::Finished;
    record.results[0].name = "Test Averages";
    record.results[1].name = "TCP - Download test";
    record.results[1].download = std::vector<int32_t>(seconds, level);
    record.results[1].max = level;
    record.results[4].name = "UDP - Download test";
    record.results[4].download = std::vector<int32_t>(seconds, level / 2);
    record.results[4].max = level / 2;
    return record;
}

class HistoryWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        url = "sqlite://" + folder.filePath(QStringLiteral("history.sqlite")).toStdString();
        std::string error;
        store = HistoryStore::Open(url, &error);
        ASSERT_NE(store, nullptr) << error;
        Questions().clear();
        answerYes = false;
        previousConfirm = HistoryDialog::SetConfirmPresenter(RecordQuestion);
        driver = std::make_unique<DriverWindowDriver>();
        Dialog().historyUrl = url;
        Dialog().show();
        ProcessFor(20);
    }
    void TearDown() override {
        driver.reset();
        HistoryDialog::SetConfirmPresenter(previousConfirm);
    }

    DriverMainDialog& Dialog() { return driver->Dialog(); }
    std::string Add(const SeriesRecord& record) {
        std::string id, error;
        EXPECT_EQ(store->Add(record, &id, &error), HistoryStore::AddOutcome::Added) << error;
        return id;
    }
    std::vector<SeriesSummary> Stored() {
        std::string error;
        auto summaries = store->List(HistoryFilter{}, &error);
        EXPECT_TRUE(summaries.has_value()) << error;
        return summaries.value_or(std::vector<SeriesSummary>{});
    }
    // Opens File > History... and returns its window once it is listed.
    HistoryDialog& History() {
        Dialog().OnHistory();
        HistoryDialog* history = Dialog().HistoryWindow();
        EXPECT_NE(history, nullptr);
        EXPECT_TRUE(history->isVisible());
        Settle(*history);
        return *history;
    }
    // Until the store has answered every task of the window.
    static void Settle(HistoryDialog& history) {
        EXPECT_TRUE(ProcessUntil([&] { return !history.Waiting(); }, 10000));
    }
    // Imports the file and waits for the store's answer.
    bool Import(const QString& path) {
        const bool handed = Dialog().ImportToHistoryFrom(path);
        EXPECT_TRUE(ProcessUntil([&] { return !Dialog().ImportWaiting(); }, 10000));
        return handed;
    }
    // Selects the rows of the list whose node is one of `nodes`.
    void SelectNodes(HistoryDialog& history, const std::vector<std::string>& nodes) {
        QTableView* table = history.Table();
        table->clearSelection();
        for (int row = 0; row < history.Model().rowCount(); ++row) {
            const std::string& node = history.Model().SummaryAt(row).node;
            if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) {
                table->selectionModel()->select(
                    history.Model().index(row, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
    }
    QPushButton* Button(HistoryDialog& history, const char* name) {
        return history.findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // The graph area as the window paints it.
    QImage GraphShown() { return driver->Control<QWidget>(1005)->grab().toImage(); }

    QTemporaryDir folder;
    std::string url;
    std::unique_ptr<HistoryStore> store;
    std::unique_ptr<DriverWindowDriver> driver;
    HistoryDialog::ConfirmPresenter previousConfirm = nullptr;
};

int CountColour(const QImage& image, QColor colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            n += image.pixelColor(x, y) == colour ? 1 : 0;
    }
    return n;
}

TEST_F(HistoryWindowTest, TheHistoryItemsFollowTheFileMenusOwn) {
    QMenu* file = Dialog().findChild<QMenuBar*>()->actions().front()->menu();
    ASSERT_NE(file, nullptr);
    QStringList texts;
    for (QAction* action : file->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    // Exit closes the menu, below the history's items and Host Name Lookup.
    EXPECT_EQ(texts, (QStringList{"Load Test", "Save Test", "Export Graphs...", "-", "History...",
                                  "Import to History", "Store Series in History", "-",
                                  "Host Name Lookup", "-", "Exit"}));
    for (int command :
         {DriverMainDialog::kHistoryCommand, DriverMainDialog::kImportToHistoryCommand,
          DriverMainDialog::kStoreInHistoryCommand})
        EXPECT_NE(driver->Control<QAction>(command), nullptr) << command;
}

TEST_F(HistoryWindowTest, ListsTheStoredSeriesNewestFirstAndFilters) {
    Add(Series("alpha", "2026-12-01T10:00:00Z", 100));
    Add(Series("beta", "2026-12-05T10:00:00Z", 200));
    Add(Series("alpha", "2026-12-09T10:00:00Z", 300));
    HistoryDialog& history = History();
    HistoryListModel& model = history.Model();
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(history.Table()->model(), &model);
    EXPECT_EQ(model.SummaryAt(0).startTime, "2026-12-09T10:00:00Z");
    EXPECT_EQ(model.SummaryAt(2).startTime, "2026-12-01T10:00:00Z");
    EXPECT_EQ(model.data(model.index(1, HistoryListModel::AverageColumn(1, false))).toString(),
              "200");
    EXPECT_EQ(model.data(model.index(1, HistoryListModel::AverageColumn(4, false))).toString(),
              "100");
    EXPECT_TRUE(history.StatusText().contains(QString::fromStdString(folder.path().toStdString())))
        << history.StatusText().toStdString();
    EXPECT_TRUE(history.StatusText().startsWith("3 of 3 series"));

    auto* nodes = history.findChild<QComboBox*>(QStringLiteral("nodeFilter"));
    ASSERT_NE(nodes, nullptr);
    ASSERT_EQ(nodes->count(), 3);
    EXPECT_EQ(nodes->itemText(0), "All nodes");
    nodes->setCurrentIndex(nodes->findText("alpha"));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_TRUE(history.StatusText().startsWith("2 of 3 series"));

    // A series stored meanwhile shows at the next listing, under the filter.
    Add(Series("alpha", "2026-12-10T10:00:00Z", 400));
    Add(Series("gamma", "2026-12-10T11:00:00Z", 400));
    history.Refresh();
    Settle(history);
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(nodes->currentText(), "alpha");
    EXPECT_EQ(nodes->count(), 4);

    // Sorting by a column through the view's header.
    nodes->setCurrentIndex(0);
    history.Table()->sortByColumn(HistoryListModel::AverageColumn(1, false), Qt::AscendingOrder);
    ASSERT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.SummaryAt(0).node, "alpha");
    EXPECT_EQ(model.SummaryAt(0).averageDownload[1], 100.0);
}

struct DeleteRow {
    const char* name;
    bool yes;
    std::vector<std::string> remaining;
};

class HistoryDeleteTest : public HistoryWindowTest,
                          public ::testing::WithParamInterface<DeleteRow> {};

TEST_P(HistoryDeleteTest, DeleteRemovesTheSelectedSeriesOnlyAfterAYes) {
    Add(Series("alpha", "2026-12-01T10:00:00Z", 100));
    Add(Series("beta", "2026-12-05T10:00:00Z", 200));
    Add(Series("gamma", "2026-12-09T10:00:00Z", 300));
    HistoryDialog& history = History();
    SelectNodes(history, {"alpha", "gamma"});
    ASSERT_TRUE(Button(history, "deleteButton")->isEnabled());
    answerYes = GetParam().yes;
    Button(history, "deleteButton")->click();
    Settle(history);

    ASSERT_EQ(Questions().size(), 1u);
    EXPECT_EQ(Questions()[0].caption, "Delete");
    EXPECT_EQ(Questions()[0].text,
              "Delete the 2 selected series from the history? This cannot be undone.");
    std::vector<std::string> stored, listed;
    for (const SeriesSummary& summary : Stored())
        stored.push_back(summary.node);
    for (int row = 0; row < history.Model().rowCount(); ++row)
        listed.push_back(history.Model().SummaryAt(row).node);
    EXPECT_EQ(stored, GetParam().remaining);
    EXPECT_EQ(listed, GetParam().remaining);
    EXPECT_TRUE(SeenBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, HistoryDeleteTest,
                         ::testing::Values(DeleteRow{"No", false, {"gamma", "beta", "alpha"}},
                                           DeleteRow{"Yes", true, {"beta"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One series is named by its date (local time, as the list shows it) and
// its node; one without a node, imported from a file, by its date alone.
TEST_F(HistoryWindowTest, DeleteNamesTheOneSeriesSelected) {
    Add(Series("alpha", "2026-12-01T10:00:00Z", 100));
    Add(Series("", "2026-12-05T10:00:00Z", 200));
    HistoryDialog& history = History();
    const auto local = [](const char* utc) {
        return QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODate)
            .toLocalTime()
            .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    SelectNodes(history, {"alpha"});
    Button(history, "deleteButton")->click();
    SelectNodes(history, {""});
    Button(history, "deleteButton")->click();
    Settle(history);
    ASSERT_EQ(Questions().size(), 2u);
    EXPECT_EQ(Questions()[0].text, "Delete the series of " + local("2026-12-01T10:00:00Z") +
                                       " with node alpha from the history? This cannot be undone.");
    EXPECT_EQ(Questions()[1].text, "Delete the series of " + local("2026-12-05T10:00:00Z") +
                                       " from the history? This cannot be undone.");
    EXPECT_EQ(Stored().size(), 2u) << "deleted without a yes";
}

// At the window's default size every header shows whole: its text, the
// header's margins and the sort mark fit the column. Each opening starts at
// the list's left end, where Date and Node are.
TEST_F(HistoryWindowTest, HeadersFitAndEachOpeningStartsAtTheLeft) {
    SeriesRecord stopped = Series("alpha", "2026-12-01T10:00:00Z", 1234567);
    stopped.end = SeriesEnd::NodeStopped;
    Add(stopped);
    HistoryDialog& history = History();
    QTableView* table = history.Table();
    QHeaderView* header = table->horizontalHeader();
    const QFontMetrics metrics(header->font());
    const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const int sortMark = header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
    for (int column = 0; column < HistoryListModel::kColumnCount; ++column) {
        const QString text = history.Model().headerData(column, Qt::Horizontal).toString();
        EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(text) + margins + sortMark)
            << text.toStdString() << " is cut";
        if (column >= HistoryListModel::kFirstAverageColumn) {
            EXPECT_TRUE(text.endsWith(" (KB/s)")) << text.toStdString();
        }
    }
    EXPECT_EQ(history.Model().headerData(HistoryListModel::kEndedColumn, Qt::Horizontal), "Ended");
    EXPECT_EQ(history.Model().data(history.Model().index(0, HistoryListModel::kEndedColumn)),
              "Node stopped");

    QScrollBar* scroll = table->horizontalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << "the list is narrower than its columns";
    scroll->setValue(scroll->maximum());
    EXPECT_LT(table->columnViewportPosition(HistoryListModel::kDateColumn), 0);
    history.close();
    History();
    EXPECT_EQ(scroll->value(), scroll->minimum());
    EXPECT_EQ(table->columnViewportPosition(HistoryListModel::kDateColumn), 0);
}

TEST_F(HistoryWindowTest, OpenShowsTheSeriesInTheGraphsAsLoadDoes) {
    SeriesRecord record = Series("alpha", "2026-12-01T10:00:00Z", 700, 12);
    record.results[1].download.resize(8);  // stopped after 8 of 12 seconds
    record.results[1].max = 398614;        // a max the samples never reached
    Add(record);
    Add(Series("beta", "2026-12-05T10:00:00Z", 200));
    HistoryDialog& history = History();
    SelectNodes(history, {"alpha", "beta"});
    EXPECT_FALSE(Button(history, "openButton")->isEnabled()) << "Open takes one series";
    SelectNodes(history, {"alpha"});
    ASSERT_TRUE(Button(history, "openButton")->isEnabled());
    Button(history, "openButton")->click();
    Settle(history);

    EXPECT_EQ(Dialog().TestSeconds(), 12);
    const TestResults shown = Dialog().Results();
    EXPECT_EQ(shown[1].download, std::vector<int32_t>(8, 700));
    EXPECT_EQ(shown[1].max, 700);
    EXPECT_EQ(shown[4].download, std::vector<int32_t>(12, 350));
    EXPECT_EQ(shown[1].name, "TCP - Download test");
    // The graph of test 1 draws it.
    driver->Control<QTabBar>(1020)->setCurrentIndex(1);
    EXPECT_GT(CountColour(GraphShown(), ResultGraph::kDownloadColour), 200);
    // Nothing was added by showing it.
    EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(HistoryWindowTest, CompareDrawsUpToFourSeriesOverEveryGraph) {
    Add(Series("alpha", "2026-12-01T10:00:00Z", 100));
    Add(Series("beta", "2026-12-05T10:00:00Z", 200));
    Add(Series("gamma", "2026-12-06T10:00:00Z", 300));
    Add(Series("delta", "2026-12-07T10:00:00Z", 400));
    Add(Series("epsilon", "2026-12-08T10:00:00Z", 500));
    TestResults shown = Dialog().Results();
    shown[1].download = std::vector<int32_t>(10, 150);
    Dialog().SetResults(shown, 10);
    driver->Control<QTabBar>(1020)->setCurrentIndex(1);
    const QImage before = GraphShown();
    EXPECT_EQ(CountColour(before, OverlayStyleOf(0).download), 0);

    HistoryDialog& history = History();
    SelectNodes(history, {"alpha", "beta", "gamma", "delta", "epsilon"});
    EXPECT_FALSE(Button(history, "compareButton")->isEnabled()) << "five are too many";
    SelectNodes(history, {"alpha", "gamma"});
    ASSERT_TRUE(Button(history, "compareButton")->isEnabled());
    Button(history, "compareButton")->click();
    Settle(history);

    const std::vector<OverlaySeries>& compared = Dialog().ComparedSeries();
    ASSERT_EQ(compared.size(), 2u);
    // In the list's order, newest first; named by date and node.
    EXPECT_EQ(compared[0].label, SeriesLabel("2026-12-06T10:00:00Z", "gamma"));
    EXPECT_EQ(compared[1].label, SeriesLabel("2026-12-01T10:00:00Z", "alpha"));
    // The Test Average tab's record of each, computed from its tests.
    EXPECT_EQ(compared[0].results[0].download.front(), (300 + 150) / 2);

    const QImage graph = GraphShown();
    EXPECT_GT(CountColour(graph, OverlayStyleOf(0).download), 50);
    EXPECT_GT(CountColour(graph, OverlayStyleOf(1).download), 50);
    EXPECT_GT(CountColour(graph, ResultGraph::kDownloadColour), 200) << "the series shown";
    // The value axis holds the largest curve: gamma's 300 at four fifths.
    const GraphLayout layout =
        ResultGraph::Layout(Dialog().Geometry(), shown[1], 10, OverlaysOfGraph(compared, 1));
    EXPECT_EQ(layout.texts.front().text.trimmed(), "375");

    // The PNG export draws what the window shows.
    QTemporaryDir exported;
    ASSERT_TRUE(Dialog().ExportGraphsTo(exported.path()));
    const QImage png(exported.filePath(QStringLiteral("test-1.png")));
    EXPECT_EQ(png, graph.convertToFormat(png.format()));

    Button(history, "clearButton")->click();
    EXPECT_TRUE(Dialog().ComparedSeries().empty());
    EXPECT_EQ(GraphShown(), before);
}

// The legend of a compared graph names the series shown, here one opened
// from the history; a tab lists only the compared series with data for it.
TEST_F(HistoryWindowTest, CompareNamesTheShownSeriesOnTheTabsWithComparedData) {
    Add(Series("alpha", "2026-12-01T10:00:00Z", 100));
    SeriesRecord beta = Series("beta", "2026-12-05T10:00:00Z", 200);
    beta.results[4] = {};  // no UDP download test in this one
    beta.tests = {1};
    Add(beta);
    HistoryDialog& history = History();
    SelectNodes(history, {"alpha"});
    Button(history, "openButton")->click();
    Settle(history);
    EXPECT_EQ(Dialog().ShownSeriesLabel(), SeriesLabel("2026-12-01T10:00:00Z", "alpha"));
    SelectNodes(history, {"beta"});
    Button(history, "compareButton")->click();
    Settle(history);
    ASSERT_EQ(Dialog().ComparedSeries().size(), 1u);

    const auto legendOf = [&](int tab) {
        return OverlayLegend::Layout(Dialog().Geometry(),
                                     OverlaysOfGraph(Dialog().ComparedSeries(), tab),
                                     Dialog().ShownSeriesLabel());
    };
    const OverlayLegend onTest1 = legendOf(1);
    ASSERT_EQ(onTest1.entries.size(), 2u);
    EXPECT_EQ(onTest1.entries[0].text, "Shown: " + SeriesLabel("2026-12-01T10:00:00Z", "alpha"));
    EXPECT_EQ(onTest1.entries[1].text, SeriesLabel("2026-12-05T10:00:00Z", "beta"));
    driver->Control<QTabBar>(1020)->setCurrentIndex(1);
    EXPECT_GT(CountColour(GraphShown(), OverlayStyleOf(0).download), 50);
    // Beta has no test 4: that tab draws alpha alone, without a legend.
    EXPECT_TRUE(legendOf(4).entries.empty());
    driver->Control<QTabBar>(1020)->setCurrentIndex(4);
    const QImage test4 = GraphShown();
    EXPECT_EQ(CountColour(test4, OverlayStyleOf(0).download), 0);
    EXPECT_GT(CountColour(test4, ResultGraph::kDownloadColour), 100);
}

TEST_F(HistoryWindowTest, ImportAddsAFileOnceAndLoadAddsNothing) {
    TestResults results = Dialog().Results();
    results[2].upload = {5, 6, 7};
    Dialog().SetResults(results, 3);
    const QString path = folder.filePath(QStringLiteral("series.xml"));
    Dialog().SaveTestTo(path);
    Dialog().ResetResults();

    Dialog().LoadTestFrom(path);
    EXPECT_EQ(Dialog().Record(2).upload, (std::vector<int32_t>{5, 6, 7}));
    EXPECT_TRUE(Stored().empty()) << "Load Test stored the file";

    EXPECT_TRUE(Import(path));
    EXPECT_TRUE(Import(path));
    const std::vector<SeriesSummary> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].averageUpload[2], 6.0);
    ASSERT_EQ(SeenBoxes().size(), 2u);
    EXPECT_EQ(SeenBoxes()[0].caption, "Import to History");
    EXPECT_EQ(SeenBoxes()[0].text, "series.xml is now in the history.");
    EXPECT_EQ(SeenBoxes()[1].text, "series.xml is in the history already.");

    // A file that is not there is named with the reason.
    SeenBoxes().clear();
    EXPECT_FALSE(Import(folder.filePath(QStringLiteral("none.xml"))));
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_TRUE(SeenBoxes()[0].text.startsWith("none.xml was not imported: "));
    EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(HistoryWindowTest, AStoreThatCannotBeOpenedIsNamedWithItsError) {
    // A folder where the database file would have to be.
    Dialog().historyUrl = "sqlite://" + folder.path().toStdString();
    HistoryDialog& history = History();
    EXPECT_EQ(history.Model().rowCount(), 0);
    const QString named = "The history store sqlite://" + folder.path();
    EXPECT_TRUE(history.StatusText().startsWith(named + " cannot be opened: "))
        << history.StatusText().toStdString();
    // A file that can be read, handed to the store that cannot be opened.
    TestResults results = Dialog().Results();
    results[1].upload = {5, 6};
    Dialog().SetResults(results, 2);
    const QString saved = QDir::temp().filePath(
        QStringLiteral("velthar-history-x-%1.xml").arg(QCoreApplication::applicationPid()));
    Dialog().SaveTestTo(saved);
    EXPECT_TRUE(Import(saved));
    QFile::remove(saved);
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_TRUE(SeenBoxes()[0].text.startsWith(named + " cannot be opened: "))
        << SeenBoxes()[0].text.toStdString();
}

// A PostgreSQL server that takes connections and never answers them: a
// loopback listener that accepts nothing. The kernel completes the
// handshake, so the client waits out its whole connect timeout.
class SilentServer {
  public:
    SilentServer() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd >= 0)
            ::close(fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    uint16_t Port() const { return port; }

  private:
    int fd;
    uint16_t port = 0;
};

// File > History... and Import to History against a store that does not
// answer: both return at once, the window's thread keeps turning while the
// store's connect timeout runs out, and then each tells that the store
// cannot be opened.
TEST_F(HistoryWindowTest, AStoreThatDoesNotAnswerNeverFreezesTheWindow) {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        GTEST_SKIP() << "Qt's PostgreSQL driver (libqt6sql6-psql) is not installed";
    SilentServer server;
    ASSERT_NE(server.Port(), 0);
    TestResults results = Dialog().Results();
    results[1].upload = {5, 6};
    Dialog().SetResults(results, 2);
    const QString saved = folder.filePath(QStringLiteral("series.xml"));
    Dialog().SaveTestTo(saved);
    Dialog().historyUrl = "postgresql://velthar@127.0.0.1:" + std::to_string(server.Port()) +
                          "/history?connect_timeout=2";

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
        ++ticks;
    });
    ticker.start(20);
    Dialog().OnHistory();
    EXPECT_TRUE(Dialog().ImportToHistoryFrom(saved));
    EXPECT_LT(clock.elapsed(), 1000) << "the window's thread waited for the store";
    HistoryDialog* history = Dialog().HistoryWindow();
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->StatusText().startsWith("Reading the history store postgresql://"))
        << history->StatusText().toStdString();

    ASSERT_TRUE(
        ProcessUntil([&] { return !history->Waiting() && !Dialog().ImportWaiting(); }, 30000));
    EXPECT_GE(clock.elapsed(), 1500) << "answered before the connect timeout";
    EXPECT_LT(longestGap, 500) << "the window's thread stood still";
    EXPECT_GT(ticks, 30);
    EXPECT_TRUE(history->StatusText().contains(" cannot be opened: "))
        << history->StatusText().toStdString();
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "Import to History");
    EXPECT_TRUE(SeenBoxes()[0].text.startsWith("The history store postgresql://"))
        << SeenBoxes()[0].text.toStdString();
    EXPECT_TRUE(SeenBoxes()[0].text.contains(" cannot be opened: "));
}

TEST_F(HistoryWindowTest, TheStoringSettingIsKeptForTheNextRun) {
    QAction* store = driver->Control<QAction>(DriverMainDialog::kStoreInHistoryCommand);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->isCheckable());
    EXPECT_TRUE(store->isChecked()) << "storing is on until turned off";
    store->trigger();
    EXPECT_FALSE(StoringSeriesInHistory());
    {
        DriverWindowDriver next;
        EXPECT_FALSE(next.Control<QAction>(DriverMainDialog::kStoreInHistoryCommand)->isChecked());
    }
    store->trigger();
    EXPECT_TRUE(StoringSeriesInHistory());
}

}  // namespace
