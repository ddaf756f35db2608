// The manual pages: rendered with every checker's warnings on, in step with
// the programs' --help and the README, and laid out in the build tree and in
// an installation where Help > Manual finds them.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "toolkit/ManualLocator.h"

namespace {

struct PageRow {
    const char* page;     // the manual page's name
    const char* program;  // the executable whose --help it documents
    const char* readmeSection;
};

void PrintTo(const PageRow& row, std::ostream* out) {
    *out << row.page;
}

struct ToolRun {
    int status = -1;
    QString out;
    QString err;
};

ToolRun RunTool(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForFinished(60000)) {
        run.err = QStringLiteral("did not finish: ") + process.errorString();
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

bool HaveTool(const char* name) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

QString ReadText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

using Names = std::set<std::string>;

// Long options written as in a shell: "--node", "--json".
Names LongOptions(const QString& text) {
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z0-9-]*"));
    Names names;
    for (const auto& match : option.globalMatch(text))
        names.insert(match.captured().toStdString());
    return names;
}

std::string Listed(const Names& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

// What `expected` holds that `got` lacks.
Names Missing(const Names& expected, const Names& got) {
    Names missing;
    for (const std::string& name : expected)
        if (got.count(name) == 0)
            missing.insert(name);
    return missing;
}

// The lines of a section (.SH NAME up to the next .SH) of the roff source.
QStringList SourceSection(const QString& source, const QString& name) {
    QStringList lines;
    bool inside = false;
    for (const QString& line : source.split('\n')) {
        if (line.startsWith(QStringLiteral(".SH "))) {
            inside = line.mid(4).remove('"') == name;
            continue;
        }
        if (inside)
            lines << line;
    }
    return lines;
}

// The tag line of every .TP entry in a section, as the reader sees it:
// font escapes dropped, \- as -.
QStringList Tags(const QStringList& section) {
    static const QRegularExpression macro(QStringLiteral("^\\.(B|I|BI|BR|IR|RB|RI|IB)\\s+"));
    static const QRegularExpression font(QStringLiteral("\\\\f[BIRP]|\\\\%|\""));
    QStringList tags;
    for (int i = 0; i + 1 < section.size(); ++i) {
        if (!section[i].startsWith(QStringLiteral(".TP")))
            continue;
        QString tag = section[i + 1];
        tag.remove(macro).remove(font).replace(QStringLiteral("\\-"), QStringLiteral("-"));
        tags << tag;
    }
    return tags;
}

// The section of the rendered page, from its heading to the next one.
QString RenderedSection(const QString& rendered, const QString& name) {
    const QStringList lines = rendered.split('\n');
    QString text;
    bool inside = false;
    for (const QString& line : lines) {
        if (!line.isEmpty() && !line.front().isSpace()) {
            inside = line == name;
            continue;
        }
        if (inside)
            text += line + '\n';
    }
    return text;
}

// The part of README.md under a "## " heading, up to the next one.
QString ReadmeSection(const QString& readme, const QString& heading) {
    const qsizetype start = readme.indexOf(QStringLiteral("\n## ") + heading + '\n');
    if (start < 0)
        return {};
    const qsizetype end = readme.indexOf(QStringLiteral("\n## "), start + 4);
    return readme.mid(start, end < 0 ? -1 : end - start);
}

class ManualPageTest : public ::testing::TestWithParam<PageRow> {
  protected:
    QString Source() const {
        return QStringLiteral(MANUAL_SOURCE_DIR "/%1.1").arg(QString::fromLatin1(GetParam().page));
    }
    QString Gzipped() const {
        return QStringLiteral(MANUAL_BUILD_DIR "/man1/%1.1.gz")
            .arg(QString::fromLatin1(GetParam().page));
    }
    QString Html() const {
        return QStringLiteral(MANUAL_BUILD_DIR "/%1.1.html")
            .arg(QString::fromLatin1(GetParam().page));
    }
    // As lintian renders a page: UTF-8, 80 columns.
    static QProcessEnvironment ManEnvironment(const char* locale) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(locale));
        environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
        environment.remove(QStringLiteral("MANOPT"));
        environment.remove(QStringLiteral("MAN_KEEP_FORMATTING"));
        return environment;
    }
    QString Rendered() const {
        const ToolRun run =
            RunTool(QStringLiteral("man"), {QStringLiteral("-l"), Gzipped()}, ManEnvironment("C"));
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        return run.out;
    }
    Names HelpOptions() const {
        const ToolRun run =
            RunTool(QString::fromLatin1(GetParam().program), {QStringLiteral("--help")});
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        const Names names = LongOptions(run.out);
        EXPECT_TRUE(names.count("--help") == 1 && names.size() > 2) << run.out.toStdString();
        return names;
    }
};

