#include "HostNameFamily.h"

#include <QSettings>
#include <QString>

namespace {

constexpr const char* kFamilyKey = "network/hostNameFamily";

// The same file as the window's other settings (HistoryPreferences).
QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velthar"),
                     QStringLiteral("Velthar"));
}

}  // namespace

std::optional<IpAddress::Family> HostNameFamily() {
    const QString value = Settings().value(QString::fromLatin1(kFamilyKey)).toString();
    if (value == QLatin1String("ipv4"))
        return IpAddress::Family::V4;
    if (value == QLatin1String("ipv6"))
        return IpAddress::Family::V6;
    return std::nullopt;
}

void SetHostNameFamily(std::optional<IpAddress::Family> family) {
    QSettings settings = Settings();
    settings.setValue(QString::fromLatin1(kFamilyKey), !family ? QStringLiteral("either")
                                                       : *family == IpAddress::Family::V4
                                                           ? QStringLiteral("ipv4")
                                                           : QStringLiteral("ipv6"));
    settings.sync();
}
