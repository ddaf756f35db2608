// The main window and its two pages, without any network.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DriverWindowDriver.h"
#include "GraphExport.h"
#include "HostNameFamily.h"
#include "LastFolder.h"
#include "MachineAddresses.h"
#include "ManualRig.h"
#include "ProjectVersion.h"
#include "ResultsFile.h"
#include "SeriesEndLine.h"
#include "StartInputCheck.h"
#include "UploadDelivery.h"
#include "protocol/TestProtocol.h"
#include "toolkit/Socket.h"

using namespace drivertest;

namespace {

struct StartCall {
    bool stop;
    std::string node;
    std::string client;
    uint16_t port;
};

std::vector<StartCall>& StartCalls() {
    static std::vector<StartCall> calls;
    return calls;
}
bool startResult = true;

bool RecordStart(const char* node, const char* client, uint16_t port) {
    StartCalls().push_back(
        {node == nullptr && client == nullptr, node ? node : "", client ? client : "", port});
    return startResult;
}

class DriverWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Digit grouping as English writes it, whatever the machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        StartCalls().clear();
        startResult = true;
        driver = std::make_unique<DriverWindowDriver>();
        driver->Dialog().show();
        ProcessFor(20);
    }
    DriverMainDialog& Dialog() { return driver->Dialog(); }
    std::unique_ptr<DriverWindowDriver> driver;
};

TEST_F(DriverWindowTest, StartsWithTheDefaults) {
    EXPECT_EQ(Dialog().windowTitle(), "Velthar");
    EXPECT_EQ(driver->Text(1009), "20000");
    EXPECT_EQ(driver->Control<QLineEdit>(1009)->maxLength(), 5);
    EXPECT_EQ(driver->Text(1010), "");
    EXPECT_EQ(driver->Text(1011), "Start");
    EXPECT_EQ(driver->Text(1023), "0 (0)");
    EXPECT_EQ(driver->Text(1024), "0");
    EXPECT_EQ(driver->Text(1025), "0");
    for (int id = 1013; id <= 1018; ++id)
        EXPECT_TRUE(driver->Control<QCheckBox>(id)->isChecked()) << id;
    EXPECT_EQ(driver->Text(1019), "30");
    EXPECT_EQ(driver->Control<QLineEdit>(1019)->maxLength(), 3);

    // Client IP: every local IPv4 address, sorted, the first one chosen; then
    // the machine's IPv6 addresses.
    Socket lookup;
    QStringList local =
        QString::fromStdString(lookup.GetLocalAddresses()).split(' ', Qt::SkipEmptyParts);
    std::sort(local.begin(), local.end());
    auto* combo = driver->Control<QComboBox>(1022);
    ASSERT_GE(combo->count(), local.size());
    for (int i = 0; i < local.size(); ++i)
        EXPECT_EQ(combo->itemText(i), local[i]);
    const std::vector<std::string> machine = MachineAddresses();
    for (int i = static_cast<int>(local.size()); i < combo->count(); ++i) {
        EXPECT_TRUE(combo->itemText(i).contains(':')) << combo->itemText(i).toStdString();
        EXPECT_TRUE(ListsAddress(machine, combo->itemText(i).toStdString()));
    }
    if (!local.isEmpty()) {
        EXPECT_EQ(combo->currentText(), local.front());
    }

    auto* graphTabs = driver->Control<QTabBar>(1020);
    const QStringList tabs{"Test Average", "TCP Test 1", "TCP Test 2", "TCP Test 3",
                           "UDP Test 1",   "UDP Test 2", "UDP Test 3"};
    ASSERT_EQ(graphTabs->count(), tabs.size());
    for (int i = 0; i < tabs.size(); ++i)
        EXPECT_EQ(graphTabs->tabText(i), tabs[i]);
    auto* pageTabs = driver->Control<QTabWidget>(1012);
    EXPECT_EQ(pageTabs->tabText(0), "Net");
    EXPECT_EQ(pageTabs->tabText(1), "Tests");

    for (int command : {32776, 32777, 32772, 32773, 32774})
        EXPECT_NE(driver->Control<QAction>(command), nullptr) << command;
    EXPECT_EQ(Dialog().TestSeconds(), 30);
    EXPECT_EQ(Dialog().Record(0).name, "Test Averages");
    EXPECT_EQ(Dialog().Record(6).name, "UDP - Upload/Download test");
}

// A port from 1 to 65535 is passed as typed; anything else is refused at
// Start with a message that names the field, before the series is asked for.
struct PortRow {
    const char* name;
    const char* text;
    uint16_t passed;  // 0: refused
};

class PortTextTest : public DriverWindowTest, public ::testing::WithParamInterface<PortRow> {};

