// The end-to-end tests with programs as processes. Run as
// "--window-node ADDRESS PORT", the binary is itself a node: Morquin's
// window on the offscreen platform, hosting until the process is killed.
#include <QApplication>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "NodeMainDialog.h"
#include "TestUserData.h"
#include "WindowNodeHosting.h"

namespace {

int RunWindowNode(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    NodeMainDialog node;
    if (!drivertest::StartHosting(node, argv[2], argv[3], 5000)) {
        std::fprintf(stderr, "the node did not start hosting\n");
        return 1;
    }
    std::printf("hosting\n");
    std::fflush(stdout);
    return app.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc >= 4 && std::string(argv[1]) == "--window-node")
        return RunWindowNode(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const drivertest::TestUserData userData;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
