// The results file: its exact bytes, safe replacement of an existing file,
// and loading, including files that are broken or hostile.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResetRecords.h"
#include "ResultsFile.h"

namespace {

namespace fs = std::filesystem;

// The two ends of the 32-bit range. Series() stores them in record 3 so that 2147483647 and
// -2147483648 pass through both writer and reader, and the loading cases use them as the values at
// which numbers too large or too small must stop.
constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
constexpr int32_t kLeast = std::numeric_limits<int32_t>::min();

// Gives most tests their records. It starts from ResetRecords(), so whatever is not set here keeps
// its start-up name, empty lists and a max of 0. The expected texts further down repeat these
// figures, for example "12 0 7" for record 2, so a change here must be carried into them.
TestResults Series() {
    TestResults results = ResetRecords();
    results[0].download = {6, 0};
    results[0].upload = {4, 5};
    results[0].max = 12;
    results[1].upload = {1, 2, 3};
    results[1].max = 3;
    results[2].download = {12, 0, 7};
    results[2].max = 12;
    // The two lists of one record may differ in length: two download seconds stand beside one
    // upload second, and neither list is padded to match the other.
    results[3].download = {kMost, -1};
    results[3].upload = {kLeast};
    results[3].max = kMost;
    // The name mixes characters that XML text must escape with the two UTF-8 bytes of one letter,
    // which go into the file unchanged. The first > may stay as it is, but the one after ]] has to
    // become &gt;, because ]]> is not allowed in XML text.
    results[5].name = "R&D <lab> ]]> \xc3\xbc";
    results[6].download = {100, 200, 300};
    results[6].upload = {30, 20, 10};
    results[6].max = 300;
    return results;
}

// A series whose tests carry latency: TCP tests with the flow's round-trip
// times, seconds without a figure, a record with latency lists only in
// part, and the averages without.
TestResults SeriesWithLatency() {
    TestResults results = Series();
    // A second without a figure is std::nullopt and is written as a dash, so this list becomes
    // "23.4 - 0.4" and the third second keeps its place.
    results[1].latency.medianMs = {23.4f, std::nullopt, 0.4f};
    results[1].latency.p95Ms = {31.25f, std::nullopt, 1.0f};
    results[1].latency.probeLossPercent = {0.0f, 100.0f, 12.5f};
    results[1].latency.flowRttMs = {25.1f, 26.0f, std::nullopt};
    // Default stream formatting would print these two as 1e-05 and 1.23457e+06. The file must hold
    // plain decimals, and the loader refuses an exponent.
    results[4].latency.medianMs = {0.00001f, 1234567.0f};
    results[4].latency.p95Ms = {0.125f, 2000000.0f};
    results[4].latency.probeLossPercent = {std::nullopt, 50.0f};
    // A list with one missing figure is not an empty list: it still has a second to record, so it
    // produces a latency element holding a single dash.
    results[6].latency.flowRttMs = {std::nullopt};
    return results;
}

// Copies the stream buffer without any formatting, so carriage returns and control bytes can be
// compared exactly. A file that cannot be opened gives an empty string, which then differs from
// the expected text.
std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Creates the file or replaces its contents. The length of the string decides how much is written,
// so bytes of value zero inside it reach the file too.
void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives each test a temporary folder of its own. GoogleTest builds a new fixture object for every
// test and every parameter, so no case sees files left by another and the whole folder listing can
// be compared.
class ResultsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() overwrites the six X characters in place with a unique ending. The string must
        // therefore be writable and must end in them, and the folder's name is known only after
        // the call.
        std::string pattern = (fs::temp_directory_path() / "results-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // The overload taking an error code does not throw on file system errors, so a folder that
        // cannot be removed does not turn a passed test into a failed one.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Names everything directly inside the folder, without descending into subfolders. Tests
    // compare this list to show that saving leaves no helper file beside its target.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator promises no particular order, so without sorting the comparisons
        // could fail from one file system to the next.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
};

TEST_F(ResultsFileTest, StartUpRecordsGiveTheExactFile) {
    // Spelled out in full because the bytes themselves are the contract: \r\n line ends, tabs for
    // indentation, an open and close tag pair for an empty list, and no line end after the closing
    // root tag.
    const std::string expected =
        "<?xml version=\"1.0\"?>\r\n"
        "\r\n"
        "<NetTest>\r\n"
        "\t<test>\r\n"
        "\t\t<name>Test Averages</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>TCP - Upload test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>TCP - Download test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>TCP - Upload/Download test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>UDP - Upload test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>UDP - Download test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>UDP - Upload/Download test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "</NetTest>";
    // The text is checked by itself before anything touches the disk. If this passes and the
    // comparison of the written file fails, the difference arose in writing and not in formatting.
    EXPECT_EQ(FormatResultsFile(7, ResetRecords()), expected);

    const fs::path file = folder / "start.xml";
    std::string error;
    ASSERT_TRUE(WriteResultsFile(7, file.string(), ResetRecords(), &error)) << error;
    EXPECT_EQ(ReadBytes(file), expected);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"start.xml"});
}