TEST_P(PortTextTest, PortIsPassedOrRefusedWithItsField) {
    Dialog().NetPage().SetStartCallback(RecordStart);
    driver->Fill("127.0.0.1", "127.0.0.1", GetParam().text);
    driver->PressStart();
    if (GetParam().passed == 0) {
        EXPECT_TRUE(StartCalls().empty());
        ASSERT_EQ(SeenBoxes().size(), 1u);
        EXPECT_EQ(SeenBoxes()[0].caption, "Start");
        EXPECT_TRUE(SeenBoxes()[0].text.startsWith("The Node Port "))
            << SeenBoxes()[0].text.toStdString();
        EXPECT_TRUE(SeenBoxes()[0].text.contains("from 1 to 65535"));
        EXPECT_EQ(driver->Text(1011), "Start");
        return;
    }
    ASSERT_EQ(StartCalls().size(), 1u);
    EXPECT_FALSE(StartCalls()[0].stop);
    EXPECT_EQ(StartCalls()[0].port, GetParam().passed);
    EXPECT_EQ(StartCalls()[0].node, "127.0.0.1");
    EXPECT_EQ(StartCalls()[0].client, "127.0.0.1");
    EXPECT_TRUE(SeenBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Page, PortTextTest,
                         ::testing::Values(PortRow{"default", "20000", 20000},
                                           PortRow{"max", "65535", 65535}, PortRow{"one", "1", 1},
                                           PortRow{"zero", "0", 0}, PortRow{"wraps", "65536", 0},
                                           PortRow{"above", "70000", 0},
                                           PortRow{"letters", "abc", 0}, PortRow{"empty", "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each bad Node IP or Client IP is told in a box that names the field, what
// was typed and what it needs; nothing starts, and the field has the focus.
struct BadInputRow {
    const char* name;
    const char* node;
    const char* client;
    const char* message;
    int focused;  // control id
};

class BadInputTest : public DriverWindowTest, public ::testing::WithParamInterface<BadInputRow> {};

TEST_P(BadInputTest, StartNamesTheFieldAndStartsNothing) {
    Dialog().NetPage().SetStartCallback(RecordStart);
    // Nothing is looked up on the network: one name resolves, no other.
    Dialog().NetPage().SetInputCheck(StartInputCheck(
        [](const std::string& name) { return name == "node.test" ? "10.9.8.7" : ""; },
        [] {
            return std::vector<std::string>{"127.0.0.1", "10.0.0.2"};
        }));
    driver->Fill(QString::fromLatin1(GetParam().node), QString::fromLatin1(GetParam().client),
                 "20000");
    driver->PressStart();
    ProcessFor(5);
    EXPECT_TRUE(StartCalls().empty());
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "Start");
    EXPECT_EQ(SeenBoxes()[0].text.toStdString(), GetParam().message);
    EXPECT_EQ(driver->Text(1011), "Start");
    EXPECT_EQ(QApplication::focusWidget(), driver->Control<QWidget>(GetParam().focused));
}

INSTANTIATE_TEST_SUITE_P(
    Page, BadInputTest,
    ::testing::Values(
        BadInputRow{"emptyNode", "", "127.0.0.1",
                    "The Node IP is empty: it needs the node's IPv4 address (such as "
                    "192.168.1.20) or its host name.",
                    1010},
        BadInputRow{"notAnAddress", "not an address!", "127.0.0.1",
                    "The Node IP 'not an address!' is neither an IPv4 address nor a host name: "
                    "it needs an address such as 192.168.1.20 or a name of letters, digits, "
                    "hyphens and dots.",
                    1010},
        BadInputRow{"octetTooLarge", "300.1.2.3", "127.0.0.1",
                    "The Node IP '300.1.2.3' is not an IPv4 address: it needs four numbers from 0 "
                    "to 255 with dots between, such as 192.168.1.20.",
                    1010},
        BadInputRow{"unknownName", "nosuch.test", "127.0.0.1",
                    "The Node IP 'nosuch.test' is a host name that this machine cannot look up: "
                    "it needs the node's IPv4 address or a name that resolves to one.",
                    1010},
        BadInputRow{"clientNotHere", "node.test", "192.0.2.77",
                    "The Client IP '192.0.2.77' is not an address of this machine: it needs one "
                    "of its own addresses (127.0.0.1, 10.0.0.2).",
                    1022},
        BadInputRow{"clientEmpty", "10.9.8.7", "",
                    "The Client IP is empty: it needs one of this machine's IPv4 addresses "
                    "(127.0.0.1, 10.0.0.2).",
                    1022},
        BadInputRow{"ipv6BadGroup", "2001:db8::g1", "127.0.0.1",
                    "The Node IP '2001:db8::g1' has 'g1', which is no group of hex digits. It "
                    "needs an IPv4 address such as 192.168.1.20, an IPv6 address such as "
                    "2001:db8::20, or a host name.",
                    1010},
        BadInputRow{"nodeWithPort", "[2001:db8::1]:20000", "127.0.0.1",
                    "The Node IP '[2001:db8::1]:20000' has a port: it needs the address alone "
                    "(2001:db8::1), and the port goes in Node Port.",
                    1010},
        BadInputRow{"familiesDiffer", "2001:db8::1", "127.0.0.1",
                    "The Client IP '127.0.0.1' is an IPv4 address and the Node IP '2001:db8::1' "
                    "an IPv6 one: both need the same IP version.",
                    1022},
        BadInputRow{"clientWithoutZone", "fe80::1%lo", "fe80::2",
                    "The Client IP 'fe80::2' is a link-local address without a zone: add the "
                    "interface it is on, like fe80::1%eth0. It needs one of this machine's "
                    "addresses (127.0.0.1, 10.0.0.2).",
                    1022}),
    [](const auto& info) { return std::string(info.param.name); });

// An IPv6 Node IP and Client IP, typed as a person types them, pass the
// check and go on in RFC 5952's form; an IPv4 address goes on as typed.
struct TypedAddressRow {
    const char* name;
    const char* node;
    const char* client;
    const char* nodePassed;
    const char* clientPassed;
};

class TypedAddressTest : public DriverWindowTest,
                         public ::testing::WithParamInterface<TypedAddressRow> {};

TEST_P(TypedAddressTest, StartPassesTheAddressesOn) {
    Dialog().NetPage().SetStartCallback(RecordStart);
    Dialog().NetPage().SetInputCheck(StartInputCheck(
        [](const std::string& name) { return name == "node6.test" ? "2001:db8::7" : ""; },
        [] {
            return std::vector<std::string>{"10.0.0.2", "2001:db8::2", "fe80::2%eth0"};
        }));
    driver->Fill("", GetParam().client, "20000");
    auto* node = driver->Control<QLineEdit>(1010);
    node->setFocus();
    QTest::keyClicks(node, QString::fromLatin1(GetParam().node));
    ASSERT_EQ(node->text(), QString::fromLatin1(GetParam().node)) << "the field takes it whole";
    driver->PressStart();
    ASSERT_EQ(StartCalls().size(), 1u)
        << (SeenBoxes().empty() ? "" : SeenBoxes()[0].text.toStdString());
    EXPECT_EQ(StartCalls()[0].node, GetParam().nodePassed);
    EXPECT_EQ(StartCalls()[0].client, GetParam().clientPassed);
    EXPECT_EQ(StartCalls()[0].port, 20000);
    EXPECT_TRUE(SeenBoxes().empty());
    EXPECT_EQ(driver->Text(1011), "Stop");
}

INSTANTIATE_TEST_SUITE_P(
    Page, TypedAddressTest,
    ::testing::Values(
        TypedAddressRow{"ipv6", "2001:DB8:0::1", "2001:db8::2", "2001:db8::1", "2001:db8::2"},
        TypedAddressRow{"bracketed", "[2001:db8::1]", "[2001:db8::2]", "2001:db8::1",
                        "2001:db8::2"},
        // The longest IPv6 text (45 characters), with a zone after it.
        TypedAddressRow{"longest", "fe80:0000:0000:0000:0000:ffff:255.255.255.255%eth0",
                        "FE80::2%eth0", "fe80::ffff:ffff:ffff%eth0", "fe80::2%eth0"},
        TypedAddressRow{"nameWithIpv6", "node6.test", "2001:db8::2", "node6.test", "2001:db8::2"},
        TypedAddressRow{"ipv4AsTyped", "10.0.0.9", "10.0.0.2", "10.0.0.9", "10.0.0.2"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the machine's own check: ::1 is this machine's wherever lo has IPv6.
TEST_F(DriverWindowTest, TheIpv6LoopbackIsAClientIp) {
    if (!ListsAddress(MachineAddresses(), "::1"))
        GTEST_SKIP() << "this machine's lo has no IPv6 address";
    Dialog().NetPage().SetStartCallback(RecordStart);
    driver->Fill("::1", "::1", "20000");
    driver->PressStart();
    ASSERT_EQ(StartCalls().size(), 1u)
        << (SeenBoxes().empty() ? "" : SeenBoxes()[0].text.toStdString());
    EXPECT_EQ(StartCalls()[0].client, "::1");
}

// File > Host Name Lookup: the family Start looks a host name up in, one
// choice at a time, kept for the next run.
TEST_F(DriverWindowTest, HostNameLookupChoosesTheFamilyAndIsKept) {
    using Family = IpAddress::Family;
    EXPECT_TRUE(driver->Control<QAction>(DriverMainDialog::kLookUpEitherCommand)->isChecked());
    Dialog().NetPage().SetStartCallback(RecordStart);
    std::vector<std::optional<Family>> asked;
    Dialog().NetPage().SetInputCheck(StartInputCheck(
        StartInputCheck::FamilyResolver([&asked](const std::string&, std::optional<Family> family) {
            asked.push_back(family);
            return family == Family::V4 ? std::string() : std::string("2001:db8::7");
        }),
        [] {
            return std::vector<std::string>{"10.0.0.2", "2001:db8::2"};
        }));
    driver->Fill("node.test", "2001:db8::2", "20000");

    driver->PressStart();  // either: looked up as the Client IP's family
    driver->PressStart();  // stop
    driver->Control<QAction>(DriverMainDialog::kLookUpIpv6Command)->trigger();
    driver->PressStart();
    ASSERT_EQ(StartCalls().size(), 3u);
    EXPECT_EQ(asked, (std::vector<std::optional<Family>>{Family::V6, Family::V6}));
    EXPECT_EQ(HostNameFamily(), Family::V6);
    driver->PressStart();  // stop

    driver->Control<QAction>(DriverMainDialog::kLookUpIpv4Command)->trigger();
    EXPECT_FALSE(driver->Control<QAction>(DriverMainDialog::kLookUpIpv6Command)->isChecked());
    driver->PressStart();
    EXPECT_EQ(StartCalls().size(), 4u) << "refused";
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].text.toStdString(),
              "The Node IP 'node.test' is a host name that this machine cannot look up: it "
              "needs the node's IPv4 address or a name that resolves to one.");

    DriverWindowDriver next;
    EXPECT_TRUE(next.Control<QAction>(DriverMainDialog::kLookUpIpv4Command)->isChecked());
    SetHostNameFamily(std::nullopt);
}

// With the machine's own check: any address of a local route is this
// machine's (127.0.0.2 on lo), as the capture takes it.
TEST_F(DriverWindowTest, AnyLoopbackAddressIsAClientIp) {
    Dialog().NetPage().SetStartCallback(RecordStart);
    driver->Fill("127.0.0.1", "127.0.0.2", "20000");
    driver->PressStart();
    ASSERT_EQ(StartCalls().size(), 1u)
        << (SeenBoxes().empty() ? "" : SeenBoxes()[0].text.toStdString());
    EXPECT_EQ(StartCalls()[0].client, "127.0.0.2");
}

TEST_F(DriverWindowTest, StartButtonFollowsTheStartResult) {
    Dialog().NetPage().SetStartCallback(RecordStart);
    driver->Fill("127.0.0.1", "127.0.0.1", "20000");
    startResult = false;
    driver->PressStart();
    EXPECT_EQ(driver->Text(1011), "Start");
    startResult = true;
    driver->PressStart();
    EXPECT_EQ(driver->Text(1011), "Stop");
    driver->PressStart();  // Stop: both texts null and port 0
    EXPECT_EQ(driver->Text(1011), "Start");
    ASSERT_EQ(StartCalls().size(), 3u);
    EXPECT_TRUE(StartCalls()[2].stop);
    EXPECT_EQ(StartCalls()[2].port, 0);
}

// A test length that is not a number of seconds from 1 on is refused at
// Start with a message, before anything is started or emptied: the last
// series' records and graphs stay, and the Tests page is shown to correct it.
struct RefusedLengthRow {
    const char* name;
    const char* seconds;
};

class RefusedLengthTest : public DriverWindowTest,
                          public ::testing::WithParamInterface<RefusedLengthRow> {};

TEST_P(RefusedLengthTest, StartTellsAndChangesNothing) {
    TestResults last = Dialog().Results();
    last[2].download = {7000, 8000};
    last[2].max = 8000;
    Dialog().SetResults(last, 2);
    // Nothing listens on port 1: were the series started, the connection
    // would be refused at once.
    driver->Fill("127.0.0.1", "127.0.0.1", "1");
    driver->Tick({1, 2}, QString::fromLatin1(GetParam().seconds));
    driver->PressStart();
    ProcessFor(20);

    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption.toStdString(), "Start");
    EXPECT_EQ(SeenBoxes()[0].text.toStdString(),
              "The time length per test needs a number of seconds from 1 to 999, not '" +
                  std::string(GetParam().seconds) + "'.");
    EXPECT_EQ(driver->Text(1011), "Start");
    EXPECT_EQ(Dialog().Results(), last) << "the records were emptied";
    EXPECT_EQ(Dialog().TestSeconds(), 2);
    EXPECT_TRUE(driver->AllStopped());
    EXPECT_TRUE(Dialog().TestPage().isVisible());
}

INSTANTIATE_TEST_SUITE_P(Window, RefusedLengthTest,
                         ::testing::Values(RefusedLengthRow{"zero", "0"},
                                           RefusedLengthRow{"zeros", "000"},
                                           RefusedLengthRow{"empty", ""},
                                           RefusedLengthRow{"letters", "abc"},
                                           RefusedLengthRow{"negative", "-5"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverWindowTest, EnterAndEscapeDoNothing) {
    Dialog().NetPage().SetStartCallback(RecordStart);
    auto* combo = driver->Control<QComboBox>(1022);
    const int items = combo->count();
    combo->setEditText("192.0.2.77");
    std::vector<QWidget*> targets{&Dialog(),
                                  driver->Control<QLineEdit>(1009),
                                  driver->Control<QLineEdit>(1010),
                                  combo,
                                  driver->Control<QPushButton>(1011),
                                  driver->Control<QLineEdit>(1019),
                                  driver->Control<QCheckBox>(1013)};
    for (QWidget* target : targets) {
        target->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(target, key);
            ProcessFor(5);
        }
    }
    EXPECT_TRUE(Dialog().isVisible());
    EXPECT_TRUE(StartCalls().empty()) << "a key pressed the Start button";
    EXPECT_EQ(combo->count(), items) << "Enter added an item";
    EXPECT_TRUE(driver->Control<QCheckBox>(1013)->isChecked());
    // The keys still reach nothing else: Space presses the button as usual.
    driver->Fill("127.0.0.1", "127.0.0.1", "20000");
    driver->Control<QPushButton>(1011)->setFocus();
    QTest::keyClick(driver->Control<QPushButton>(1011), Qt::Key_Space);
    EXPECT_EQ(StartCalls().size(), 1u);
}

TEST_F(DriverWindowTest, TestsTabSwapsThePages) {
    CNetDlg& net = Dialog().NetPage();
    CTestDlg& tests = Dialog().TestPage();
    EXPECT_TRUE(net.isVisible());
    EXPECT_FALSE(tests.isVisible());
    driver->Control<QTabWidget>(1012)->setCurrentIndex(1);
    EXPECT_FALSE(net.isVisible());
    EXPECT_TRUE(tests.isVisible());
    driver->Control<QTabWidget>(1012)->setCurrentIndex(0);
    EXPECT_TRUE(net.isVisible());
    EXPECT_FALSE(tests.isVisible());
}

// Where a page sits, relative to the window's outer top-left corner.
QRect PageInWindow(DriverMainDialog& dialog, QWidget& page) {
    const QPoint global = page.mapToGlobal(QPoint(0, 0));
    return QRect(global - dialog.frameGeometry().topLeft(), page.size());
}

TEST_F(DriverWindowTest, PagesFollowTheSizeAndMoveRules) {
    EXPECT_EQ(PageInWindow(Dialog(), Dialog().NetPage()), QRect(25, 80, 210, 265));

    Dialog().resize(230, Dialog().height());
    ProcessFor(20);
    const int w = Dialog().frameGeometry().width();
    const int h = Dialog().frameGeometry().height();
    EXPECT_EQ(Dialog().NetPage().width(), std::min(w - 30, 210));
    EXPECT_EQ(Dialog().TestPage().height(), std::min(h - 85, 265));
    EXPECT_EQ(Dialog().Geometry().graphWidth, w - 267);
    EXPECT_EQ(Dialog().Geometry().graphHeight, h - 90);
    auto* area = FindControl<QWidget>(&Dialog(), 1005);
    EXPECT_EQ(area->size(), QSize(std::abs(w - 267), std::abs(h - 90)));
    EXPECT_EQ(area->pos(), QPoint(251, 32));
    EXPECT_EQ(driver->Control<QTabBar>(1020)->geometry(), QRect(251, 11, std::abs(w - 267), 20));

    // A move restores the full page size.
    Dialog().move(Dialog().pos() + QPoint(13, 7));
    ProcessFor(20);
    EXPECT_EQ(PageInWindow(Dialog(), Dialog().NetPage()), QRect(25, 80, 210, 265));
}

TEST_F(DriverWindowTest, SavedResultsLoadBackAndSetTheTimeAxis) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestResults results = Dialog().Results();
    results[0].download = {5, 6, 7, 8};
    results[0].max = 8;
    results[2].download = {12, 0, 7};
    results[2].max = 12;
    results[3].upload = {9, 3};
    results[3].max = 398614;  // a stand-in's, written before it was replaced
    Dialog().SetResults(results, 4);
    const QString path = dir.filePath("series.xml");
    Dialog().SaveTestTo(path);
    Dialog().ResetResults();
    Dialog().LoadTestFrom(path);
    TestResults expected = results;
    expected[3].max = 9;  // the loaded samples' largest
    EXPECT_EQ(Dialog().Results(), expected);
    EXPECT_EQ(Dialog().TestSeconds(), 4);
    EXPECT_TRUE(SeenBoxes().empty());

    // A file that is not there, or one that is no results file: the user is
    // told, and the window keeps the records and the graph it showed.
    driver->Control<QTabBar>(1020)->setCurrentIndex(2);
    ProcessFor(5);
    const QImage graphBefore = driver->Control<QWidget>(1005)->grab().toImage();
    QFile broken(dir.filePath("broken.xml"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<Results><Test");
    broken.close();
    for (const char* name : {"missing.xml", "broken.xml"}) {
        SeenBoxes().clear();
        Dialog().LoadTestFrom(dir.filePath(name));
        ASSERT_EQ(SeenBoxes().size(), 1u) << name;
        EXPECT_EQ(SeenBoxes()[0].caption, "Load Test");
        EXPECT_EQ(Dialog().Results(), expected) << name;
        EXPECT_EQ(Dialog().TestSeconds(), 4) << name;
        ProcessFor(5);
        EXPECT_EQ(driver->Control<QWidget>(1005)->grab().toImage(), graphBefore) << name;
    }
    SeenBoxes().clear();

    Dialog().SaveTestTo(dir.filePath("no/such/folder/x.xml"));
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "Save Test");
}

// Pixels of a curve colour in the graph area as painted, above the legend.
int CurvePixelsShown(DriverMainDialog& dialog, QColor colour) {
    const QImage image = FindControl<QWidget>(&dialog, 1005)->grab().toImage();
    const int plotBottom = dialog.Geometry().plotBottom;
    int pixels = 0;
    for (int y = 0; y < std::min(image.height(), plotBottom + 5); ++y) {
        for (int x = 0; x < image.width(); ++x)
            pixels += image.pixelColor(x, y) == colour ? 1 : 0;
    }
    return pixels;
}

// A saved series, as the window or --save writes it after the tests named,
// loads with its time axis from its longest sample list and shows its
// curves, whichever directions the tests recorded.
struct LoadedSeriesRow {
    const char* name;
    std::vector<int> tests;  // each records 6 seconds in the directions it measures
    uint16_t seconds;
};

class LoadedSeriesTest : public DriverWindowTest,
                         public ::testing::WithParamInterface<LoadedSeriesRow> {};

TEST_P(LoadedSeriesTest, ShowsItsCurvesOnItsOwnTimeAxis) {
    const LoadedSeriesRow& row = GetParam();
    TestResults saved = Dialog().Results();
    for (const int test : row.tests) {
        const std::vector<int32_t> samples{11000, 11900, 12000, 11800, 11950, 12100};
        if (NodeSends(test))
            saved[test].download = samples;
        if (DriverSends(test))
            saved[test].upload = samples;
        // Test 6's last upload second can settle after the series; the
        // averages are taken again then.
        if (test == UdpUploadDownload)
            saved[test].download.pop_back();
        saved[test].max = LargestSample(saved[test]);
    }
    ComputeAverages(saved, 6);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("series.xml");
    std::string error;
    ASSERT_TRUE(WriteResultsFile(kResultCount, path.toStdString(), saved, &error)) << error;

    Dialog().LoadTestFrom(path);
    EXPECT_TRUE(SeenBoxes().empty());
    EXPECT_EQ(Dialog().TestSeconds(), row.seconds);
    auto* tabs = driver->Control<QTabBar>(1020);
    for (const int tab : row.tests) {
        tabs->setCurrentIndex(tab);
        const QColor colour =
            DriverSends(tab) ? ResultGraph::kUploadColour : ResultGraph::kDownloadColour;
        EXPECT_GT(CurvePixelsShown(Dialog(), colour), 0) << "no curve on tab " << tab;
    }
    tabs->setCurrentIndex(0);
    EXPECT_GT(CurvePixelsShown(Dialog(), ResultGraph::kUploadColour) +
                  CurvePixelsShown(Dialog(), ResultGraph::kDownloadColour),
              0)
        << "no curve of the averages";
}

INSTANTIATE_TEST_SUITE_P(Window, LoadedSeriesTest,
                         ::testing::Values(LoadedSeriesRow{"test4", {4}, 6},
                                           LoadedSeriesRow{"tests4and6", {4, 6}, 6},
                                           LoadedSeriesRow{"test1", {1}, 6},
                                           LoadedSeriesRow{"test5", {5}, 6},
                                           LoadedSeriesRow{"all", {1, 2, 3, 4, 5, 6}, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the paint events of one widget.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
    int paints = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return QObject::eventFilter(watched, event);
    }
};

// The records are emptied (a Start does so): the graph shown is painted
// again at once, so a test that the new series has not reached shows no
// curve of the last one.
TEST_F(DriverWindowTest, EmptiedRecordsRepaintTheGraphShown) {
    TestResults last = Dialog().Results();
    last[5].download = {7000, 8000};
    last[5].max = 8000;
    Dialog().SetResults(last, 2);
    driver->Control<QTabBar>(1020)->setCurrentIndex(5);
    ProcessFor(20);
    ASSERT_GT(CurvePixelsShown(Dialog(), ResultGraph::kDownloadColour), 0);

    auto* counter = new PaintCounter(FindControl<QWidget>(&Dialog(), 1005));
    Dialog().ResetResults();
    EXPECT_TRUE(ProcessUntil([&] { return counter->paints > 0; }, 1000))
        << "the last series' curves stay on screen";
    EXPECT_EQ(CurvePixelsShown(Dialog(), ResultGraph::kDownloadColour), 0);
}

TEST_F(DriverWindowTest, AverageTabRecomputesTheAverages) {
    TestResults results = Dialog().Results();
    results[1].upload = {10, 20};
    results[4].upload = {30, 40, 50};
    Dialog().SetResults(results, 3);
    driver->Control<QTabBar>(1020)->setCurrentIndex(4);
    driver->Control<QTabBar>(1020)->setCurrentIndex(0);
    EXPECT_EQ(Dialog().Record(0).upload, (std::vector<int32_t>{20, 30, 50}));
    // The graph area paints without trouble at any tab.
    for (int tab = 0; tab < 7; ++tab) {
        driver->Control<QTabBar>(1020)->setCurrentIndex(tab);
        FindControl<QWidget>(&Dialog(), 1005)->repaint();
    }
}

// --- texts and frames -----------------------------------------------------

// Every text of a page is shown whole: labels, check boxes and group titles
// fit their boxes, each control lies inside its page, and the page's
// contents lie inside the tab frame.
TEST_F(DriverWindowTest, PageTextsShowWholeInsideTheTabFrame) {
    auto* tabs = driver->Control<QTabWidget>(1012);
    const DialogUnits du(Dialog().font());
    for (int index : {0, 1}) {
        tabs->setCurrentIndex(index);
        ProcessFor(10);
        QWidget& page = index == 0 ? static_cast<QWidget&>(Dialog().NetPage())
                                   : static_cast<QWidget&>(Dialog().TestPage());
        for (auto* box : page.findChildren<QCheckBox*>()) {
            EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString();
        }
        for (auto* label : page.findChildren<QLabel*>()) {
            if (label->text().isEmpty() || label->wordWrap())
                continue;
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << label->text().toStdString();
        }
        const QRect pageRect(QPoint(0, 0), page.size());
        for (auto* group : page.findChildren<QGroupBox*>()) {
            EXPECT_TRUE(pageRect.contains(group->geometry())) << group->title().toStdString();
            EXPECT_GE(group->width(), group->fontMetrics().horizontalAdvance(group->title()));
            // Each check box inside a group lies inside that group's frame.
            for (auto* box : page.findChildren<QCheckBox*>()) {
                const QRect boxRect = box->geometry();
                if (group->geometry().contains(boxRect.topLeft()) &&
                    group->title() != "Run Tests") {
                    EXPECT_TRUE(group->geometry().adjusted(1, 0, -1, -1).contains(boxRect))
                        << box->text().toStdString() << " in " << group->title().toStdString();
                }
            }
        }
        const QRect content(page.mapTo(&Dialog(), QPoint(0, 0)),
                            QSize(page.width(), du.Y(CTestDlg::kHeightUnits)));
        const QRect frame(tabs->mapTo(&Dialog(), QPoint(0, 0)), tabs->size());
        EXPECT_TRUE(frame.contains(content)) << "page " << index << " runs past the tab frame";
    }
}

// At the size the window opens with and at the smallest it can be given,
// every part shows whole: the page tabs' frame and every group of both
// pages inside the window and left of the graph, the graph's legend inside
// its area, and its value labels (ten digits here) clear of each other.
struct WindowSizeRow {
    const char* name;
    bool smallest;  // shrunk as far as it goes, else as it opened
};

class WindowSizeTest : public DriverWindowTest,
                       public ::testing::WithParamInterface<WindowSizeRow> {};

TEST_P(WindowSizeTest, EveryPartShowsWhole) {
    if (GetParam().smallest) {
        Dialog().resize(1, 1);
        ProcessFor(20);
        EXPECT_EQ(Dialog().size(), Dialog().minimumSize());
    }
    const QRect window = Dialog().rect();
    const QRect graphArea(FindControl<QWidget>(&Dialog(), 1005)->mapTo(&Dialog(), QPoint(0, 0)),
                          FindControl<QWidget>(&Dialog(), 1005)->size());
    auto* tabs = driver->Control<QTabWidget>(1012);
    const QRect frame(tabs->mapTo(&Dialog(), QPoint(0, 0)), tabs->size());
    EXPECT_TRUE(window.contains(frame)) << "the page tabs' frame runs past the window";
    EXPECT_LT(frame.right(), graphArea.left());
    for (int index : {0, 1}) {
        tabs->setCurrentIndex(index);
        ProcessFor(10);
        QWidget& page = index == 0 ? static_cast<QWidget&>(Dialog().NetPage())
                                   : static_cast<QWidget&>(Dialog().TestPage());
        for (auto* group : page.findChildren<QGroupBox*>()) {
            const QRect shown(group->mapTo(&Dialog(), QPoint(0, 0)), group->size());
            EXPECT_TRUE(frame.contains(shown)) << group->title().toStdString() << " on page "
                                               << index << " runs past the tab frame";
        }
    }

    const GraphGeometry& g = Dialog().Geometry();
    EXPECT_EQ(graphArea.size(), QSize(g.graphWidth, g.graphHeight));
    TestResult widest;
    widest.download = {std::numeric_limits<int32_t>::max() / 2};
    const GraphLayout layout = ResultGraph::Layout(g, widest, 30);
    ASSERT_TRUE(layout.plot.HasPlot());
    const QFontMetrics metrics(ResultGraph::LabelFont());
    for (const GraphLabel& label : layout.texts) {
        if (!label.title) {
            EXPECT_LE(label.box.left() + metrics.horizontalAdvance(label.text), g.graphWidth)
                << label.text.toStdString() << " runs past the graph area";
        }
    }
    for (std::size_t row = 1; row <= layout.gridRows.size(); ++row) {
        EXPECT_GE(layout.texts[row].box.top() - layout.texts[row - 1].box.top(), metrics.height())
            << "value labels " << row - 1 << " and " << row << " overlap";
    }
}

INSTANTIATE_TEST_SUITE_P(Window, WindowSizeTest,
                         ::testing::Values(WindowSizeRow{"opening", false},
                                           WindowSizeRow{"smallest", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- keys in the About box and in menus -------------------------------------

TEST_F(DriverWindowTest, EnterAndEscapeWorkInTheAboutBoxAndInMenus) {
    auto* about = Dialog().findChild<QDialog*>();
    ASSERT_NE(about, nullptr);
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        about->open();
        ASSERT_TRUE(ProcessUntil([&] { return about->isVisible(); }, 1000));
        QTest::keyClick(about, key);
        EXPECT_TRUE(ProcessUntil([&] { return !about->isVisible(); }, 1000))
            << "key " << key << " did not close the About box";
    }

    auto* file = Dialog().findChild<QMenuBar*>()->findChildren<QMenu*>().front();
    file->popup(Dialog().mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(ProcessUntil([&] { return file->isVisible(); }, 1000));
    QTest::keyClick(file, Qt::Key_Escape);
    EXPECT_TRUE(ProcessUntil([&] { return !file->isVisible(); }, 1000)) << "Esc left the menu open";

    // Enter runs the active item: Exit closes the window.
    auto* exitAction = driver->Control<QAction>(DriverMainDialog::kExitCommand);
    QSignalSpy triggered(exitAction, &QAction::triggered);
    file->popup(Dialog().mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(ProcessUntil([&] { return file->isVisible(); }, 1000));
    file->setActiveAction(exitAction);
    QTest::keyClick(file, Qt::Key_Return);
    EXPECT_TRUE(ProcessUntil([&] { return triggered.count() == 1; }, 1000));
    EXPECT_FALSE(Dialog().isVisible());
}

// The About box names the program, its version and purpose, beside the
// three labels; no made-up address. Its purpose line shows whole, clear of OK.
TEST_F(DriverWindowTest, AboutBoxSaysOnlyWhatIsTrue) {
    auto* about = Dialog().findChild<QDialog*>();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About Velthar v1.0");
    QStringList texts;
    for (auto* label : about->findChildren<QLabel*>())
        texts << label->text();
    for (const char* label : {"Author:", "EMail:", "Website:"})
        EXPECT_TRUE(texts.contains(QString::fromLatin1(label))) << label;
    for (const QString& text : texts) {
        EXPECT_FALSE(text.contains('@')) << text.toStdString();
        EXPECT_FALSE(text.contains("example")) << text.toStdString();
        EXPECT_FALSE(text.contains("http")) << text.toStdString();
    }
    auto* purpose = about->findChild<QLabel*>("aboutPurpose");
    ASSERT_NE(purpose, nullptr);
    EXPECT_TRUE(purpose->text().startsWith("Velthar " NETKIT_VERSION ", for TCP and UDP"))
        << purpose->text().toStdString();
    EXPECT_LE(purpose->heightForWidth(purpose->width()), purpose->height()) << "the text is cut";
    EXPECT_TRUE(about->rect().contains(purpose->geometry()));
    auto* ok = FindControl<QPushButton>(about, 1);
    ASSERT_NE(ok, nullptr);
    EXPECT_FALSE(purpose->geometry().intersects(ok->geometry()));
}

// --- the capture warning and exported graphs ---------------------------------

TEST_F(DriverWindowTest, CaptureWarningShowsTheDropsUntilTheNextSeries) {
    auto* warning = Dialog().NetPage().findChild<QLabel*>("captureWarning");
    ASSERT_NE(warning, nullptr);
    EXPECT_FALSE(warning->isVisible());
    Dialog().NetPage().ShowCaptureWarning(1234);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_TRUE(warning->text().contains("1234")) << warning->text().toStdString();
    EXPECT_GE(warning->height(), warning->heightForWidth(warning->width()));
    Dialog().NetPage().ClearCaptureWarning();
    EXPECT_FALSE(warning->isVisible());
}

// In a UDP upload test the page tells the loss (or that the node gives no
// reports) on a line of its own; the capture warning then goes below it, and
// both stay inside the page.
TEST_F(DriverWindowTest, DeliveryNoteShowsOnItsOwnLineAboveTheCaptureWarning) {
    CNetDlg& page = Dialog().NetPage();
    auto* note = page.findChild<QLabel*>("deliveryNote");
    auto* warning = page.findChild<QLabel*>("captureWarning");
    ASSERT_NE(note, nullptr);
    ASSERT_NE(warning, nullptr);
    EXPECT_FALSE(note->isVisible());
    const int warningTop = warning->y();

    UploadDelivery widest;
    widest.fromNode = true;
    widest.lossPercent = 100.0;
    widest.sentKBps = 2147483647;
    UploadDelivery partly = widest;
    partly.secondsAsSent = 65534;  // every second of the longest test but one
    UploadDelivery unreported;
    unreported.secondsAsSent = 65535;
    for (const UploadDelivery& delivery : {widest, partly, unreported}) {
        const QString text = QString::fromStdString(UploadDeliveryNote(delivery));
        page.ShowUploadDelivery(text);
        page.ShowCaptureWarning(1234);
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->text(), text);
        EXPECT_LE(note->sizeHint().width(), note->width()) << text.toStdString() << " is cut";
        EXPECT_GE(warning->y(), note->geometry().bottom()) << "the notes overlap";
        EXPECT_LE(warning->y() + warning->fontMetrics().height(), page.height())
            << "the warning's first line is cut";
    }
    page.ClearUploadDelivery();
    EXPECT_FALSE(note->isVisible());
    EXPECT_EQ(warning->y(), warningTop);
    page.ClearCaptureWarning();
}

TEST_F(DriverWindowTest, ExportGraphsWritesSevenPngsOfTheGraphAreasSize) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestResults results = Dialog().Results();
    results[2].download = {12, 40, 7};
    results[2].max = 40;
    results[2].latency.medianMs = {20.5f, std::nullopt, 31.0f};
    results[2].latency.flowRttMs = {18.0f, 22.0f, 30.0f};
    Dialog().SetResults(results, 3);
    const QString folder = dir.filePath("graphs");  // made by the export
    ASSERT_TRUE(Dialog().ExportGraphsTo(folder));
    EXPECT_NE(driver->Control<QAction>(DriverMainDialog::kExportGraphsCommand), nullptr);
    const GraphGeometry& geometry = Dialog().Geometry();
    for (int index = 0; index < kResultCount; ++index) {
        const QString path = QDir(folder).filePath(QString::fromStdString(GraphFileName(index)));
        QImage image;
        ASSERT_TRUE(image.load(path, "PNG")) << path.toStdString();
        EXPECT_EQ(image.size(), QSize(geometry.graphWidth, geometry.graphHeight));
        // The same pixels as the window's graph of that record.
        ResultGraph graph;
        TestResults shown = results;
        ComputeAverages(shown, 3);
        EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32),
                  graph.Render(geometry, shown[index], 3).convertToFormat(QImage::Format_RGB32))
            << index;
        // The latency curves too, where the record has them.
        bool latencyDrawn = false;
        for (int y = 0; y < image.height() && !latencyDrawn; ++y) {
            for (int x = 0; x < image.width() && !latencyDrawn; ++x)
                latencyDrawn = image.pixelColor(x, y) == ResultGraph::kFlowRttColour;
        }
        EXPECT_EQ(latencyDrawn, index == 2) << index;
    }
    EXPECT_TRUE(SeenBoxes().empty());
    // The status group says what was written, and where.
    auto* note = Dialog().NetPage().findChild<QLabel*>("noteText");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(Dialog().NetPage().NoteText().startsWith("test-0.png to test-6.png written in "));
    EXPECT_EQ(note->toolTip(), "test-0.png to test-6.png written in " + folder);

    // A folder that cannot be made: the user is told.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(Dialog().ExportGraphsTo(dir.filePath("file/graphs")));
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "Export Graphs");
}

// Save Test, Load Test (and the other file dialogs) start in the folder
// last used, from one run to the next.
TEST_F(DriverWindowTest, FileDialogsStartInTheLastFolderUsed) {
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    RememberFolderOf(first.filePath("old.xml"));
    EXPECT_EQ(LastFolder(), first.path());

    QString startedIn;
    // Runs the file dialog that opens next: notes where it starts, then
    // picks `file` or, when empty, cancels.
    const auto answer = [&](const QString& file) {
        QTimer::singleShot(0, &Dialog(), [&startedIn, file] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            startedIn = dialog->directory().absolutePath();
            if (file.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->selectFile(file);
            static_cast<QDialog*>(dialog)->accept();
        });
    };
    answer(second.filePath("series.xml"));
    Dialog().OnSaveTest();
    EXPECT_EQ(startedIn, first.path());
    EXPECT_TRUE(QFileInfo::exists(second.filePath("series.xml")));
    EXPECT_EQ(LastFolder(), second.path());

    // A new window, as at the next run, starts where the last one saved.
    driver = std::make_unique<DriverWindowDriver>();
    driver->Dialog().show();
    answer(QString());
    Dialog().OnLoadTest();
    EXPECT_EQ(startedIn, second.path());
}

// --- Help > Manual -------------------------------------------------------------

TEST_F(DriverWindowTest, ManualIsLookedForBesideTheRunningProgram) {
    EXPECT_EQ(Dialog().Manual().Locator().Places(),
              ManualLocator::ForRunningProgram(QStringLiteral("velthar")).Places());
}

class DriverManualTest : public DriverWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DriverManualTest, OpensTheInstalledManualOrSaysWhereItIs) {
    const bool installed = GetParam();
    testsupport::ManualRig rig(Dialog().Manual(), QStringLiteral("velthar"), installed);
    ASSERT_TRUE(rig.Ready(installed));
    driver->Control<QAction>(DriverMainDialog::kManualCommand)->trigger();
    if (installed) {
        ASSERT_EQ(rig.Opened().size(), 1u);
        EXPECT_EQ(rig.Opened()[0], QUrl::fromLocalFile(rig.HtmlPath()));
        EXPECT_TRUE(SeenBoxes().empty()) << SeenBoxes().front().text.toStdString();
        return;
    }
    EXPECT_TRUE(rig.Opened().empty());
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, QStringLiteral("Manual"));
    EXPECT_TRUE(SeenBoxes()[0].text.contains(QStringLiteral("\"man velthar\"")))
        << SeenBoxes()[0].text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Window, DriverManualTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Installed" : "NotInstalled");
});

// --- the latency line ----------------------------------------------------------

struct LatencyLineRow {
    const char* name;
    SecondFigure medianMs;
    SecondFigure idleMs;
    const char* line;
    const char* grade = "";  // the running test's, none when empty
};

class LatencyLineTest : public DriverWindowTest,
                        public ::testing::WithParamInterface<LatencyLineRow> {};

TEST_P(LatencyLineTest, ShowsTheNewestSecondBesideTheIdleMedian) {
    auto* line = Dialog().NetPage().findChild<QLabel*>("latencyText");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "Latency (ms): -");
    Dialog().NetPage().ShowLatency(GetParam().medianMs, GetParam().idleMs,
                                   QString::fromLatin1(GetParam().grade));
    EXPECT_EQ(line->text(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Window, LatencyLineTest,
    ::testing::Values(
        LatencyLineRow{"bothFigures", 23.4f, 0.4f, "Latency (ms): 23.4 (idle 0.4)"},
        LatencyLineRow{"secondWithoutMedian", std::nullopt, 0.44f, "Latency (ms): - (idle 0.4)"},
        LatencyLineRow{"noIdleFigure", 250.06f, std::nullopt, "Latency (ms): 250.1 (idle -)"},
        LatencyLineRow{"wholeMilliseconds", 200.0f, 12.0f, "Latency (ms): 200.0 (idle 12.0)"},
        LatencyLineRow{"withGrade", 199.6f, 0.2f, "Latency (ms): 199.6 (idle 0.2), grade D", "D"},
        LatencyLineRow{"gradeWithoutNewerSecond", std::nullopt, 0.2f,
                       "Latency (ms): - (idle 0.2), grade A+", "A+"}),
    [](const auto& info) { return std::string(info.param.name); });

// Why there is no latency stays on the line through seconds without a
// median and the end of its series, until the next series starts.
TEST_F(DriverWindowTest, LatencyLineKeepsTheReasonUntilTheNextSeries) {
    CNetDlg& page = Dialog().NetPage();
    auto* line = page.findChild<QLabel*>("latencyText");
    ASSERT_NE(line, nullptr);
    const QString reason = QStringLiteral("no latency (the node gives no echoes)");
    page.ShowLatencyUnavailable(reason);
    EXPECT_EQ(line->text(), reason);
    page.ShowLatency(std::nullopt, std::nullopt);
    EXPECT_EQ(line->text(), reason);
    page.ClearLatency(true);  // the series ended
    EXPECT_EQ(line->text(), reason);
    page.ClearLatency(false);  // the next one starts
    EXPECT_EQ(line->text(), "Latency (ms): -");

    page.ShowLatency(5.0f, 1.0f);
    page.ClearLatency(true);
    EXPECT_EQ(line->text(), "Latency (ms): -");
    // A median that comes after all replaces the reason.
    page.ShowLatencyUnavailable(reason);
    page.ShowLatency(7.5f, std::nullopt);
    EXPECT_EQ(line->text(), "Latency (ms): 7.5 (idle -)");
}

QGroupBox* StatusGroupOf(CNetDlg& page) {
    for (auto* group : page.findChildren<QGroupBox*>()) {
        if (group->title() == "Status")
            return group;
    }
    return nullptr;
}

// Rates of seven digits and more with the locale's grouping, whole in their
// texts at the smallest window.
TEST_F(DriverWindowTest, StatusRatesGroupTheirDigits) {
    Dialog().resize(1, 1);
    ProcessFor(20);
    CNetDlg& page = Dialog().NetPage();
    page.ShowStatus(3, 1234567, 12);
    EXPECT_EQ(driver->Text(1024), "1,234,567");
    EXPECT_EQ(driver->Text(1025), "12");
    page.ShowStatus(-1, 999, 2147483647);
    EXPECT_EQ(driver->Text(1024), "999");
    EXPECT_EQ(driver->Text(1025), "2,147,483,647");
    for (int id : {1024, 1025}) {
        auto* text = driver->Control<QLabel>(id);
        EXPECT_GE(text->width(), text->fontMetrics().horizontalAdvance(text->text()))
            << text->text().toStdString() << " is cut";
        EXPECT_GE(text->font().pointSizeF(), 0.7 * page.font().pointSizeF());
        EXPECT_TRUE(page.rect().contains(text->geometry()));
    }
}

// The note line (how a series ended, what Export Graphs wrote) takes the
// other traffic's row while no series runs: inside the status group below
// the latency line, its longest texts whole and readable at the smallest
// window; a running series' other traffic takes the row back.
TEST_F(DriverWindowTest, NoteLineFitsTheStatusGroup) {
    Dialog().resize(1, 1);
    ProcessFor(20);
    ASSERT_EQ(Dialog().size(), Dialog().minimumSize());
    CNetDlg& page = Dialog().NetPage();
    auto* note = page.findChild<QLabel*>("noteText");
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisible());
    QGroupBox* status = StatusGroupOf(page);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->geometry().adjusted(1, 0, -1, -1).contains(note->geometry()));
    EXPECT_GT(note->y(), page.findChild<QLabel*>("latencyText")->geometry().bottom());
    EXPECT_EQ(note->geometry(), page.findChild<QLabel*>("otherTrafficText")->geometry());

    const QString longPath = "/home/someone/" + QString(200, 'f') + "/graphs";
    for (const SeriesEnd why :
         {SeriesEnd::Stopped, SeriesEnd::NodeStopped, SeriesEnd::ConnectionClosed}) {
        page.ShowNote(QString::fromStdString(SeriesEndLine(why, 6, 999)));
        EXPECT_TRUE(note->isVisible());
        EXPECT_GE(note->width(), note->fontMetrics().horizontalAdvance(note->text()))
            << note->text().toStdString() << " is cut";
        EXPECT_GE(note->font().pointSizeF(), 0.7 * page.font().pointSizeF())
            << note->text().toStdString() << " is drawn too small to read";
    }
    page.ShowNoteNaming("test-0.png to test-6.png written in %1", longPath);
    EXPECT_GE(note->width(), note->fontMetrics().horizontalAdvance(note->text()));
    EXPECT_GE(note->font().pointSizeF(), 0.7 * page.font().pointSizeF());
    EXPECT_TRUE(note->text().startsWith("test-0.png to test-6.png written in /home/"));
    EXPECT_TRUE(note->text().endsWith("/graphs")) << note->text().toStdString();
    EXPECT_EQ(note->toolTip(), "test-0.png to test-6.png written in " + longPath);

    page.ShowOtherTraffic(5, 5);
    EXPECT_FALSE(note->isVisible());
    EXPECT_TRUE(page.NoteText().isEmpty());
}

