// Where Help > Manual finds a program's manual, and what it does when it
// finds none or cannot open it; no display needed.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "WindowTestSupport.h"
#include "toolkit/ManualLocator.h"
#include "toolkit/ManualViewer.h"

namespace {

struct PlaceRow {
    const char* name;
    std::vector<const char*> files;    // made under a fresh folder, as empty files
    std::vector<const char*> folders;  // made under it as folders
    const char* programFolder;         // relative to that folder
    const char* expected;              // relative path of the manual found, or nullptr
};

void PrintTo(const PlaceRow& row, std::ostream* out) {
    *out << row.name;
}

// The system's documentation folder of every row is <root>/system/doc, so
// that no row depends on what this machine has installed.
constexpr const char* kSystemDoc = "system/doc";

class ManualPlaceTest : public ::testing::TestWithParam<PlaceRow> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        const QDir top(root.path());
        for (const char* folder : GetParam().folders)
            ASSERT_TRUE(top.mkpath(QString::fromLatin1(folder))) << folder;
        for (const char* file : GetParam().files) {
            const QString path = root.filePath(QString::fromLatin1(file));
            ASSERT_TRUE(top.mkpath(QFileInfo(path).path())) << file;
            QFile made(path);
            ASSERT_TRUE(made.open(QIODevice::WriteOnly)) << file;
        }
        ASSERT_TRUE(top.mkpath(QString::fromLatin1(GetParam().programFolder)));
    }
    ManualLocator Locator(const char* page) const {
        return ManualLocator(QString::fromLatin1(page),
                             root.filePath(QString::fromLatin1(GetParam().programFolder)),
                             root.filePath(QString::fromLatin1(kSystemDoc)));
    }
    QTemporaryDir root;
};

