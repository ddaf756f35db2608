#include "HeadlessNode.h"

#include <QCoreApplication>
#include <csignal>
#include <cstring>

#include "NodeService.h"
#include "OtherTrafficText.h"
#include "StopSignals.h"

namespace {

const char* SignalName(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// The window's message box shows the error's two lines; one line here.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n')
            c = ' ';
    }
    return text;
}

}  // namespace

HeadlessNode::HeadlessNode(std::FILE* out, std::FILE* err) : out(fileno(out)), err(fileno(err)) {}

void HeadlessNode::AllowOnly(const std::vector<Ipv4Network>& networks) {
    AllowOnly(IpNetworksOf(networks));
}

HeadlessNode::~HeadlessNode() {
    // The service's workers call back into this object until it is gone.
    service.reset();
}

int HeadlessNode::Run(const std::string& address, uint16_t port) {
    // A reader that went away (`| head -n 1`) ends the lines only: a write
    // then fails with EPIPE, and the hosting goes on.
    std::signal(SIGPIPE, SIG_IGN);
    // Watching the signals before hosting keeps one that arrives meanwhile.
    StopSignals stopSignals;
    if (!stopSignals.Ok()) {
        Print(err,
              std::string("Morquin: cannot watch SIGINT, SIGTERM and SIGHUP: ") +
                  std::strerror(errno),
              LineWriter::WhenFull::Keep);
        return 1;
    }
    service = std::make_unique<NodeService>(static_cast<NodeServiceObserver&>(*this));
    service->AllowDrivers(allowed);
    QObject::connect(&stopSignals, &StopSignals::StopRequested, &stopSignals, [this](int number) {
        if (!service->IsHosting() || service->IsStopping())
            return;
        Print(out,
              std::string("stopping on ") + SignalName(number) +
                  ": a StopMessage to every connected driver",
              LineWriter::WhenFull::Keep);
        service->Stop();
    });
    if (!service->Host(address, port))
        return 1;
    return QCoreApplication::exec();
}

void HeadlessNode::HostingStarted(const std::string& address, uint16_t port,
                                  const std::string& captureInterface) {
    Print(out,
          "hosting on " + address + " port " + std::to_string(port) + ", capturing on " +
              captureInterface,
          LineWriter::WhenFull::Keep);
    if (!allowed.empty())
        Print(out, "serving drivers only from " + NetworksText(allowed),
              LineWriter::WhenFull::Keep);
}

void HeadlessNode::HostingFailed(const std::string& title, const std::string& text) {
    Print(err, title + ": " + OneLine(text), LineWriter::WhenFull::Keep);
}

void HeadlessNode::ClientCountChanged(int) {
    // Drivers are counted as they connect and leave.
}

void HeadlessNode::RatesReset() {}

void HeadlessNode::OtherTrafficMeasured(int downloadKB, int uploadKB) {
    otherDownloadKB = downloadKB;
    otherUploadKB = uploadKB;
}

void HeadlessNode::RatesMeasured(int downloadKB, int uploadKB, int connected) {
    if (const auto leftOut = refusals.LeftOut(RefusalLines::Clock::now()))
        Print(out, *leftOut);
    Print(out, "drivers " + std::to_string(connected) + ", download " + RateFigureText(downloadKB) +
                   " KB/s, upload " + RateFigureText(uploadKB) + " KB/s" +
                   OtherTrafficColumn(otherDownloadKB, otherUploadKB));
}

void HeadlessNode::DriverConnected(int slot, const std::string& address) {
    Print(out, "driver " + address + " connected (slot " + std::to_string(slot) + ")");
}

void HeadlessNode::DriverLeft(int slot, const std::string& address) {
    Print(out, "driver " + address + " left (slot " + std::to_string(slot) + ")");
}

void HeadlessNode::DriverRefused(const std::string& address) {
    if (const auto line = refusals.Refused(address, RefusalLines::Clock::now()))
        Print(out, *line);
}

void HeadlessNode::HostingStopped() {
    Print(out, "stopped", LineWriter::WhenFull::Keep);
    mailbox.Post([] { QCoreApplication::exit(0); });
}

void HeadlessNode::Print(LineWriter& writer, const std::string& line,
                         LineWriter::WhenFull whenFull) {
    writer.Post(line, whenFull);
}
