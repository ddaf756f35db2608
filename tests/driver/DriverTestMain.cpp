#include <QApplication>

#include <gtest/gtest.h>

// The windows under test need a QApplication on the test's main thread. Test
// discovery runs the executable outside ctest's environment, so the
// offscreen platform is chosen here when nothing else was.
int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