TEST_F(ResultsFileTest, SeriesGivesTheExactFile) {
    TestResults results = Series();
    // Only the first `count` records are written.
    std::swap(results[1], results[2]);
    // After both swaps the records stand in the order 5, 2, 1, 3, 4, 0, 6, and a count of 4 writes
    // the first four. The expected text follows that order, so a record's position in the array
    // decides its place in the file, not its name.
    std::swap(results[0], results[5]);
    const std::string expected =
        "<?xml version=\"1.0\"?>\r\n"
        "\r\n"
        "<NetTest>\r\n"
        "\t<test>\r\n"
        "\t\t<name>R&amp;D &lt;lab> ]]&gt; \xc3\xbc</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>0</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>TCP - Download test</name>\r\n"
        "\t\t<download>12 0 7</download>\r\n"
        "\t\t<upload></upload>\r\n"
        "\t\t<max>12</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>TCP - Upload test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload>1 2 3</upload>\r\n"
        "\t\t<max>3</max>\r\n"
        "\t</test>\r\n"
        "\t<test>\r\n"
        "\t\t<name>TCP - Upload/Download test</name>\r\n"
        "\t\t<download>2147483647 -1</download>\r\n"
        "\t\t<upload>-2147483648</upload>\r\n"
        "\t\t<max>2147483647</max>\r\n"
        "\t</test>\r\n"
        "</NetTest>";
    EXPECT_EQ(FormatResultsFile(4, results), expected);
    // With a count of zero the root element is still written, which keeps the result a well-formed
    // document.
    EXPECT_EQ(FormatResultsFile(0, results),
              "<?xml version=\"1.0\"?>\r\n\r\n<NetTest>\r\n</NetTest>");
}

TEST_F(ResultsFileTest, SaveThenLoadRestoresEveryRecord) {
    const TestResults saved = Series();
    const fs::path file = folder / "s\xc3\xa9rie.xml";  // paths are UTF-8 as well
    std::string error;
    ASSERT_TRUE(WriteResultsFile(7, file.string(), saved, &error)) << error;

    XmlResultsReader reader;
    // Loading starts from reset records, so any figure of the saved series found afterwards must
    // have come from the file.
    TestResults loaded = ResetRecords();
    ASSERT_TRUE(reader.Read(file.string(), loaded, &error)) << error;
    // Compares one record at a time so that a failure names the index of the record that differs.
    for (int i = 0; i < kResultCount; ++i) {
        EXPECT_EQ(loaded[i], saved[i]) << i;
    }
    // The caller takes the test length from the averages.
    EXPECT_EQ(loaded[0].download.size(), 2u);
}

TEST_F(ResultsFileTest, LatencyGoesIntoAnElementAfterMaxAndOnlyWhereMeasured) {
    const std::string bytes = FormatResultsFile(7, SeriesWithLatency());
    const std::string tcpUpload =
        "\t\t<name>TCP - Upload test</name>\r\n"
        "\t\t<download></download>\r\n"
        "\t\t<upload>1 2 3</upload>\r\n"
        "\t\t<max>3</max>\r\n"
        "\t\t<latency>\r\n"
        "\t\t\t<median>23.4 - 0.4</median>\r\n"
        "\t\t\t<p95>31.25 - 1</p95>\r\n"
        "\t\t\t<probeloss>0 100 12.5</probeloss>\r\n"
        "\t\t\t<flowrtt>25.1 26 -</flowrtt>\r\n"
        "\t\t</latency>\r\n"
        "\t</test>\r\n";
    // The expected piece runs from the name to the closing test tag. This fixes the order of the
    // four lists and shows that nothing follows the latency element.
    EXPECT_NE(bytes.find(tcpUpload), std::string::npos) << bytes;
    // Never in exponent form; lists without seconds are left out.
    const std::string udpUpload =
        "\t\t<max>0</max>\r\n"
        "\t\t<latency>\r\n"
        "\t\t\t<median>0.00001 1234567</median>\r\n"
        "\t\t\t<p95>0.125 2000000</p95>\r\n"
        "\t\t\t<probeloss>- 50</probeloss>\r\n"
        "\t\t</latency>\r\n";
    EXPECT_NE(bytes.find(udpUpload), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\t\t<latency>\r\n\t\t\t<flowrtt>-</flowrtt>\r\n\t\t</latency>\r\n"),
              std::string::npos)
        << bytes;
    // Three records carry latency, the others are as they were.
    std::size_t elements = 0;
    for (std::size_t at = bytes.find("<latency>"); at != std::string::npos;
         at = bytes.find("<latency>", at + 1)) {
        ++elements;
    }
    EXPECT_EQ(elements, 3u);
    // The searched text puts 16 characters before the latency tag: 12 for <max>3</max>, 2 for the
    // line end and 2 for the tabs. Equal positions mean that the first latency element in the file
    // belongs to record 1, directly after its max, and that the averages before it have none.
    EXPECT_EQ(bytes.find("<latency>"), bytes.find("<max>3</max>\r\n\t\t<latency>") + 16);
}

