// The node's window: its controls, its keys and menu, and the Host/Stop life
// cycle with the error boxes of a failed start.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../protocol/TestPeers.h"
#include "ManualRig.h"
#include "NetnsPair.h"
#include "NodeWindowDriver.h"
#include "NodeWindowNamespaceTest.h"
#include "OtherTrafficText.h"
#include "protocol/LoadGenerator.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/Ipv4Network.h"

namespace {

using nodetest::NodeWindowDriver;
using nodetest::SeenBoxes;
using Bytes = std::vector<uint8_t>;

constexpr const char* kNodeAddress = "127.0.0.1";

TEST(NodeWindowTest, StartsWithItsControlsAndTexts) {
    NodeWindowDriver window;
    NodeMainDialog& dialog = window.Dialog();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Morquin"));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "the window has a fixed size";

    EXPECT_EQ(window.Text(NodeMainDialog::kPortEdit), QStringLiteral("20000"));
    EXPECT_EQ(window.Control<QLineEdit>(NodeMainDialog::kPortEdit)->maxLength(), 5);
    EXPECT_EQ(window.Text(NodeMainDialog::kHostButton), QStringLiteral("Host"));
    EXPECT_EQ(window.Text(NodeMainDialog::kStatusText), QStringLiteral("Off"));
    EXPECT_EQ(window.Text(NodeMainDialog::kNumClientsText), QStringLiteral("0 / 1"));
    EXPECT_EQ(window.Text(NodeMainDialog::kDownloadText), QStringLiteral("0"));
    EXPECT_EQ(window.Text(NodeMainDialog::kUploadText), QStringLiteral("0"));

    auto* combo = window.Control<QComboBox>(NodeMainDialog::kHostCombo);
    ASSERT_NE(combo, nullptr);
    EXPECT_TRUE(combo->isEditable());
    ASSERT_GT(combo->count(), 0) << "no local address listed";
    EXPECT_EQ(combo->currentIndex(), 0);
    for (int i = 1; i < combo->count(); ++i)
        EXPECT_LT(QString::compare(combo->itemText(i - 1), combo->itemText(i), Qt::CaseInsensitive),
                  0);

    // Positions are dialog units of the dialog's font, inside the client area.
    const DialogUnits units(dialog.font());
    auto* button = window.Control<QPushButton>(NodeMainDialog::kHostButton);
    EXPECT_EQ(button->geometry(), units.Rect(101, 49, 38, 11));
    EXPECT_FALSE(button->autoDefault());
    EXPECT_EQ(window.Control<QLabel>(NodeMainDialog::kUploadText)->geometry(),
              units.Rect(85, 123, 47, 8));

    // The other traffic's line is hidden while there is none; when shown,
    // a gigabit each way (six digits) fits below the group inside the window.
    auto* other = window.Control<QLabel>(NodeMainDialog::kOtherTrafficText);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->isHidden());
    EXPECT_GT(other->geometry().top(), units.Rect(7, 68, 140, 69).bottom());
    EXPECT_LE(other->geometry().bottom(), other->parentWidget()->rect().bottom());
    const QString wide = QString::fromStdString(OtherTrafficLine(125000, 125000));
    EXPECT_LE(other->fontMetrics().horizontalAdvance(wide), other->contentsRect().width());

    QStringList boxes, labels;
    for (auto* box : dialog.findChildren<QGroupBox*>())
        boxes << box->title();
    for (auto* label : dialog.findChildren<QLabel*>())
        labels << label->text();
    EXPECT_EQ(boxes, (QStringList{"Node", "Connection Details"}));
    for (const char* text :
         {"Port:", "Host on IP:", "Status:", "Num Clients:", "Download (KB/s):", "Upload (KB/s):"})
        EXPECT_TRUE(labels.contains(QString::fromLatin1(text))) << text;
}

struct AllowRow {
    const char* name;
    const char* networks;  // as MORQUIN_ALLOW holds them; empty: none
    const char* shown;     // the line, or its start when cut; nullptr: hidden
};

