// Public within the driver. The "Net" page: node address and port, the
// local address to measure on, Start/Stop, and the status of the series.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <optional>

#include "StartInputCheck.h"
#include "TestResult.h"
#include "toolkit/Socket.h"
#include "toolkit/UiMailbox.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// node and client texts, both null with port 0 to stop.
using StartCallback = bool (*)(const char* nodeText, const char* clientText, uint16_t port);

class CNetDlg : public QWidget {
  public:
    static constexpr int kWidthUnits = 140;
    static constexpr int kHeightUnits = 160;

    explicit CNetDlg(QWidget* parent = nullptr);

    void SetStartCallback(StartCallback callback) { startCallback = callback; }
    // Builds the controls and fills them with their defaults.
    void OnInitDialog();
    // Start checks the port, the Node IP and the Client IP first: a problem
    // is told in a box that names the field, which then has the focus, and
    // nothing starts.
    void OnStart();
    // How Start looks up host names and this machine's addresses; tests
    // hand in their own.
    void SetInputCheck(StartInputCheck check) { inputCheck = std::move(check); }
    // The family Start looks a host name up in (the window's Host Name
    // Lookup); none: either.
    void SetHostNameFamily(std::optional<IpAddress::Family> family) { hostNameFamily = family; }
    // Negative values leave their text unchanged. Any thread: from a worker
    // thread the texts are handed to the page's thread.
    void ShowStatus(int test, int download, int upload);
    // Button text and seriesRunning together; any thread, as ShowStatus.
    void ShowIdle();
    // Below the status: the capture lost datagrams during the series, so
    // its rates may read low. Window's thread.
    void ShowCaptureWarning(uint64_t drops);
    void ClearCaptureWarning();
    // Below the status, in a UDP upload test: the loss of its newest
    // recorded second, or that the upload shown is what was sent. Window's
    // thread.
    void ShowUploadDelivery(const QString& note);
    void ClearUploadDelivery();
    // The status group's latency line: the newest second's median under
    // load and the idle median, in ms; "-" for a figure there is none of;
    // then the running test's bufferbloat grade, where it has one.
    // Window's thread.
    void ShowLatency(SecondFigure medianMs, SecondFigure idleMedianMs, const QString& grade = {});
    // Why no latency is measured; it stays while seconds without a median
    // come, until ClearLatency. Window's thread.
    void ShowLatencyUnavailable(const QString& why);
    // "Latency (ms): -". A reason shown stays when `keepReason`, so that it
    // can still be read after its series. Window's thread.
    void ClearLatency(bool keepReason);
    // The line as ShowLatency writes it.
    static QString LatencyLine(SecondFigure medianMs, SecondFigure idleMedianMs,
                               const QString& grade = {});
    // The status group's last line: the newest period's other traffic, in
    // KB/s. Shown while either figure is above 0, hidden otherwise; figures
    // too wide for the line at the dialog font are drawn smaller, never cut.
    // Window's thread.
    void ShowOtherTraffic(int download, int upload);
    void ClearOtherTraffic();
    // The line as ShowOtherTraffic writes it: with the figures' digits
    // grouped, or, where that would draw the line too small, without.
    static QString OtherTrafficLine(int download, int upload, bool grouped = true);
    // A rate as the page shows it: with the locale's digit grouping.
    static QString RateText(int kilobytesPerSecond);

    // The status group's note line, in the other traffic's place while no
    // series runs: how the last series ended when it did not finish, or
    // what Export Graphs wrote. A text too wide is drawn smaller, never cut.
    // Window's thread.
    void ShowNote(const QString& text);
    // The same, with `path` in the place of %1, shortened in its middle
    // where the whole would draw too small; the tooltip holds it whole.
    void ShowNoteNaming(const QString& text, const QString& path);
    void ClearNote();
    QString NoteText() const;
    bool SeriesRunningFlag() const { return seriesRunning.load(); }

    // Written by the sequencer, shown in the Current Test text.
    std::atomic<int> testCount{0};

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The latency line's text, at the dialog font or smaller where it is
    // too long for the line.
    void SetLatencyText(const QString& text);
    // The capture warning goes below the delivery note while that shows.
    void ArrangeNotes();

    Socket lookupSocket;
    StartInputCheck inputCheck;
    std::optional<IpAddress::Family> hostNameFamily;
    StartCallback startCallback = nullptr;
    QComboBox* clientAddress = nullptr;  // 1022
    QLineEdit* nodeAddress = nullptr;    // 1010
    QLineEdit* nodePortEdit = nullptr;   // 1009
    QPushButton* startButton = nullptr;  // 1011
    QLabel* currentTestText = nullptr;   // 1023
    QLabel* downloadText = nullptr;      // 1024
    QLabel* uploadText = nullptr;        // 1025
    QLabel* latencyText = nullptr;
    bool latencyReasonShown = false;
    QLabel* otherTrafficText = nullptr;
    QLabel* noteText = nullptr;
    QLabel* captureWarning = nullptr;
    QLabel* deliveryNote = nullptr;
    std::atomic<bool> seriesRunning{false};
    UiMailbox mailbox;  // texts from worker threads
};