// Saved before latency was measured: the same records are saved to the
// same bytes, and the file loads with no latency anywhere.
TEST_F(ResultsFileTest, FileWithoutLatencyLoadsAndSavesAsBefore) {
    const std::string before =
        ReadBytes(fs::path(DRIVER_TEST_DATA) / "series-saved-before-latency.xml");
    // ReadBytes() gives an empty string when the data file is not found. Stopping here points to
    // the missing data rather than to a confusing difference further down.
    ASSERT_GT(before.size(), 1000u);
    XmlResultsReader reader;
    TestResults loaded = ResetRecords();
    std::string error;
    ASSERT_TRUE(reader.Read(std::string(DRIVER_TEST_DATA) + "/series-saved-before-latency.xml",
                            loaded, &error))
        << error;
    // Shows that real figures were loaded. Otherwise records left in their reset state would pass
    // the check for empty latency as well.
    EXPECT_EQ(loaded[3].download.size(), 10u);
    for (const TestResult& record : loaded) {
        EXPECT_TRUE(record.latency.Empty()) << record.name;
    }
    EXPECT_EQ(FormatResultsFile(7, loaded), before);
    // A record whose lists are there but empty holds no latency either.
    for (TestResult& record : loaded) {
        record.latency.medianMs.clear();
        record.latency.flowRttMs.clear();
    }
    EXPECT_EQ(FormatResultsFile(7, loaded), before);
}

// Other traffic is no part of the file: records that carry it save to the
// bytes of the same records without it.
TEST_F(ResultsFileTest, OtherTrafficLeavesTheFileAsItWas) {
    const TestResults plain = SeriesWithLatency();
    TestResults withOther = plain;
    withOther[1].otherTraffic = {{3750, 0}, {0, 12}};
    withOther[2].otherTraffic = {{2147483647}, {1}};
    EXPECT_EQ(FormatResultsFile(7, withOther), FormatResultsFile(7, plain));
}

// Saving and loading must be exact, since the comparison at the end allows no tolerance. The added
// list includes the largest float and the smallest normal one, which take some forty characters or
// more when written without an exponent.
TEST_F(ResultsFileTest, LatencySavedThenLoadedComesBackExactly) {
    TestResults saved = SeriesWithLatency();
    // Figures that need every digit of a float to come back the same.
    saved[2].latency.medianMs = {0.1f, 1.0f / 3.0f, 3.4028235e38f, 1.17549435e-38f, 0.0f};
    // The first value is the float just below 100. With six significant digits it would be written
    // as 100 and come back changed. The second is small enough that default formatting would
    // choose an exponent.
    saved[2].latency.probeLossPercent = {99.99999f, 0.0000001f};
    const fs::path file = folder / "latency.xml";
    std::string error;
    ASSERT_TRUE(WriteResultsFile(7, file.string(), saved, &error)) << error;
    XmlResultsReader reader;
    TestResults loaded = ResetRecords();
    ASSERT_TRUE(reader.Read(file.string(), loaded, &error)) << error;
    EXPECT_EQ(loaded, saved);
}