// At the smallest window the line lies inside the status group, below the
// rates and clear of the notes, and its longest texts show whole.
TEST_F(DriverWindowTest, LatencyLineFitsTheStatusGroup) {
    Dialog().resize(1, 1);
    ProcessFor(20);
    ASSERT_EQ(Dialog().size(), Dialog().minimumSize());
    CNetDlg& page = Dialog().NetPage();
    auto* line = page.findChild<QLabel*>("latencyText");
    ASSERT_NE(line, nullptr);
    QGroupBox* status = StatusGroupOf(page);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->geometry().adjusted(1, 0, -1, -1).contains(line->geometry()));
    EXPECT_GT(line->y(), driver->Control<QLabel>(1025)->geometry().bottom());
    EXPECT_GT(page.findChild<QLabel*>("deliveryNote")->y(), status->geometry().bottom());
    EXPECT_GT(page.findChild<QLabel*>("captureWarning")->y(), status->geometry().bottom());
    for (const QString& text : {CNetDlg::LatencyLine(99999.9f, 99999.9f),
                                QStringLiteral("no latency (the node gives no echoes)")}) {
        EXPECT_GE(line->width(), line->fontMetrics().horizontalAdvance(text))
            << text.toStdString() << " is cut";
    }
    // With the grade the longest line is drawn smaller, never cut; the next
    // text is back at the dialog font.
    page.ShowLatency(99999.9f, 99999.9f, QStringLiteral("A+"));
    EXPECT_EQ(line->text(), "Latency (ms): 99999.9 (idle 99999.9), grade A+");
    EXPECT_GE(line->width(), line->fontMetrics().horizontalAdvance(line->text())) << "cut";
    page.ClearLatency(false);
    EXPECT_EQ(line->font(), page.font());
    EXPECT_LE(line->geometry().bottom(), page.height());
}