void PrintTo(const AllowRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeAllowTextTest : public ::testing::TestWithParam<AllowRow> {};

// The line that says an allow-list is in force sits in the Node group, left
// of the Host button, and fits there at the window's only size.
TEST_P(NodeAllowTextTest, ShowsTheAllowListInsideTheNodeGroup) {
    const AllowRow& row = GetParam();
    NodeWindowDriver window;
    window.Dialog().AllowDrivers(
        Ipv4Network::ParseList(row.networks).value_or(std::vector<Ipv4Network>{}));
    auto* allowed = window.Control<QLabel>(NodeMainDialog::kAllowedText);
    ASSERT_NE(allowed, nullptr);
    if (!row.shown) {
        EXPECT_TRUE(allowed->isHidden());
        return;
    }
    EXPECT_FALSE(allowed->isHidden());
    EXPECT_TRUE(allowed->text().startsWith(QString::fromLatin1(row.shown)))
        << allowed->text().toStdString();
    EXPECT_TRUE(allowed->toolTip().endsWith(
        QString::fromStdString(NetworksText(*Ipv4Network::ParseList(row.networks)))));
    EXPECT_LE(allowed->fontMetrics().horizontalAdvance(allowed->text()),
              allowed->contentsRect().width())
        << "cut off";
    const DialogUnits units(window.Dialog().font());
    const QRect group = units.Rect(7, 7, 140, 57);
    EXPECT_TRUE(group.contains(allowed->geometry())) << "outside the Node group";
    EXPECT_FALSE(allowed->geometry().intersects(
        window.Control<QPushButton>(NodeMainDialog::kHostButton)->geometry()))
        << "under the Host button";
    EXPECT_GT(allowed->geometry().top(),
              window.Control<QComboBox>(NodeMainDialog::kHostCombo)->geometry().bottom())
        << "over the Host on IP box";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NodeAllowTextTest,
    ::testing::Values(AllowRow{"none", "", nullptr},
                      AllowRow{"oneNetwork", "192.0.2.0/24", "Allowed: 192.0.2.0/24"},
                      AllowRow{"longListIsCut",
                               "192.0.2.0/24,198.51.100.0/24,203.0.113.0/24,10.0.0.0/8",
                               "Allowed: 192.0.2.0/24"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeWindowTest, HelpMenuHoldsManualAndTheAboutBox) {
    NodeWindowDriver window;
    const QList<QAction*> menus = window.Dialog().MenuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("Help"));
    const QList<QAction*> items = menus[0]->menu()->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Manual"));
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), QStringLiteral("Help"));

    QString caption;
    QStringList labels;
    bool hasOk = false;
    CAboutDlg& about = window.Dialog().AboutBox();
    QTimer::singleShot(0, &about, [&] {
        caption = about.windowTitle();
        for (auto* label : about.findChildren<QLabel*>())
            labels << label->text();
        auto* ok = FindControl<QPushButton>(&about, CAboutDlg::kOkButton);
        hasOk = ok && ok->text() == QStringLiteral("OK");
        if (ok)
            ok->click();
    });
    items[2]->trigger();  // modal until the OK above closes it
    EXPECT_EQ(caption, QStringLiteral("About Morquin v1.0"));
    EXPECT_TRUE(hasOk);
    for (const char* text : {"Author:", "EMail:", "Website:"})
        EXPECT_TRUE(labels.contains(QString::fromLatin1(text))) << text;
}

TEST(NodeWindowTest, ManualIsLookedForBesideTheRunningProgram) {
    NodeWindowDriver window;
    EXPECT_EQ(window.Dialog().Manual().Locator().Places(),
              ManualLocator::ForRunningProgram(QStringLiteral("morquin")).Places());
}

class NodeManualTest : public ::testing::TestWithParam<bool> {};