TEST_P(ManualPageTest, RendersWithoutAWarning) {
    if (!HaveTool("man"))
        GTEST_SKIP() << "man is not installed (package man-db)";
    // lintian's own rendering of a page.
    const ToolRun man =
        RunTool(QStringLiteral("man"),
                {QStringLiteral("--warnings"), QStringLiteral("-E"), QStringLiteral("UTF-8"),
                 QStringLiteral("-l"), QStringLiteral("-Tutf8"), QStringLiteral("-Z"), Gzipped()},
                ManEnvironment("C.UTF-8"));
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err.toStdString(), "");

    const ToolRun groff =
        RunTool(QStringLiteral("groff"),
                {QStringLiteral("-man"), QStringLiteral("-ww"), QStringLiteral("-z"), Source()});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err.toStdString(), "");

    if (!HaveTool("mandoc"))
        GTEST_SKIP() << "mandoc is not installed (bash scripts/install-deps.sh installs it)";
    const ToolRun mandoc =
        RunTool(QStringLiteral("mandoc"), {QStringLiteral("-T"), QStringLiteral("lint"),
                                           QStringLiteral("-W"), QStringLiteral("all"), Source()});
    EXPECT_EQ(mandoc.status, 0);
    EXPECT_EQ((mandoc.out + mandoc.err).toStdString(), "");
}

// An option or a minus written as a plain "-" is a hyphen to roff: it may
// break a line there, and renders as U+2010 in UTF-8, which a shell does not
// take for "-" when the text is copied.
TEST_P(ManualPageTest, MinusSignsAreEscaped) {
    static const QRegularExpression plainMinus(QStringLiteral("(^|[\\s(\\[|=])-+[A-Za-z0-9]"));
    const QStringList lines = ReadText(Source()).split('\n');
    ASSERT_GT(lines.size(), 20);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QStringLiteral(".\\\"")))
            continue;  // a comment
        EXPECT_FALSE(plainMinus.match(lines[i]).hasMatch())
            << "line " << i + 1 << ": " << lines[i].toStdString();
    }
}

TEST_P(ManualPageTest, GzippedPageIsTheSourceWithoutNameOrTime) {
    QFile gzipped(Gzipped());
    ASSERT_TRUE(gzipped.open(QIODevice::ReadOnly)) << Gzipped().toStdString();
    const QByteArray header = gzipped.read(10);
    ASSERT_EQ(header.size(), 10);
    EXPECT_EQ(header.left(2), QByteArray("\x1f\x8b"));
    EXPECT_EQ(header[3] & 0x08, 0) << "the file name is stored (gzip without -n)";
    EXPECT_EQ(header.mid(4, 4), QByteArray(4, '\0')) << "a time stamp is stored (gzip without -n)";
    EXPECT_EQ(header[8], '\x02') << "not compressed with -9";

    const ToolRun unpacked = RunTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), Gzipped()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err.toStdString();
    EXPECT_EQ(unpacked.out, ReadText(Source()));
}

// Every long option of --help has an entry of its own under OPTIONS, and
// every entry there is an option of --help; the SYNOPSIS names them all.
TEST_P(ManualPageTest, OptionsAreThoseOfHelp) {
    const Names help = HelpOptions();
    const QString source = ReadText(Source());
    ASSERT_FALSE(source.isEmpty()) << Source().toStdString();

    const Names entries =
        LongOptions(Tags(SourceSection(source, QStringLiteral("OPTIONS"))).join('\n'));
    EXPECT_EQ(Listed(Missing(help, entries)), "")
        << "options of --help without an entry under OPTIONS";
    EXPECT_EQ(Listed(Missing(entries, help)), "")
        << "entries under OPTIONS that --help does not list";

    if (!HaveTool("man"))
        GTEST_SKIP() << "man is not installed (package man-db)";
    const QString rendered = Rendered();
    const Names shownOptions = LongOptions(RenderedSection(rendered, QStringLiteral("OPTIONS")));
    EXPECT_EQ(Listed(Missing(help, shownOptions)), "") << "not shown under OPTIONS:\n"
                                                       << rendered.toStdString();
    const Names synopsis = LongOptions(RenderedSection(rendered, QStringLiteral("SYNOPSIS")));
    EXPECT_EQ(Listed(Missing(help, synopsis)), "") << "not in the SYNOPSIS";
}

// The options of the README's table for the program have their entries.
TEST_P(ManualPageTest, OptionsOfTheReadmeHaveEntries) {
    const QString readme = ReadText(QStringLiteral(PROJECT_SOURCE_DIR "/README.md"));
    const QString section = ReadmeSection(readme, QString::fromLatin1(GetParam().readmeSection));
    ASSERT_FALSE(section.isEmpty()) << "README.md has no section " << GetParam().readmeSection;
    QString firstCells;
    for (const QString& line : section.split('\n'))
        if (line.startsWith(QStringLiteral("| `-")))
            firstCells += line.section('|', 1, 1) + '\n';
    const Names documented = LongOptions(firstCells);
    ASSERT_FALSE(documented.empty()) << "no table of options in the README's section";

    const Names entries =
        LongOptions(Tags(SourceSection(ReadText(Source()), QStringLiteral("OPTIONS"))).join('\n'));
    EXPECT_EQ(Listed(Missing(documented, entries)), "") << "README options without an entry";
}