// --- the other-traffic line ----------------------------------------------------

struct OtherTrafficRow {
    const char* name;
    std::vector<std::pair<int, int>> periods;  // download, upload, in order
    const char* text;                          // of the newest; "" hidden
};

class OtherTrafficLineTest : public DriverWindowTest,
                             public ::testing::WithParamInterface<OtherTrafficRow> {};

// The newest period's figures while either is above 0; hidden otherwise.
TEST_P(OtherTrafficLineTest, ShowsTheNewestPeriodWhileThereIsAny) {
    CNetDlg& page = Dialog().NetPage();
    auto* line = page.findChild<QLabel*>("otherTrafficText");
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->isVisible());
    for (const auto& [download, upload] : GetParam().periods)
        page.ShowOtherTraffic(download, upload);
    const QString expected = QString::fromLatin1(GetParam().text);
    EXPECT_EQ(line->isVisible(), !expected.isEmpty());
    if (!expected.isEmpty()) {
        EXPECT_EQ(line->text(), expected);
    }
    page.ClearOtherTraffic();  // the series ended
    EXPECT_FALSE(line->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Window, OtherTrafficLineTest,
    ::testing::Values(
        OtherTrafficRow{"downloadOnly", {{3750, 0}}, "Other traffic (KB/s): 3,750 down, 0 up"},
        OtherTrafficRow{"uploadOnly", {{0, 12}}, "Other traffic (KB/s): 0 down, 12 up"},
        OtherTrafficRow{"none", {{0, 0}}, ""},
        OtherTrafficRow{"goneInTheNewestPeriod", {{5, 5}, {0, 0}}, ""},
        OtherTrafficRow{"backAfterAQuietPeriod",
                        {{5, 5}, {0, 0}, {125000, 7}},
                        "Other traffic (KB/s): 125,000 down, 7 up"},
        OtherTrafficRow{"sevenDigits",
                        {{1250000, 1250000}},
                        "Other traffic (KB/s): 1,250,000 down, 1,250,000 up"}),
    [](const auto& info) { return std::string(info.param.name); });

