// Velthar: the driver program. Shows its one window modally; the program
// ends when the window closes.
#include <QApplication>

#include "DriverMainDialog.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velthar"));
    DriverMainDialog dialog;
    dialog.exec();
    return 0;
}