TEST_P(ManualPageTest, BuildTreeHtmlIsWhereTheProgramLooks) {
    if (!MANUAL_HTML_BUILT)
        GTEST_SKIP() << "mandoc was not found at configure time: no HTML manual was built";
    const ManualLocator locator(QString::fromLatin1(GetParam().page),
                                QFileInfo(QString::fromLatin1(GetParam().program)).path(),
                                QStringLiteral("/nonexistent"));
    const std::optional<QString> found = locator.Find();
    ASSERT_TRUE(found) << locator.Places().join(' ').toStdString();
    EXPECT_EQ(QFileInfo(*found).canonicalFilePath(), QFileInfo(Html()).canonicalFilePath());
    const QString html = ReadText(*found);
    EXPECT_TRUE(html.startsWith(QStringLiteral("<!DOCTYPE html>"))) << html.left(80).toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("OPTIONS")));
}

// Installed under a throwaway root, each program's component holds its own
// page (gzipped, in man1) and its HTML where the installed program looks.
TEST_P(ManualPageTest, InstallsWhereManAndTheProgramLook) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), root.path());
    const ToolRun install = RunTool(
        QStringLiteral(CMAKE_COMMAND),
        {QStringLiteral("-DCMAKE_INSTALL_COMPONENT=") + QString::fromLatin1(GetParam().page),
         QStringLiteral("-DCMAKE_INSTALL_PREFIX=/usr"), QStringLiteral("-P"),
         QStringLiteral(MANUAL_BUILD_DIR "/cmake_install.cmake")},
        environment);
    ASSERT_EQ(install.status, 0) << install.out.toStdString() << install.err.toStdString();

    const QString page = QString::fromLatin1(GetParam().page);
    const QDir usr(root.filePath(QStringLiteral("usr")));
    const QString man = usr.filePath(QStringLiteral("share/man/man1/%1.1.gz").arg(page));
    ASSERT_TRUE(QFileInfo(man).isFile()) << man.toStdString();
    QFile installed(man), built(Gzipped());
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly) && built.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), built.readAll());
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(man).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    // Nothing of the other program's.
    const QString other =
        page == QStringLiteral("velthar") ? QStringLiteral("morquin") : QStringLiteral("velthar");
    for (const QString& found : {usr.filePath(QStringLiteral("share/man/man1/%1.1.gz").arg(other)),
                                 usr.filePath(QStringLiteral("share/doc/%1").arg(other))})
        EXPECT_FALSE(QFileInfo::exists(found)) << found.toStdString();

    if (!MANUAL_HTML_BUILT)
        GTEST_SKIP() << "mandoc was not found at configure time: no HTML manual was built";
    const std::optional<QString> html =
        ManualLocator(page, usr.filePath(QStringLiteral("bin")), QStringLiteral("/nonexistent"))
            .Find();
    ASSERT_TRUE(html) << "no HTML manual under " << usr.path().toStdString();
    EXPECT_EQ(*html, usr.filePath(QStringLiteral("share/doc/%1/%1.1.html").arg(page)));
    EXPECT_EQ(ReadText(*html), ReadText(Html()));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ManualPageTest,
    ::testing::Values(PageRow{"velthar", VELTHAR_PROGRAM, "Velthar without a window"},
                      PageRow{"morquin", MORQUIN_PROGRAM, "Morquin without a window"}),
    [](const auto& info) { return std::string(info.param.page); });

// The exit statuses of Velthar's README table are the page's.
TEST(ManualPageExitTest, VeltharStatusesAreTheReadmes) {
    const QString section = ReadmeSection(ReadText(QStringLiteral(PROJECT_SOURCE_DIR "/README.md")),
                                          QStringLiteral("Velthar without a window"));
    static const QRegularExpression row(QStringLiteral("^\\| ([0-9][0-9, ]*) \\|"),
                                        QRegularExpression::MultilineOption);
    QStringList readme;
    for (const auto& match : row.globalMatch(section))
        readme << match.captured(1).trimmed();
    ASSERT_GE(readme.size(), 5) << section.toStdString();

    QStringList page = Tags(SourceSection(ReadText(QStringLiteral(MANUAL_SOURCE_DIR "/velthar.1")),
                                          QStringLiteral("EXIT STATUS")));
    for (QString& tag : page)
        tag = tag.trimmed();
    EXPECT_EQ(page, readme);
}

}  // namespace
