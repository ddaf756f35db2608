#include "HistoryPreferences.h"

#include <QSettings>

namespace {

constexpr const char* kStoreKey = "history/storeSeries";

// Named here rather than by the application's names, so that the setting
// is found whatever set them (the program, a test).
QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velthar"),
                     QStringLiteral("Velthar"));
}

}  // namespace

bool StoringSeriesInHistory() {
    return Settings().value(QString::fromLatin1(kStoreKey), true).toBool();
}

void SetStoringSeriesInHistory(bool on) {
    QSettings settings = Settings();
    settings.setValue(QString::fromLatin1(kStoreKey), on);
    settings.sync();
}