TEST_P(NodeManualTest, OpensTheInstalledManualOrSaysWhereItIs) {
    const bool installed = GetParam();
    NodeWindowDriver window;
    testsupport::ManualRig rig(window.Dialog().Manual(), QStringLiteral("morquin"), installed);
    ASSERT_TRUE(rig.Ready(installed));
    QAction* manual = window.Dialog().MenuBar()->actions().at(0)->menu()->actions().at(0);
    ASSERT_EQ(manual->text(), QStringLiteral("Manual"));
    manual->trigger();
    if (installed) {
        ASSERT_EQ(rig.Opened().size(), 1u);
        EXPECT_EQ(rig.Opened()[0], QUrl::fromLocalFile(rig.HtmlPath()));
        EXPECT_TRUE(SeenBoxes().empty()) << SeenBoxes().front().text.toStdString();
        return;
    }
    EXPECT_TRUE(rig.Opened().empty());
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, QStringLiteral("Manual"));
    EXPECT_TRUE(SeenBoxes()[0].text.contains(QStringLiteral("\"man morquin\"")))
        << SeenBoxes()[0].text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Window, NodeManualTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Installed" : "NotInstalled");
});

struct KeyRow {
    const char* name;
    Qt::Key key;
    QDialog::DialogCode result;
};

class NodeWindowKeyTest : public ::testing::TestWithParam<KeyRow> {};

TEST_P(NodeWindowKeyTest, ClosesTheWindowFromThePortEdit) {
    NodeWindowDriver window;
    window.Dialog().open();
    auto* edit = window.Control<QLineEdit>(NodeMainDialog::kPortEdit);
    QTest::keyClick(edit, GetParam().key);
    nodetest::ProcessFor(20);
    EXPECT_FALSE(window.Dialog().isVisible());
    EXPECT_EQ(window.Dialog().result(), GetParam().result);
    EXPECT_EQ(window.Text(NodeMainDialog::kHostButton), QStringLiteral("Host"))
        << "Enter must not press Host";
}

