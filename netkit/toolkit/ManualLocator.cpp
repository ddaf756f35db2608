#include "ManualLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <utility>

ManualLocator::ManualLocator(QString page, QString programFolder, QString systemDocFolder)
    : page(std::move(page)),
      programFolder(std::move(programFolder)),
      systemDocFolder(std::move(systemDocFolder)) {}

ManualLocator ManualLocator::ForRunningProgram(const QString& page) {
    return ManualLocator(page, QCoreApplication::applicationDirPath());
}

QString ManualLocator::HtmlName() const {
    return page + QStringLiteral(".1.html");
}

QStringList ManualLocator::Places() const {
    const QDir program(programFolder);
    // The two places relative to the executable come first: they hold the
    // manual of this very program (installed under any prefix, e.g. /usr or
    // /usr/local, or run from <build>/driver beside <build>/packaging/man),
    // where the system folder may hold another version's.
    return {
        QDir::cleanPath(
            program.filePath(QStringLiteral("../share/doc/%1/%2").arg(page, HtmlName()))),
        QDir::cleanPath(program.filePath(QStringLiteral("../packaging/man/%1").arg(HtmlName()))),
        QDir::cleanPath(
            QDir(systemDocFolder).filePath(QStringLiteral("%1/%2").arg(page, HtmlName()))),
    };
}

std::optional<QString> ManualLocator::Find() const {
    for (const QString& place : Places()) {
        const QFileInfo file(place);
        if (file.isFile() && file.isReadable())
            return place;
    }
    return std::nullopt;
}

QString ManualLocator::NotFoundText() const {
    return QStringLiteral(
               "The manual is not installed here.\n\n"
               "Where the %1 package is installed, \"man %1\" in a terminal shows it, "
               "and its HTML version is %2.\n\n"
               "In the source tree, \"man -l packaging/man/%1.1\" shows it.")
        .arg(page, QDir(QString::fromLatin1(kSystemDocFolder)).filePath(page + '/' + HtmlName()));
}

QString ManualLocator::NotOpenedText(const QString& path) const {
    return QStringLiteral(
               "No program could be started to show the manual.\n\n"
               "Open this file in a web browser:\n%1\n\n"
               "or run \"man %2\" in a terminal.")
        .arg(path, page);
}
