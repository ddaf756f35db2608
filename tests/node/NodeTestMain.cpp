#include <QApplication>

#include <gtest/gtest.h>

// The window under test needs a QApplication on the test's main thread. Test
// discovery runs this program without the test environment, so the
// offscreen platform is the default here too.
int main(int argc, char* argv[]) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
