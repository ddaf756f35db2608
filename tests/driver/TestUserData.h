// Internal to the driver tests. Keeps what the windows keep between runs
// (the history of their series, their settings) in a folder of the test
// run's own, never in the user's. Made in main(), before any window.
#pragma once

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace drivertest {

class TestUserData {
  public:
    TestUserData() {
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        qputenv("VELTHAR_HISTORY_DB", folder.filePath(QStringLiteral("history.sqlite")).toUtf8());
    }
    TestUserData(const TestUserData&) = delete;
    TestUserData& operator=(const TestUserData&) = delete;

  private:
    QTemporaryDir folder;
};

}  // namespace drivertest
