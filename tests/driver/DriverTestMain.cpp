#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The windows under test need a QApplication on the test's main thread. Test
// discovery runs the executable outside ctest's environment, so the
// offscreen platform is chosen here when nothing else was.
int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The windows store their series in a history of this run's own and
    // keep their settings beside it, never in the user's.
    QStandardPaths::setTestModeEnabled(true);
    const QTemporaryDir userData;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userData.path());
    qputenv("VELTHAR_HISTORY_DB", userData.filePath(QStringLiteral("history.sqlite")).toUtf8());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