// Values no measurement gives are saved as seconds without a figure, so
// that whatever the records hold, the saved file loads.
TEST_F(ResultsFileTest, FiguresNoFileMayHoldAreSavedAsNone) {
    TestResults saved = ResetRecords();
    // The negative value, the NaN and the infinity each become a dash. Negative zero is not below
    // zero, so it remains a figure and is written as 0 without its sign.
    saved[1].latency.medianMs = {-1.0f, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(), -0.0f};
    // 100 is still a valid percentage and is kept, while 100.5 lies above the range and becomes a
    // dash.
    saved[1].latency.probeLossPercent = {100.5f, 100.0f};
    const std::string bytes = FormatResultsFile(7, saved);
    EXPECT_NE(bytes.find("<median>- - - 0</median>"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("<probeloss>- 100</probeloss>"), std::string::npos) << bytes;
    const fs::path file = folder / "odd.xml";
    WriteBytes(file, bytes);
    XmlResultsReader reader;
    TestResults loaded = ResetRecords();
    std::string error;
    ASSERT_TRUE(reader.Read(file.string(), loaded, &error)) << error;
    // The expected list is written out because the saved one holds a NaN and values that were
    // dropped, so loaded and saved records cannot be equal here. Negative and positive zero
    // compare as equal.
    const std::vector<SecondFigure> median = {std::nullopt, std::nullopt, std::nullopt, 0.0f};
    EXPECT_EQ(loaded[1].latency.medianMs, median);
}

struct NameCase {
    // Becomes the last part of the test's name in GoogleTest, so it must be unique within the
    // suite and made of letters and digits.
    const char* name;
    std::string text;     // the record's name
    std::string written;  // how the file holds it
    bool xml11;           // whether the file is written as XML 1.1
};

class NameRoundTrip : public ResultsFileTest, public ::testing::WithParamInterface<NameCase> {};

// Checks the written form of a name in three steps: the declaration, the name element, and then
// the complete file against one built from a harmless name. Only after that does it save and load
// the records.
TEST_P(NameRoundTrip, LoadingGivesTheSameNameBack) {
    const NameCase& c = GetParam();
    TestResults saved = Series();
    saved[4].name = c.text;
    const std::string bytes = FormatResultsFile(7, saved);
    // The XML declaration is 21 characters long in both versions, so the same length serves for
    // this check and for the replacement below.
    EXPECT_EQ(bytes.substr(0, 21), c.xml11 ? "<?xml version=\"1.1\"?>" : "<?xml version=\"1.0\"?>");
    EXPECT_NE(bytes.find("\t\t<name>" + c.written + "</name>\r\n"), std::string::npos) << bytes;
    // Only the declaration differs from a file of the same records in XML 1.0.
    TestResults plain = saved;
    plain[4].name = "placeholder";
    std::string expected = FormatResultsFile(7, plain);
    expected.replace(expected.find("placeholder"), 11, c.written);
    expected.replace(0, 21, bytes.substr(0, 21));
    EXPECT_EQ(bytes, expected);

    const fs::path file = folder / "names.xml";
    std::string error;
    ASSERT_TRUE(WriteResultsFile(7, file.string(), saved, &error)) << error;
    XmlResultsReader reader;
    TestResults loaded = ResetRecords();
    ASSERT_TRUE(reader.Read(file.string(), loaded, &error)) << error;
    EXPECT_EQ(loaded, saved);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameRoundTrip,
    ::testing::Values(NameCase{"PlainNameUnchanged", "TCP - Upload test", "TCP - Upload test",
                               false},
                      NameCase{"TabAndLineFeedRaw", "a\tb\nc", "a\tb\nc", false},
                      NameCase{"CarriageReturnAsReference", "a\rb\r\nc", "a&#13;b&#13;\nc", false},
                      NameCase{"C1ControlsRawInXml10", "\xc2\x85\xc2\x9f\x7f\xe2\x80\xa8",
                               "\xc2\x85\xc2\x9f\x7f\xe2\x80\xa8", false},
                      NameCase{"ControlCharacterMakesXml11",
                               "a\x01"
                               "b",
                               "a&#1;b", true},
                      NameCase{"Xml11ReferencesItsLineEndsAndRestrictedCharacters",
                               "\x1f\xc2\x85\xc2\x80\x7f\xe2\x80\xa8\r&<\xc3\xbc",
                               "&#31;&#133;&#128;&#127;&#8232;&#13;&amp;&lt;\xc3\xbc", true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(ResultsFileTest, SaveReplacesAnExistingFileKeepingItsPermissionsAndLinks) {
    const fs::path real = folder / "real.xml";
    WriteBytes(real, "old contents");
    // Mode 0640 differs from the 0600 or 0644 that a new file commonly gets, so finding it
    // afterwards indicates that the mode was carried over.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const fs::path link = folder / "link.xml";
    fs::create_symlink(real, link);

    std::string error;
    // Saves through the link. Replacing the link's own path would turn it into a regular file and
    // leave real.xml with its old contents, which the next two checks rule out.
    ASSERT_TRUE(WriteResultsFile(7, link.string(), Series(), &error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadBytes(real), FormatResultsFile(7, Series()));
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // st_mode also holds the file type. The mask keeps the permission bits together with the
    // set-id and sticky bits, so an extra bit among these would be noticed.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"link.xml", "real.xml"}));
}

// Keeps every file this process writes below a few bytes while it lives, so
// that writing fails as on a full disk (root ignores permissions, not this).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // lets the write fail with an error that the code under test can report. This comes before
        // the limit is lowered so that no write can meet the limit with the default action still
        // in place.
        previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse order: the limit is lifted first, so the signal stays
    // ignored for as long as the low limit applies.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previousHandler);
    }
    // The limit belongs to the whole process. The destructor of a copy would lift it while the
    // first object still counted on it.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved{};
    // What signal() returned, kept so that the earlier handling can be put back exactly.
    sighandler_t previousHandler = SIG_DFL;
};

struct UnwritableCase {
    const char* name;
    std::string target;  // relative to the test folder
    // When set, the target itself could be written and the failure comes from FileSizeLimit.
    // Otherwise the path is what makes saving fail.
    bool diskFull;
};

class UnwritableTest : public ResultsFileTest,
                       public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableTest, FailsWithAMessageAndLeavesExistingFilesAsTheyWere) {
    const UnwritableCase& c = GetParam();
    const std::string old = "previous results, still needed";
    // Everything that some case points at is created for all cases, so the checks at the end are
    // the same whichever target was used.
    WriteBytes(folder / "results.xml", old);
    WriteBytes(folder / "plain-file", old);
    fs::create_directory(folder / "folder");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    const std::vector<std::string> before = FolderEntries();

    const std::string target = (folder / c.target).string();
    std::string error;
    // Starts as true so that the check below passes only if the call really returned false.
    bool written = true;
    if (c.diskFull) {
        // The limit covers this one call. If it lasted longer, GoogleTest's own output would fail
        // too when it is sent to a file. Sixteen bytes are fewer than the 21 of the XML
        // declaration, so even the first line does not fit.
        const FileSizeLimit limit(16);
        written = WriteResultsFile(7, target, Series(), &error);
    } else {
        written = WriteResultsFile(7, target, Series(), &error);
    }
    EXPECT_FALSE(written);
    EXPECT_NE(error.find("could not be saved"), std::string::npos) << error;
    EXPECT_NE(error.find(target), std::string::npos) << error;
    EXPECT_EQ(ReadBytes(folder / "results.xml"), old);
    EXPECT_EQ(ReadBytes(folder / "plain-file"), old);
    EXPECT_TRUE(fs::is_directory(folder / "folder"));
    EXPECT_TRUE(fs::is_fifo(folder / "pipe"));
    EXPECT_EQ(FolderEntries(), before);  // no half-written file left behind
}

// An ordinary open for writing would wait on the pipe until someone reads from it, so that case
// also shows that saving returns instead of hanging. The checks on the folder and the pipe make
// sure that neither is replaced by a regular file.
INSTANTIATE_TEST_SUITE_P(
    Places, UnwritableTest,
    ::testing::Values(UnwritableCase{"DiskFull", "results.xml", true},
                      UnwritableCase{"MissingFolder", "missing/results.xml", false},
                      UnwritableCase{"ParentIsAFile", "plain-file/results.xml", false},
                      UnwritableCase{"TargetIsAFolder", "folder", false},
                      UnwritableCase{"TargetIsAPipe", "pipe", false}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) {
        return std::string(info.param.name);
    });

// There is no path to look for in the message here, so the test asks only that one is given.
TEST_F(ResultsFileTest, EmptyPathFailsWithAMessage) {
    std::string error;
    EXPECT_FALSE(WriteResultsFile(7, "", Series(), &error));
    EXPECT_FALSE(error.empty());
}

// A file of the given `test` elements inside a root element.
std::string Document(const std::string& tests) {
    // Inserts the text unescaped and uses the same heading as saved files. Callers pass finished
    // XML and may cut or nest it as a case needs.
    return "<?xml version=\"1.0\"?>\r\n\r\n<NetTest>\r\n" + tests + "</NetTest>";
}

// Puts the children in as they are, with no line break after them, so the length of the result is
// easy to work out for cases that cut a document at a given byte.
std::string Test(const std::string& children) {
    return "\t<test>\r\n" + children + "\t</test>\r\n";
}

struct LoadCase {
    const char* name;
    std::string xml;
    // Makes the changes that the file should cause. An empty function demands that loading
    // succeeds and leaves the reset records as they were.
    std::function<void(TestResults&)> expect;  // applied to reset records
};

class LoadTest : public ResultsFileTest, public ::testing::WithParamInterface<LoadCase> {};

// Applies the case's function to a second set of reset records and compares all of them. A value
// landing in the wrong record or field therefore fails the test as surely as a missing one.
TEST_P(LoadTest, FillsTheRecordsAsSpecified) {
    const LoadCase& c = GetParam();
    const fs::path file = folder / "load.xml";
    WriteBytes(file, c.xml);

    XmlResultsReader reader;
    TestResults loaded = ResetRecords();
    std::string error;
    ASSERT_TRUE(reader.Read(file.string(), loaded, &error)) << error;

    TestResults expected = ResetRecords();
    c.expect(expected);
    for (int i = 0; i < kResultCount; ++i) {
        EXPECT_EQ(loaded[i], expected[i]) << "record " << i;
    }
}

// Numbers the elements n0 to n7, one more than there are records, so that the name shows which
// element ended up where.
std::string EightTests() {
    std::string tests;
    for (int i = 0; i < 8; ++i) {
        tests +=
            Test("<name>n" + std::to_string(i) + "</name><max>" + std::to_string(i) + "</max>");
    }
    return Document(tests);
}

// 5000 references must come out as 5000 characters. The limits on entity expansion, tested further
// down, may not count the entities that XML itself defines.
std::string ManyAmpersands() {
    std::string name;
    for (int i = 0; i < 5000; ++i) {
        name += "&amp;";
    }
    return Document(Test("<name>" + name + "</name>"));
}

// A name `depth` elements deep, counting the root, the test and the name.
std::string NestedName(int depth) {
    std::string open;
    std::string close;
    // Counting starts at 3 because the root, the test and the name are the first three levels. A
    // depth of 64 thus adds 61 inner elements and a depth of 65 adds 62, the two sides of the
    // limit.
    for (int i = 3; i < depth; ++i) {
        open += "<b>";
        close += "</b>";
    }
    return Document(Test("<name>" + open + "x" + close + "</name>"));
}

// 500 siblings are far more than the 64 levels allowed. A depth count that rose at an empty
// element without falling again would refuse this file.
std::string ManyEmptyElements() {
    std::string empties;
    for (int i = 0; i < 500; ++i) {
        empties += "<e/>";
    }
    return Document(Test(empties + "<max>3</max>"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadTest,
    ::testing::Values(
        LoadCase{"LatencyListsSeparatedByRunsOfSpaces",
                 Document(Test("<max>1</max><latency><median>  1.5   -  2 </median>"
                               "<probeloss>0</probeloss></latency>")),
                 [](TestResults& r) {
                     r[0].max = 1;
                     r[0].latency.medianMs = {1.5f, std::nullopt, 2.0f};
                     r[0].latency.probeLossPercent = {0.0f};
                 }},
        LoadCase{"LatencyWithOtherChildrenAndCommentsBeforeMax",
                 Document(Test("<latency><!-- x --><jitter>abc</jitter><p95>7</p95>"
                               "<Median>x</Median></latency><max>2</max>")),
                 [](TestResults& r) {
                     r[0].max = 2;
                     r[0].latency.p95Ms = {7.0f};
                 }},
        LoadCase{"LatencyGivenTwiceAddsTwice",
                 Document(Test("<latency><flowrtt>1</flowrtt></latency>"
                               "<latency><flowrtt>2 -</flowrtt></latency>")),
                 [](TestResults& r) {
                     r[0].latency.flowRttMs = {1.0f, 2.0f, std::nullopt};
                 }},
        LoadCase{"EmptyLatencyElementHoldsNothing",
                 Document(Test("<latency/>") + Test("<latency><median></median></latency>")),
                 [](TestResults&) {}},
        LoadCase{"TwoTestElements",
                 Document(Test("<name>A</name><download>1 2</download><max>2</max>") +
                          Test("<name>B</name><upload>3</upload><max>3</max>")),
                 [](TestResults& r) {
                     r[0] = {"A", {1, 2}, {}, 2, {}, {}};
                     r[1] = {"B", {}, {3}, 3, {}, {}};
                 }},
        LoadCase{"RunsOfSpacesAreOneSeparator", Document(Test("<download>  10  20   </download>")),
                 [](TestResults& r) {
                     r[0].download = {10, 20};
                 }},
        LoadCase{"LeadingDigitsOrZero",
                 Document(Test("<download>12abc abc -7x +8 - \t9</download><max>12abc</max>")),
                 [](TestResults& r) {
                     r[0].download = {12, 0, -7, 8, 0, 9};
                     r[0].max = 12;
                 }},
        LoadCase{"LineBreakDoesNotSeparate", Document(Test("<upload>10\n20 30</upload>")),
                 [](TestResults& r) {
                     r[0].upload = {10, 30};
                 }},
        LoadCase{"NamesAreCaseSensitive",
                 Document(Test("<Name>x</Name><DOWNLOAD>1</DOWNLOAD><Upload>2</Upload>"
                               "<MAX>3</MAX><download>4</download>")),
                 [](TestResults& r) { r[0].download = {4}; }},
        LoadCase{"EighthTestIgnored", EightTests(),
                 [](TestResults& r) {
                     for (int i = 0; i < kResultCount; ++i) {
                         r[i].name = "n" + std::to_string(i);
                         r[i].max = i;
                     }
                 }},
        LoadCase{"BeyondThe32BitRangeSaturates",
                 Document(Test("<download>2147483647 2147483648 99999999999999999999</download>"
                               "<upload>-2147483648 -2147483649 -99999999999999999999</upload>"
                               "<max>4294967296</max>")),
                 [](TestResults& r) {
                     r[0].download = {kMost, kMost, kMost};
                     r[0].upload = {kLeast, kLeast, kLeast};
                     r[0].max = kMost;
                 }},
        LoadCase{"RepeatedChildrenAddOrReplace",
                 Document(Test("<name>a</name><download>1</download><name>b</name>"
                               "<download>2 3</download><max>1</max><max>5</max>")),
                 [](TestResults& r) {
                     r[0] = {"b", {1, 2, 3}, {}, 5, {}, {}};
                 }},
        LoadCase{"AnyRootAnyDepthOtherNodesIgnored",
                 "<Other><!-- c --><group><test><?pi x?><!-- d --><note>9</note>"
                 "<name>x &amp; y &lt; z</name><extra><download>5</download></extra>"
                 "<download/><upload>6</upload></test></group></Other>",
                 [](TestResults& r) {
                     r[0].name = "x & y < z";
                     r[0].upload = {6};
                 }},
        LoadCase{"PredefinedEntitiesAreNotLimited", ManyAmpersands(),
                 [](TestResults& r) { r[0].name = std::string(5000, '&'); }},
        LoadCase{"DocumentTypeIsNotFetched",
                 "<?xml version=\"1.0\"?><!DOCTYPE NetTest SYSTEM \"file:///nonexistent/x.dtd\">"
                 "<NetTest><test><max>4</max></test></NetTest>",
                 [](TestResults& r) { r[0].max = 4; }},
        LoadCase{"SmallInternalEntityExpands",
                 "<?xml version=\"1.0\"?><!DOCTYPE NetTest [<!ENTITY n \"UDP\">]>"
                 "<NetTest><test><name>&n; &n;</name></test></NetTest>",
                 [](TestResults& r) { r[0].name = "UDP UDP"; }},
        LoadCase{"NoTestElements", "<NetTest/>", [](TestResults&) {}},
        LoadCase{"NestingUpToTheLimit", NestedName(64), [](TestResults& r) { r[0].name = "x"; }},
        LoadCase{"EmptyElementsDoNotNest", ManyEmptyElements(),
                 [](TestResults& r) { r[0].max = 3; }},
        LoadCase{"CarriageReturnReference", Document(Test("<name>a&#13;b&#xD;&#10;c</name>")),
                 [](TestResults& r) { r[0].name = "a\rb\r\nc"; }},
        LoadCase{"ControlCharacterOfXml11",
                 "<?xml version=\"1.1\"?><NetTest><test><name>a&#1;b&#x1F;&#133;</name>"
                 "</test></NetTest>",
                 [](TestResults& r) {
                     r[0].name =
                         "a\x01"
                         "b\x1f\xc2\x85";
                 }}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    // May contain the marker SECRET_URL, which the test replaces with the address of a local file.
    // The address depends on the temporary folder and is not known when the cases are built.
    std::string xml;
};

class RefusedFileTest : public ResultsFileTest, public ::testing::WithParamInterface<RefusedCase> {
  protected:
    // A local file the hostile documents try to pull in.
    fs::path Secret() const { return folder / "secret.txt"; }
    // Looked for in the error message after the refusal. Its absence shows that the contents of
    // the local file did not find their way into what the user sees.
    static constexpr const char* kSecretText = "secret-7f3a91";
};

TEST_P(RefusedFileTest, GivesAMessageAndLeavesTheRecords) {
    WriteBytes(Secret(), kSecretText);
    std::string xml = GetParam().xml;
    const std::string marker = "SECRET_URL";
    // Searches from the start again after each replacement. This ends because the inserted address
    // does not contain the marker.
    for (std::size_t at = xml.find(marker); at != std::string::npos; at = xml.find(marker)) {
        xml.replace(at, marker.size(), "file://" + Secret().string());
    }
    const fs::path file = folder / "refused.xml";
    WriteBytes(file, xml);

    XmlResultsReader reader;
    TestResults loaded = ResetRecords();
    std::string error;
    EXPECT_FALSE(reader.Read(file.string(), loaded, &error));
    EXPECT_NE(error.find("could not be loaded"), std::string::npos) << error;
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_EQ(error.find(kSecretText), std::string::npos) << error;
    // A refused file must leave the records alone, including files whose first part was valid
    // before the error was reached.
    EXPECT_EQ(loaded, ResetRecords());

    // The same reader still loads a good file afterwards.
    const fs::path good = folder / "good.xml";
    // Loads a valid file with the reader that has just refused one. Anything left over from the
    // refusal, such as a depth or an expansion count, would show up here.
    ASSERT_TRUE(WriteResultsFile(7, good.string(), Series(), &error)) << error;
    ASSERT_TRUE(reader.Read(good.string(), loaded, &error)) << error;
    EXPECT_EQ(loaded, Series());
}

// The first entity holds three characters and each of the nine others refers ten times to the one
// before. The single reference in the name would expand to a billion copies, about three billion
// characters, from a file of well under a kilobyte.
std::string BillionLaughs() {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE NetTest [\n<!ENTITY l0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        xml += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            xml += "&l" + std::to_string(i - 1) + ";";
        }
        xml += "\">\n";
    }
    return xml + "]>\n<NetTest><test><name>&l9;</name></test></NetTest>";
}

// Elements nested through two entities, the second holding the first:
// deep without a deep file.
std::string NestedThroughEntities() {
    std::string open;
    std::string close;
    // Either entity alone adds 40 levels and would stay within the limit of 64. Together with the
    // root, the test and the name they reach 83, so depth has to be counted across entity
    // boundaries.
    for (int i = 0; i < 40; ++i) {
        open += "<b>";
        close += "</b>";
    }
    return "<?xml version=\"1.0\"?><!DOCTYPE NetTest [<!ENTITY d \"" + open + "x" + close +
           "\"><!ENTITY e \"" + open + "&d;" + close +
           "\">]><NetTest><test><name>&e;"
           "</name></test></NetTest>";
}

// One entity expanded many times: refused for its length or for the count.
std::string QuadraticBlowup(std::size_t length) {
    const std::string big(length, 'x');
    std::string refs;
    // 20000 references to an entity of 50000 characters would give a billion characters from a
    // file of about 150 kilobytes. With 900 characters the total is 18 million, so there the
    // number of expansions can matter more than the length.
    for (int i = 0; i < 20000; ++i) {
        refs += "&big;";
    }
    return "<?xml version=\"1.0\"?><!DOCTYPE NetTest [<!ENTITY big \"" + big +
           "\">]><NetTest><test><name>" + refs + "</name></test></NetTest>";
}

// The binary text is given its length of 5 because it begins with a zero byte, at which a plain
// literal would end. The truncated file is cut at byte 60, just after a complete name element and
// before the test is closed: the parser has then met valid data, yet the records must stay
// unchanged. A depth of 120000 checks that deep nesting is refused with a message instead of
// exhausting the stack.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"Empty", ""}, RefusedCase{"NotXml", "just some text\r\n"},
        RefusedCase{"Binary", std::string("\x00\x01\xff\xfe<", 5)},
        RefusedCase{"Truncated", Document(Test("<name>x</name>")).substr(0, 60)},
        RefusedCase{"MismatchedTags", "<NetTest><test><name>x</max></test></NetTest>"},
        RefusedCase{"TwoRoots", "<NetTest/><NetTest/>"},
        RefusedCase{"UndeclaredEntity", "<NetTest><test><name>&nope;</name></test></NetTest>"},
        RefusedCase{"BillionLaughs", BillionLaughs()},
        RefusedCase{"OneLongEntityExpandedOften", QuadraticBlowup(50000)},
        RefusedCase{"OneShortEntityExpandedTooOften", QuadraticBlowup(900)},
        RefusedCase{"NestedOneBeyondTheLimit", NestedName(65)},
        RefusedCase{"NestedHundredsOfThousandsDeep", NestedName(120000)},
        RefusedCase{"NestedThroughEntities", NestedThroughEntities()},
        RefusedCase{"ExternalEntity",
                    "<?xml version=\"1.0\"?><!DOCTYPE NetTest [<!ENTITY ext SYSTEM "
                    "\"SECRET_URL\">]><NetTest><test><name>&ext;</name></test></NetTest>"},
        RefusedCase{"ExternalParameterEntity",
                    "<?xml version=\"1.0\"?><!DOCTYPE NetTest [<!ENTITY % ext SYSTEM "
                    "\"SECRET_URL\"> %ext;]><NetTest><test><name>n</name></test></NetTest>"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(ResultsFileTest, FilesThatCannotBeReadGiveAMessage) {
    // An ordinary open for reading would wait on a pipe that has no writer. The test thus also
    // shows that the reader returns with a message instead of hanging.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    XmlResultsReader reader;
    for (const fs::path& path : {folder / "missing.xml", folder, folder / "pipe"}) {
        // Fresh records for each path, so a change made by one attempt cannot be mistaken for the
        // effect of another.
        TestResults loaded = ResetRecords();
        std::string error;
        EXPECT_FALSE(reader.Read(path.string(), loaded, &error)) << path;
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_EQ(loaded, ResetRecords());
    }
}

TEST_F(ResultsFileTest, TwoReadersCanLiveSideBySide) {
    const fs::path file = folder / "series.xml";
    std::string error;
    ASSERT_TRUE(WriteResultsFile(7, file.string(), Series(), &error)) << error;
    // Created before the second reader and still alive after that one is gone. This order matters:
    // the test is about what the destructor of one reader leaves usable for the other.
    auto first = std::make_unique<XmlResultsReader>();
    {
        XmlResultsReader second;
        TestResults loaded = ResetRecords();
        EXPECT_TRUE(second.Read(file.string(), loaded, &error)) << error;
    }
    // The platform stays up while a reader remains.
    TestResults loaded = ResetRecords();
    EXPECT_TRUE(first->Read(file.string(), loaded, &error)) << error;
    EXPECT_EQ(loaded, Series());
}

struct BadLatencyCase {
    const char* name;
    std::string list;   // the element inside <latency>
    std::string shown;  // what the message quotes
};

// A good record with latency, then one whose <latency> holds `list`.
std::string FileWithBadLatency(const std::string& list) {
    // The first record is valid and carries a download, a name and a latency figure. All of these
    // must be absent from the caller's records once the second element is refused.
    return Document(Test("<name>A</name><download>1</download><latency><median>1 -</median>"
                         "</latency>") +
                    Test("<name>B</name><latency>" + list + "</latency>"));
}

class BadLatencyTest : public ResultsFileTest,
                       public ::testing::WithParamInterface<BadLatencyCase> {};

// A latency list holding anything but figures refuses the whole file, even
// after good records: the message names the element and the part.
TEST_P(BadLatencyTest, RefusesTheFileAndLeavesTheRecords) {
    const BadLatencyCase& c = GetParam();
    const fs::path file = folder / "bad-latency.xml";
    WriteBytes(file, FileWithBadLatency(c.list));
    XmlResultsReader reader;
    TestResults loaded = ResetRecords();
    std::string error;
    EXPECT_FALSE(reader.Read(file.string(), loaded, &error));
    EXPECT_EQ(loaded, ResetRecords());
    EXPECT_NE(error.find("could not be loaded from \"" + file.string() + "\""), std::string::npos)
        << error;
    // Elements are counted from 1 in the message, so the bad one, the second in the file, is
    // element 2.
    EXPECT_NE(error.find("Test element 2: <latency><"), std::string::npos) << error;
    // The message quotes the piece that could not be read and not the whole list: for "1 abc" it
    // shows abc.
    EXPECT_NE(error.find("holds \"" + c.shown + "\""), std::string::npos) << error;
}

// Latency pieces must be plain decimals, so signs, exponents, commas and hex are refused where a
// download list would read the leading digits. Tab and line break are not separators and appear
// inside the quoted piece. A 1 with 40 zeros exceeds the largest float, about 3.4e38, and its 41
// characters are quoted only up to the 40th. The figure 100.01 is a valid number but too high for
// a percentage.
INSTANTIATE_TEST_SUITE_P(
    Lists, BadLatencyTest,
    ::testing::Values(BadLatencyCase{"Letters", "<median>1 abc</median>", "abc"},
                      BadLatencyCase{"Negative", "<p95>-1</p95>", "-1"},
                      BadLatencyCase{"PlusSign", "<median>+3</median>", "+3"},
                      BadLatencyCase{"Exponent", "<median>1e3</median>", "1e3"},
                      BadLatencyCase{"Comma", "<median>12,5</median>", "12,5"},
                      BadLatencyCase{"PointAlone", "<flowrtt>.</flowrtt>", "."},
                      BadLatencyCase{"TwoPoints", "<flowrtt>1.2.3</flowrtt>", "1.2.3"},
                      BadLatencyCase{"Hex", "<median>0x10</median>", "0x10"},
                      BadLatencyCase{"NotANumber", "<median>nan</median>", "nan"},
                      BadLatencyCase{"Infinity", "<median>inf</median>", "inf"},
                      BadLatencyCase{"TwoDashes", "<median>--</median>", "--"},
                      BadLatencyCase{"BeyondFloat",
                                     "<median>1" + std::string(40, '0') + "</median>",
                                     "1" + std::string(39, '0')},
                      BadLatencyCase{"LossAbove100", "<probeloss>100.01</probeloss>", "100.01"},
                      BadLatencyCase{"TabInsideAList", "<median>1\t2</median>", "1\t2"},
                      BadLatencyCase{"LineBreakInsideAList", "<p95>1\n2</p95>", "1\n2"}),
    [](const ::testing::TestParamInfo<BadLatencyCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
