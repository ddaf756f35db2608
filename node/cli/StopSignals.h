// Public. Turns SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped SSH
// session) into a Qt signal on the thread that created it, through a pipe
// that the signal handler only writes one byte to.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <memory>

// One at a time per process: the handler finds its pipe through a global.
// The previous handlers come back when it is destroyed.
class StopSignals : public QObject {
    Q_OBJECT

  public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Ok() const { return notifier != nullptr; }

  signals:
    // SIGINT, SIGTERM or SIGHUP arrived; once per signal.
    void StopRequested(int signalNumber);

  private:
    static void OnSignal(int signalNumber);
    void Drain();

    int readEnd = -1;
    int writeEnd = -1;
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
    struct sigaction previousHup {};
    std::unique_ptr<QSocketNotifier> notifier;
};