// At the smallest window the five lines of the status group lie inside it,
// one below the other without touching, the notes below the group; the
// widest figures show whole, in a smaller font where the dialog font is too
// wide, and figures that fit keep the dialog font.
TEST_F(DriverWindowTest, OtherTrafficLineFitsTheStatusGroup) {
    Dialog().resize(1, 1);
    ProcessFor(20);
    ASSERT_EQ(Dialog().size(), Dialog().minimumSize());
    CNetDlg& page = Dialog().NetPage();
    auto* line = page.findChild<QLabel*>("otherTrafficText");
    ASSERT_NE(line, nullptr);
    QGroupBox* status = StatusGroupOf(page);
    ASSERT_NE(status, nullptr);
    const QRect inside = status->geometry().adjusted(1, 0, -1, -1);
    const QWidget* rows[] = {driver->Control<QLabel>(1023), driver->Control<QLabel>(1024),
                             driver->Control<QLabel>(1025), page.findChild<QLabel*>("latencyText"),
                             line};
    for (size_t row = 0; row < std::size(rows); ++row) {
        EXPECT_TRUE(inside.contains(rows[row]->geometry())) << "row " << row;
        if (row > 0) {
            EXPECT_GT(rows[row]->y(), rows[row - 1]->geometry().bottom()) << "row " << row;
        }
    }
    for (const char* note : {"deliveryNote", "captureWarning"})
        EXPECT_GT(page.findChild<QLabel*>(note)->y(), status->geometry().bottom()) << note;

    for (const auto& [download, upload] :
         {std::pair{2147483647, 2147483647}, std::pair{1250000, 1250000}, std::pair{3750, 0}}) {
        page.ShowOtherTraffic(download, upload);
        const QString text = line->text();
        EXPECT_TRUE(text == CNetDlg::OtherTrafficLine(download, upload, true) ||
                    text == CNetDlg::OtherTrafficLine(download, upload, false))
            << text.toStdString();
        ASSERT_TRUE(line->isVisible());
        EXPECT_GE(line->width(), line->fontMetrics().horizontalAdvance(text))
            << text.toStdString() << " is cut";
        EXPECT_GE(line->font().pointSizeF(), 0.7 * page.font().pointSizeF())
            << text.toStdString() << " is drawn too small to read";
    }
    EXPECT_EQ(line->font().pointSizeF(), page.font().pointSizeF()) << "a narrow text shrank";
}

}  // namespace
