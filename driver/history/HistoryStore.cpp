#include "HistoryStore.h"

#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include "HistorySchema.h"
#include "HistoryUrl.h"
#include "SqlHistoryStore.h"

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& url, std::string* error) {
    HistoryLocation location;
    if (!ParseHistoryUrl(url, &location, error))
        return nullptr;
    return SqlHistoryStore::Connect(url, location, LatestSchemaVersion(), error);
}

bool HistoryStore::CheckUrl(const std::string& url, std::string* error) {
    HistoryLocation location;
    return ParseHistoryUrl(url, &location, error);
}

std::string HistoryStore::UrlFromEnvironment() {
    return qEnvironmentVariable("VELTHAR_HISTORY_DB").toStdString();
}

std::string HistoryStore::DefaultPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("history.sqlite"))
        .toStdString();
}

std::string HistoryStore::DisplayName(const std::string& url) {
    if (url.empty())
        return DefaultPath();
    const QUrl parsed(QString::fromStdString(url));
    if (parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.password().isEmpty())
        return parsed.toString(QUrl::RemovePassword).toStdString();
    return url;
}

int HistoryStore::CurrentSchemaVersion() {
    return LatestSchemaVersion();
}
