// Velthar: the driver program. Without arguments it shows its one window
// modally and ends when the window closes; with arguments it runs one series
// from the command line, without a window.
#include <QApplication>

#include "DriverMainDialog.h"
#include "HeadlessDriver.h"

int main(int argc, char* argv[]) {
    if (argc > 1)
        return RunHeadless(argc, argv);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velthar"));
    DriverMainDialog dialog;
    dialog.exec();
    return 0;
}