TEST_P(ManualPlaceTest, FindsTheProgramsOwnManualFirst) {
    const std::optional<QString> found = Locator("velthar").Find();
    if (GetParam().expected == nullptr) {
        EXPECT_FALSE(found) << found->toStdString();
        return;
    }
    ASSERT_TRUE(found) << "looked at " << Locator("velthar").Places().join(", ").toStdString();
    EXPECT_EQ(*found, root.filePath(QString::fromLatin1(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ManualPlaceTest,
    ::testing::Values(
        PlaceRow{"InstalledUnderUsr",
                 {"usr/share/doc/velthar/velthar.1.html"},
                 {},
                 "usr/bin",
                 "usr/share/doc/velthar/velthar.1.html"},
        PlaceRow{"InstalledUnderAnotherPrefix",
                 {"opt/tools/share/doc/velthar/velthar.1.html"},
                 {},
                 "opt/tools/bin",
                 "opt/tools/share/doc/velthar/velthar.1.html"},
        PlaceRow{"BuildTree",
                 {"build/packaging/man/velthar.1.html", "build/packaging/man/morquin.1.html"},
                 {"build/node"},
                 "build/driver",
                 "build/packaging/man/velthar.1.html"},
        PlaceRow{"SystemFolderForAProgramElsewhere",
                 {"system/doc/velthar/velthar.1.html"},
                 {},
                 "home/me/bin",
                 "system/doc/velthar/velthar.1.html"},
        // A copied or newer program beside its own manual reads that one.
        PlaceRow{
            "OwnInstallBeforeTheSystemFolder",
            {"usr/local/share/doc/velthar/velthar.1.html", "system/doc/velthar/velthar.1.html"},
            {},
            "usr/local/bin",
            "usr/local/share/doc/velthar/velthar.1.html"},
        PlaceRow{"OwnBuildBeforeTheSystemFolder",
                 {"build/packaging/man/velthar.1.html", "system/doc/velthar/velthar.1.html"},
                 {},
                 "build/driver",
                 "build/packaging/man/velthar.1.html"},
        PlaceRow{"Nothing", {}, {}, "usr/bin", nullptr},
        PlaceRow{"OnlyTheOtherProgramsManual",
                 {"usr/share/doc/morquin/morquin.1.html", "system/doc/morquin/morquin.1.html",
                  "build/packaging/man/morquin.1.html"},
                 {},
                 "usr/bin",
                 nullptr},
        // man(1) reads the gzipped page; a browser cannot.
        PlaceRow{"OnlyTheGzippedPage", {"usr/share/man/man1/velthar.1.gz"}, {}, "usr/bin", nullptr},
        PlaceRow{"AFolderOfTheManualsName",
                 {},
                 {"usr/share/doc/velthar/velthar.1.html"},
                 "usr/bin",
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManualLocatorTest, PlacesFollowTheProgramsFolderAndThePage) {
    const ManualLocator locator(QStringLiteral("morquin"), QStringLiteral("/opt/x/bin"));
    EXPECT_EQ(locator.Places(), QStringList({"/opt/x/share/doc/morquin/morquin.1.html",
                                             "/opt/x/packaging/man/morquin.1.html",
                                             "/usr/share/doc/morquin/morquin.1.html"}));
}

TEST(ManualLocatorTest, TextsSayWhereTheManualIs) {
    const ManualLocator locator(QStringLiteral("morquin"), QStringLiteral("/nowhere/bin"));
    const QString missing = locator.NotFoundText();
    for (const char* part :
         {"not installed", "\"man morquin\"", "/usr/share/doc/morquin/morquin.1.html",
          "\"man -l packaging/man/morquin.1\""})
        EXPECT_TRUE(missing.contains(QString::fromLatin1(part))) << part << "\n"
                                                                 << missing.toStdString();
    const QString unopened = locator.NotOpenedText(QStringLiteral("/x/morquin.1.html"));
    for (const char* part : {"/x/morquin.1.html", "\"man morquin\""})
        EXPECT_TRUE(unopened.contains(QString::fromLatin1(part))) << part << "\n"
                                                                  << unopened.toStdString();
}

// --- ManualViewer: what Help > Manual does with what the locator finds -------

struct ViewerRow {
    const char* name;
    bool manualPresent;
    bool openerTakesIt;
    bool shown;           // what Show returns
    bool opensTried;      // the opener was asked
    const char* boxPart;  // in the box's text; nullptr: no box
};

void PrintTo(const ViewerRow& row, std::ostream* out) {
    *out << row.name;
}

class ManualViewerTest : public ::testing::TestWithParam<ViewerRow> {
  protected:
    void SetUp() override {
        testsupport::SeenBoxes().clear();
        previous = SetErrorBoxPresenter(testsupport::RecordBox);
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("bin")));
    }
    void TearDown() override { SetErrorBoxPresenter(previous); }
    QTemporaryDir root;
    ErrorBoxPresenter previous = nullptr;
};

TEST_P(ManualViewerTest, OpensTheManualOrSaysWhereItIs) {
    const ViewerRow& row = GetParam();
    const QString html = root.filePath(QStringLiteral("share/doc/velthar/velthar.1.html"));
    if (row.manualPresent) {
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("share/doc/velthar")));
        QFile made(html);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    ManualViewer viewer(ManualLocator(QStringLiteral("velthar"), root.filePath("bin"),
                                      root.filePath(QStringLiteral("system/doc"))));
    std::vector<QUrl> asked;
    viewer.SetOpener([&](const QUrl& url) {
        asked.push_back(url);
        return row.openerTakesIt;
    });

    EXPECT_EQ(viewer.Show(nullptr), row.shown);

    if (row.opensTried) {
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], QUrl::fromLocalFile(html));
        EXPECT_TRUE(asked[0].isLocalFile());
    } else {
        EXPECT_TRUE(asked.empty()) << asked.front().toString().toStdString();
    }
    const auto& boxes = testsupport::SeenBoxes();
    if (row.boxPart == nullptr) {
        EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
        return;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Manual"));
    const QString part = QString::fromLatin1(row.boxPart).replace(QStringLiteral("<html>"), html);
    EXPECT_TRUE(boxes[0].text.contains(part)) << boxes[0].text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualViewerTest,
    ::testing::Values(ViewerRow{"Opened", true, true, true, true, nullptr},
                      ViewerRow{"NoViewer", true, false, false, true, "<html>"},
                      ViewerRow{"NoManual", false, true, false, false, "not installed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
