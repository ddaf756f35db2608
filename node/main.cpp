#include <QApplication>

#include "NodeMainDialog.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The window is the program: it ends when the modal loop ends.
    NodeMainDialog dialog;
    dialog.exec();
    return 0;
}