INSTANTIATE_TEST_SUITE_P(Keys, NodeWindowKeyTest,
                         ::testing::Values(KeyRow{"Enter", Qt::Key_Return, QDialog::Accepted},
                                           KeyRow{"Esc", Qt::Key_Escape, QDialog::Rejected}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hosting needs capture; every such test runs in its own namespace.
class NodeHostingTest : public NodeWindowNamespaceTest {
  protected:
    NodeHostingTest() : NodeWindowNamespaceTest(kNodeAddress) {}

    void ExpectNotHosting() {
        EXPECT_TRUE(window->WaitForText(NodeMainDialog::kHostButton, QStringLiteral("Host")));
        EXPECT_EQ(window->Text(NodeMainDialog::kStatusText), QStringLiteral("Off"));
        EXPECT_EQ(window->Text(NodeMainDialog::kNumClientsText), QStringLiteral("0 / 1"));
        EXPECT_FALSE(window->Dialog().IsHosting());
        // Nothing holds the node's ports any more.
        peers::TcpListener tcp(kNodeAddress, port);
        peers::UdpSink udp(kNodeAddress, port);
        EXPECT_TRUE(tcp.Listening()) << "the TCP port is still taken";
        EXPECT_TRUE(udp.Bound()) << "the UDP port is still taken";
    }
};

class NodeStopTest : public NodeHostingTest, public ::testing::WithParamInterface<int> {};

TEST_P(NodeStopTest, StopSendsOneStopMessageToEveryDriver) {
    const int drivers = GetParam();
    window->PressHost(kNodeAddress, port);
    ASSERT_TRUE(window->Hosts());
    EXPECT_EQ(window->Text(NodeMainDialog::kStatusText),
              QStringLiteral("Server started & listening"));
    EXPECT_EQ(window->Text(NodeMainDialog::kNumClientsText), QStringLiteral("0 / 1"));

    std::vector<peers::TcpConnection> peers(drivers);
    for (int i = 0; i < drivers; ++i) {
        // One at a time, so that each LengthMessage is a block of its own.
        ASSERT_TRUE(peers[i].Connect(kNodeAddress, port));
        ASSERT_TRUE(peers[i].Send({108, 30, 0}));
        ASSERT_TRUE(window->WaitForText(NodeMainDialog::kNumClientsText,
                                        QStringLiteral("%1 / 1").arg(i + 1)));
    }
    // The last driver runs a datagram test: the stop must end it too.
    ASSERT_TRUE(peers.back().Send({5}));
    Bytes echo;
    ASSERT_EQ(peers.back().Receive(echo, 3000, 1), 1);
    // The echo goes out in the middle of the reaction; its run starts after.
    ASSERT_TRUE(
        nodetest::ProcessUntil([&] { return !window->Dialog().Service().IsReacting(); }, 3000));
    ASSERT_TRUE(window->Dialog().Generator().IsRunning());

    window->PressHostButton();
    EXPECT_FALSE(window->Dialog().Generator().IsRunning());
    for (auto& peer : peers) {
        bool closed = false;
        EXPECT_EQ(peer.ReadUntilQuiet(3000, &closed), Bytes{0}) << "one StopMessage, nothing else";
        EXPECT_TRUE(closed);
    }
    ExpectNotHosting();
    EXPECT_TRUE(window->WaitForText(NodeMainDialog::kDownloadText, QStringLiteral("0")));
    EXPECT_EQ(window->Text(NodeMainDialog::kUploadText), QStringLiteral("0"));
    nodetest::ProcessFor(1300);  // a meter period: no late report may land
    EXPECT_EQ(window->Text(NodeMainDialog::kDownloadText), QStringLiteral("0"));
    EXPECT_EQ(window->Text(NodeMainDialog::kUploadText), QStringLiteral("0"));
    EXPECT_FALSE(window->Dialog().Generator().IsRunning());

    window->PressHost(kNodeAddress, port);
    EXPECT_TRUE(window->Hosts()) << "hosting again on the same port";
    EXPECT_TRUE(SeenBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, NodeStopTest, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "drivers"; });

// Every text the Status control shows through hosting and its stop is
// readable in full inside its group; a screenshot of each goes to
// $NODE_SCREENSHOT_DIR when set.
TEST_F(NodeHostingTest, StatusTextsShowInFullInsideTheGroup) {
    auto* status = window->Control<QLabel>(NodeMainDialog::kStatusText);
    ASSERT_NE(status, nullptr);
    const DialogUnits units(window->Dialog().font());
    const QRect group = units.Rect(7, 68, 140, 69);
    const QRect label = units.Rect(14, 81, 24, 8);
    EXPECT_LT(status->geometry().right(), group.right()) << "runs into the group's frame";
    EXPECT_GT(status->geometry().left(), label.right()) << "covers the Status: label";
    EXPECT_EQ(status->geometry().top(), units.Y(81));
    EXPECT_EQ(status->height(), units.Y(8));

    QStringList seen;
    const auto check = [&] {
        const QString text = status->text();
        seen << text;
        const int textWidth = status->fontMetrics().horizontalAdvance(text);
        EXPECT_LE(status->indent() + textWidth, status->contentsRect().width())
            << text.toStdString() << " is cut off";
        // A text that fits there starts at the value column, like those below.
        if (textWidth <= units.X(47)) {
            EXPECT_EQ(status->geometry().left() + status->indent(), units.X(85))
                << text.toStdString();
        }
        if (const char* dir = std::getenv("NODE_SCREENSHOT_DIR"))
            window->Dialog().grab().save(
                QStringLiteral("%1/status-%2.png").arg(dir).arg(seen.size()));
    };
    check();
    QObject::connect(&window->Dialog(), &NodeMainDialog::TextShown, [&](int id, const QString&) {
        if (id == NodeMainDialog::kStatusText)
            check();
    });
    window->PressHost(kNodeAddress, port);
    ASSERT_TRUE(window->Hosts());
    window->PressHostButton();
    ASSERT_TRUE(window->WaitForText(NodeMainDialog::kHostButton, QStringLiteral("Host")));
    nodetest::ProcessFor(20);
    EXPECT_EQ(seen,
              (QStringList{"Off", "Server started & listening", "Shutting down server...", "Off"}));
}

// The window serves only the allowed networks, as the node without one does.
TEST_F(NodeHostingTest, AllowListRefusesEveryoneElse) {
    window->Dialog().AllowDrivers(*Ipv4Network::ParseList("127.0.0.2"));
    window->PressHost(kNodeAddress, port);
    ASSERT_TRUE(window->Hosts());
    peers::TcpConnection stranger, driver;
    ASSERT_TRUE(stranger.Connect(kNodeAddress, port, "127.0.0.3"));
    bool closed = false;
    EXPECT_TRUE(stranger.ReadUntilQuiet(3000, &closed).empty());
    EXPECT_TRUE(closed) << "a stranger was served";
    ASSERT_TRUE(driver.Connect(kNodeAddress, port, "127.0.0.2"));
    ASSERT_TRUE(driver.Send({108, 30, 0}));
    EXPECT_TRUE(window->WaitForText(NodeMainDialog::kNumClientsText, QStringLiteral("1 / 1")))
        << "the allowed driver was not served";
}

TEST_F(NodeHostingTest, TakenTcpPortShowsTheServerErrorAndStaysOff) {
    {
        peers::TcpListener other("0.0.0.0", port);
        ASSERT_TRUE(other.Listening());
        window->PressHost(kNodeAddress, port);
        ASSERT_EQ(SeenBoxes().size(), 1u);
        EXPECT_EQ(SeenBoxes()[0].caption, QStringLiteral("CServer::Error"));
        EXPECT_EQ(SeenBoxes()[0].text, QStringLiteral("WSAEADDRINUSE\nAddress already in use"));
    }
    ExpectNotHosting();

    // The next press tries again, and now the port is free.
    window->PressHostButton();
    EXPECT_TRUE(window->Hosts());
    EXPECT_EQ(SeenBoxes().size(), 1u);
}

TEST_F(NodeHostingTest, TakenUdpPortShowsTheDatagramError) {
    {
        peers::UdpSink other(kNodeAddress, port);
        ASSERT_TRUE(other.Bound());
        window->PressHost(kNodeAddress, port);
        ASSERT_EQ(SeenBoxes().size(), 1u);
        EXPECT_EQ(SeenBoxes()[0].caption, QStringLiteral("CClientUDP::Error"));
        EXPECT_EQ(SeenBoxes()[0].text, QStringLiteral("WSAEADDRINUSE\nAddress already in use"));
    }
    ExpectNotHosting();
}

// Lowers the calling thread's effective capabilities; capabilities are per
// thread on Linux, and capture opens its socket on the thread that starts it.
class WithoutCaptureRights {
  public:
    WithoutCaptureRights() {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        for (int cap : {CAP_NET_RAW, CAP_NET_ADMIN})
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        dropped = syscall(SYS_capset, &header, lowered) == 0;
    }
    ~WithoutCaptureRights() {
        if (dropped)
            syscall(SYS_capset, &header, saved);
    }
    bool Dropped() const { return dropped; }

  private:
    __user_cap_header_struct header{};
    __user_cap_data_struct saved[2]{};
    bool dropped = false;
};

TEST_F(NodeHostingTest, NoCaptureRightsShowTheCaptureErrorFirst) {
    {
        WithoutCaptureRights lowered;
        ASSERT_TRUE(lowered.Dropped());
        window->PressHost(kNodeAddress, port);
    }
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, QStringLiteral("CPacket::Error"));
    EXPECT_TRUE(SeenBoxes()[0].text.startsWith(QStringLiteral("WSAEACCES\n")))
        << SeenBoxes()[0].text.toStdString();
    ExpectNotHosting();
}

}  // namespace
