#include "LastFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

constexpr const char* kFolderKey = "files/lastFolder";

// The same file as the window's other settings (HistoryPreferences).
QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velthar"),
                     QStringLiteral("Velthar"));
}

}  // namespace

QString LastFolder() {
    const QString folder = Settings().value(QString::fromLatin1(kFolderKey)).toString();
    return !folder.isEmpty() && QDir(folder).exists() ? folder : QString();
}

void RememberFolderOf(const QString& path) {
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    QSettings settings = Settings();
    settings.setValue(QString::fromLatin1(kFolderKey), folder);
    settings.sync();
}
