#include <QApplication>

#include <gtest/gtest.h>

#include "TestUserData.h"

// The windows under test need a QApplication on the test's main thread. Test
// discovery runs the executable outside ctest's environment, so the
// offscreen platform is chosen here when nothing else was.
int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const drivertest::TestUserData userData;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
