// Public. Where a program's manual is on this machine: the HTML rendering of
// its manual page, looked for beside an installed program, in a build tree,
// and in the system's documentation folder.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class ManualLocator {
  public:
    // Where packages install documentation: <folder>/<page>/<page>.1.html.
    static constexpr const char* kSystemDocFolder = "/usr/share/doc";

    // `page` names the manual page ("velthar"); `programFolder` is the folder
    // of the executable whose manual is wanted.
    ManualLocator(QString page, QString programFolder,
                  QString systemDocFolder = QString::fromLatin1(kSystemDocFolder));
    // For the running program; needs the Qt application object.
    static ManualLocator ForRunningProgram(const QString& page);

    // Where the HTML manual may be, in the order looked at.
    QStringList Places() const;
    // The first of Places() that is a readable file.
    std::optional<QString> Find() const;

    // For the person who asked, where no manual could be shown: none was
    // found, or the one found could not be opened.
    QString NotFoundText() const;
    QString NotOpenedText(const QString& path) const;

    const QString& Page() const { return page; }

  private:
    QString HtmlName() const;

    QString page;
    QString programFolder;
    QString systemDocFolder;
};
