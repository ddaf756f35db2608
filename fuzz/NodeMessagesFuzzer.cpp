// The node's handling of what drivers send: any sequence of received
// blocks, from any of the ten slots, handed to the handler as the server's
// connection workers hand them (a zero-filled 2048-byte buffer). The node
// hosts on loopback inside a network namespace of this process alone, so
// its load reaches nothing outside.
//
// Input: records of [slot][length][bytes]; a length of 0 stands for a full
// 2048-byte receive, as the test load of an upload test arrives.
#include <sched.h>
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "NodeMainDialog.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

namespace {

using fuzzsupport::Require;

constexpr uint16_t kPort = 47090;
constexpr int kReceiveBytes = 2048;

void NoBox(QWidget*, const QString& caption, const QString& text) {
    std::fprintf(stderr, "node: %s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
}

// A private network with only its loopback up, where hosting on 127.0.0.1
// exposes nothing. Without the right to make one the handler is still
// driven, only without a running server.
bool EnterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

struct Node {
    int argc = 1;
    char name[8] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<NodeMainDialog> dialog;

    Node() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        SetErrorBoxPresenter(NoBox);
        const bool isolated = EnterPrivateNetwork();
        application = std::make_unique<QApplication>(argc, argv);
        dialog = std::make_unique<NodeMainDialog>();
        if (!isolated) {
            std::fprintf(stderr, "node: no private network (needs root): not hosting\n");
            return;
        }
        FindControl<QComboBox>(dialog.get(), NodeMainDialog::kHostCombo)
            ->setEditText(QStringLiteral("127.0.0.1"));
        FindControl<QLineEdit>(dialog.get(), NodeMainDialog::kPortEdit)
            ->setText(QString::number(kPort));
        FindControl<QPushButton>(dialog.get(), NodeMainDialog::kHostButton)->click();
        QApplication::processEvents();
        Require(dialog->IsHosting(), "the node hosts in its private network");
    }
};

// `given` of the `length` received bytes come from the input; the rest
// read as the zeros of the receive buffer.
void Deliver(NodeMainDialog& dialog, int slot, const char* bytes, size_t given, int length) {
    char block[kReceiveBytes] = {};
    std::memcpy(block, bytes, given);
    const uint16_t secondsBefore = dialog.TestSeconds();
    dialog.HandleDriverMessage(slot, block, length);

    const auto tag = static_cast<uint8_t>(block[0]);
    const bool message = length <= kLengthMessageSize;
    if (message && tag == kLengthMessageTag) {
        Require(dialog.TestSeconds() == ReadLengthMessage(block),
                "a length message sets the test length");
    } else {
        Require(dialog.TestSeconds() == secondsBefore, "only a length message sets the length");
    }
    if (message && (tag == kStopMessage || tag == UdpUpload)) {
        Require(!dialog.Generator().IsRunning(), "a stop or a UDP upload test ends the load");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Node node;
    NodeMainDialog& dialog = *node.dialog;
    size_t at = 0;
    while (at + 2 <= size) {
        const int slot = data[at] % NodeMainDialog::kSlotCount;
        const int length = data[at + 1] == 0 ? kReceiveBytes : data[at + 1];
        at += 2;
        const size_t given = std::min<size_t>(size - at, static_cast<size_t>(length));
        Deliver(dialog, slot, reinterpret_cast<const char*>(data + at), given, length);
        at += given;
    }
    // Every input starts from a node without load.
    const char stop = kStopMessage;
    dialog.HandleDriverMessage(0, &stop, 1);
    Require(!dialog.Generator().IsRunning(), "a stop ends the load");
    QApplication::processEvents();
    return 0;
}
