#include "ResultsFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include <xercesc/util/XMLUniDefs.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>
#include "toolkit/TextNumbers.h"

namespace {

namespace x = xercesc;

constexpr const char* kLineEnd = "\r\n";

// A results file needs no entities of its own. These bounds let a hand-made
// file use a few, while the text that expansions can produce stays below
// their product (about a million characters), however the entities nest.
constexpr XMLSize_t kEntityExpansionLimit = 1000;
constexpr XMLSize_t kEntityValueLimit = 1000;

// Thrown out of the parser when a declared entity is longer than allowed.
struct EntityTooLong {};

// A results file nests three deep. Reading the text of a deeply nested
// element recurses once per level, so a file nesting without bound could
// overflow the stack of the window's thread; this leaves room for any file
// edited by hand.
constexpr int kNestingLimit = 64;

// Thrown out of the parser when elements nest deeper than the limit.
struct NestedTooDeep {};

void AppendSamples(std::string& out, const std::vector<int32_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += std::to_string(samples[i]);
    }
}

// The latency lists of a record, as the file names them. Loss is a share in
// percent, every other list milliseconds.
struct LatencyList {
    const char* tag;
    std::vector<SecondFigure> LatencyRecord::*figures;
    float most;  // the largest value a file may hold
};
constexpr float kMostMs = std::numeric_limits<float>::max();
constexpr LatencyList kLatencyLists[] = {
    {"median", &LatencyRecord::medianMs, kMostMs},
    {"p95", &LatencyRecord::p95Ms, kMostMs},
    {"probeloss", &LatencyRecord::probeLossPercent, 100.0f},
    {"flowrtt", &LatencyRecord::flowRttMs, kMostMs},
};
constexpr const char* kLatencyTag = "latency";
// A second without a figure.
constexpr const char* kNoFigure = "-";

// The shortest decimal that reads back as the same float, never in
// exponent form: 23.4 stays "23.4", 0.00001 is "0.00001". A value that no
// file may hold (below 0, above `most`, not a number) is written as no
// figure, so that every saved file loads.
void AppendFigure(std::string& out, SecondFigure figure, float most) {
    if (!figure || !(*figure >= 0.0f && *figure <= most)) {
        out += kNoFigure;
        return;
    }
    // -0 would be written with its sign.
    const float value = *figure == 0.0f ? 0.0f : *figure;
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    out.append(text, written.ec == std::errc{} ? written.ptr : text);
}

void AppendFigures(std::string& out, const std::vector<SecondFigure>& figures, float most) {
    for (std::size_t i = 0; i < figures.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        AppendFigure(out, figures[i], most);
    }
}

// Written only for a record that holds latency, so a file of a series
// without it is byte for byte what it was before latency was measured; and
// of its lists only those that hold seconds.
void AppendLatency(std::string& out, const LatencyRecord& latency) {
    if (latency.Empty()) {
        return;
    }
    out += std::string("\t\t<") + kLatencyTag + ">" + kLineEnd;
    for (const LatencyList& list : kLatencyLists) {
        const std::vector<SecondFigure>& figures = latency.*list.figures;
        if (figures.empty()) {
            continue;
        }
        out += std::string("\t\t\t<") + list.tag + ">";
        AppendFigures(out, figures, list.most);
        out += std::string("</") + list.tag + ">" + kLineEnd;
    }
    out += std::string("\t\t</") + kLatencyTag + ">" + kLineEnd;
}

// Characters that no XML 1.0 document can hold, not even as a character
// reference: the C0 controls other than TAB, LF and CR. XML 1.1 holds them
// as character references, and only files with such a name are written so.
bool NeedsXml11(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

bool IsXml11Document(const TestResults& results, int records) {
    for (int r = 0; r < records; ++r) {
        for (const char c : results[r].name) {
            if (NeedsXml11(static_cast<unsigned char>(c))) {
                return true;
            }
        }
    }
    return false;
}

// The length of the UTF-8 sequence at text[i] that goes into the file as a
// character reference, with its code point in *value; 0 for one that is
// written as it is. CR always: a parser reads a raw one as a line feed. In
// XML 1.1 also the controls it refuses raw (C0 and C1, DEL) and the two
// characters it reads as line ends (U+0085 among the C1 controls, U+2028).
std::size_t ReferencedSequence(const std::string& text, std::size_t i, bool xml11,
                               uint32_t* value) {
    const auto at = [&](std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned char c = at(i);
    if (c == '\r' || (xml11 && (NeedsXml11(c) || c == 0x7F))) {
        *value = c;
        return 1;
    }
    if (!xml11) {
        return 0;
    }
    if (c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
        *value = at(i + 1);
        return 2;
    }
    if (c == 0xE2 && at(i + 1) == 0x80 && at(i + 2) == 0xA8) {
        *value = 0x2028;
        return 3;
    }
    return 0;
}

// Character data as the file holds it. "]]>" is not allowed in character
// data, so its ">" is escaped as well; every other ">" stays as it is.
void AppendEscaped(std::string& out, const std::string& text, bool xml11) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        uint32_t value = 0;
        if (const std::size_t length = ReferencedSequence(text, i, xml11, &value)) {
            out += "&#" + std::to_string(value) + ";";
            i += length - 1;
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

// Parts separated by spaces only; other white space belongs to a part.
void AppendParsedSamples(std::vector<int32_t>& samples, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') {
            ++i;
        }
        if (i > start) {
            samples.push_back(ReadLeadingInteger(text.substr(start, i - start)));
        }
    }
}

// The file carries no encoding declaration, so it is UTF-8, and so are the
// program's texts.
std::string ToUtf8(const XMLCh* text) {
    if (text == nullptr || *text == 0) {
        return {};
    }
    x::TranscodeToStr utf8(text, "UTF-8");
    return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

// One figure of a latency list: "-" or a decimal number without sign or
// exponent, from 0 to `most`. Anything else refuses the file: unlike the
// samples, which load as far as their digits go, these lists are new and
// have no old files to be lenient with.
bool ReadFigure(std::string_view part, float most, SecondFigure* figure) {
    if (part == kNoFigure) {
        figure->reset();
        return true;
    }
    const bool digitsAndPoint = std::all_of(
        part.begin(), part.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (!digitsAndPoint || part.find_first_of("0123456789") == std::string_view::npos) {
        return false;
    }
    float value = 0.0f;
    const auto read =
        std::from_chars(part.data(), part.data() + part.size(), value, std::chars_format::fixed);
    if (read.ec != std::errc{} || read.ptr != part.data() + part.size() || !(value <= most)) {
        return false;
    }
    *figure = value;
    return true;
}

// The figures of one list, separated by spaces as the samples are. False,
// with the offending part in *bad, for a part that is no figure.
bool AppendParsedFigures(std::vector<SecondFigure>& figures, std::string_view text, float most,
                         std::string* bad) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') {
            ++i;
        }
        if (i == start) {
            continue;
        }
        SecondFigure figure;
        if (!ReadFigure(text.substr(start, i - start), most, &figure)) {
            *bad = std::string(text.substr(start, i - start));
            return false;
        }
        figures.push_back(figure);
    }
    return true;
}

// The lists of one latency element, appended to `latency` as the samples
// are (an element given twice adds twice). Children of other names are
// passed over, as they are in a test element. False, with a message, for a
// list holding anything but figures.
bool ReadLatency(const x::DOMNode* element, int record, LatencyRecord& latency,
                 std::string* problem) {
    for (const x::DOMNode* child = element->getFirstChild(); child != nullptr;
         child = child->getNextSibling()) {
        if (child->getNodeType() != x::DOMNode::ELEMENT_NODE) {
            continue;
        }
        const std::string name = ToUtf8(child->getNodeName());
        for (const LatencyList& list : kLatencyLists) {
            if (name != list.tag) {
                continue;
            }
            std::string bad;
            if (!AppendParsedFigures(latency.*list.figures, ToUtf8(child->getTextContent()),
                                     list.most, &bad)) {
                *problem = "Test element " + std::to_string(record + 1) + ": <" + kLatencyTag +
                           "><" + list.tag + "> holds \"" + bad.substr(0, 40) +
                           "\", which is neither a figure " +
                           (list.most == kMostMs ? std::string("in ms") : "from 0 to 100") +
                           " nor \"" + kNoFigure + "\".";
                return false;
            }
        }
    }
    return true;
}

std::string SystemError(int error) {
    return std::strerror(error);
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Owns the descriptor of the file being written and removes the file unless
// it was moved into place.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }

    // A new file beside `target`, readable as a freshly created file would be.
    bool Create(const std::filesystem::path& target) {
        static std::atomic<unsigned> serial{0};
        const std::filesystem::path folder = target.parent_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = "." + target.filename().string() + "." +
                                     std::to_string(::getpid()) + "-" +
                                     std::to_string(serial.fetch_add(1)) + ".tmp";
            const std::filesystem::path candidate =
                folder.empty() ? std::filesystem::path(name) : folder / name;
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                path = candidate;
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }

    int Descriptor() const { return fd; }
    const std::filesystem::path& Path() const { return path; }

    bool Close() {
        const int closing = fd;
        fd = -1;
        return ::close(closing) == 0;
    }

    void Keep() { path.clear(); }

  private:
    int fd = -1;
    std::filesystem::path path;
};

// A results file reached through a link is replaced where it really lives,
// so the link stays a link.
std::filesystem::path ResolveTarget(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return path;
}

void SyncFolder(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string FormatResultsFile(int count, const TestResults& results) {
    const int records = std::clamp(count, 0, kResultCount);
    const bool xml11 = IsXml11Document(results, records);
    std::string out;
    out += xml11 ? "<?xml version=\"1.1\"?>" : "<?xml version=\"1.0\"?>";
    out += kLineEnd;
    out += kLineEnd;
    out += "<NetTest>";
    out += kLineEnd;
    for (int i = 0; i < records; ++i) {
        const TestResult& record = results[i];
        out += "\t<test>";
        out += kLineEnd;
        out += "\t\t<name>";
        AppendEscaped(out, record.name, xml11);
        out += "</name>";
        out += kLineEnd;
        out += "\t\t<download>";
        AppendSamples(out, record.download);
        out += "</download>";
        out += kLineEnd;
        out += "\t\t<upload>";
        AppendSamples(out, record.upload);
        out += "</upload>";
        out += kLineEnd;
        out += "\t\t<max>";
        out += std::to_string(record.max);
        out += "</max>";
        out += kLineEnd;
        AppendLatency(out, record.latency);
        out += "\t</test>";
        out += kLineEnd;
    }
    out += "</NetTest>";
    return out;
}

bool WriteResultsFile(int count, const std::string& path, const TestResults& results,
                      std::string* error) {
    const auto failWith = [&](const std::string& detail) {
        if (error != nullptr) {
            *error = "The test results could not be saved to \"" + path + "\".\n" + detail;
        }
        return false;
    };
    const auto fail = [&](int cause) { return failWith(SystemError(cause)); };
    if (path.empty()) {
        return fail(ENOENT);
    }

    const std::filesystem::path target = ResolveTarget(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        return fail(EISDIR);
    }
    // Renaming over a device or a pipe would replace it with a plain file.
    if (exists && !S_ISREG(existing.st_mode)) {
        return failWith("It is not a regular file.");
    }

    TemporaryFile file;
    if (!file.Create(target)) {
        return fail(errno);
    }
    // Replacing a file keeps who may read it.
    if (exists && S_ISREG(existing.st_mode)) {
        ::fchmod(file.Descriptor(), existing.st_mode & 07777);
    }
    if (!WriteAll(file.Descriptor(), FormatResultsFile(count, results))) {
        return fail(errno);
    }
    if (::fsync(file.Descriptor()) != 0) {
        return fail(errno);
    }
    if (!file.Close()) {
        return fail(errno);
    }
    if (::rename(file.Path().c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    file.Keep();
    SyncFolder(target);
    return true;
}

struct XmlResultsReader::Parser {
    // Collects the first error; warnings do not stop a load.
    class Errors : public x::ErrorHandler {
      public:
        void warning(const x::SAXParseException&) override {}
        void error(const x::SAXParseException& e) override { Note(e); }
        void fatalError(const x::SAXParseException& e) override { Note(e); }
        void resetErrors() override { message.clear(); }

        bool Failed() const { return !message.empty(); }
        const std::string& Message() const { return message; }

      private:
        void Note(const x::SAXParseException& e) {
            if (!message.empty()) {
                return;
            }
            message = "Line " + std::to_string(e.getLineNumber()) + ", column " +
                      std::to_string(e.getColumnNumber()) + ": " + ToUtf8(e.getMessage());
        }
        std::string message;
    };

    // Nothing outside the file itself is ever read: every external entity
    // resolves to nothing, and a file that needed one is refused afterwards.
    class NoExternalEntities : public x::XMLEntityResolver {
      public:
        x::InputSource* resolveEntity(x::XMLResourceIdentifier*) override {
            refused = true;
            static const XMLByte kNothing[] = {0};
            // The parser takes ownership of the source.
            return new x::MemBufInputSource(kNothing, 0, "", false);
        }
        bool refused = false;
    };

    // The expansion limit alone would still let few expansions of one huge
    // entity fill the memory, so long entity values are refused as declared.
    class BoundedDOMParser : public x::XercesDOMParser {
      public:
        void entityDecl(const x::DTDEntityDecl& decl, const bool isPEDecl,
                        const bool isIgnored) override {
            if (decl.getValueLen() > kEntityValueLimit) {
                throw EntityTooLong{};
            }
            x::XercesDOMParser::entityDecl(decl, isPEDecl, isIgnored);
        }

        // The parser ends an empty element from within its start, through
        // endElement, so every start is matched by one end.
        void startElement(const x::XMLElementDecl& decl, const unsigned int urlId,
                          const XMLCh* const prefix, const x::RefVectorOf<x::XMLAttr>& attributes,
                          const XMLSize_t attributeCount, const bool isEmpty,
                          const bool isRoot) override {
            if (depth >= kNestingLimit) {
                throw NestedTooDeep{};
            }
            ++depth;
            x::XercesDOMParser::startElement(decl, urlId, prefix, attributes, attributeCount,
                                             isEmpty, isRoot);
        }

        void endElement(const x::XMLElementDecl& decl, const unsigned int urlId, const bool isRoot,
                        const XMLCh* const prefix) override {
            --depth;
            x::XercesDOMParser::endElement(decl, urlId, isRoot, prefix);
        }

        int depth = 0;
    };

    Parser() {
        security.setEntityExpansionLimit(kEntityExpansionLimit);
        dom = std::make_unique<BoundedDOMParser>();
        dom->setValidationScheme(x::XercesDOMParser::Val_Never);
        dom->setDoNamespaces(false);
        dom->setDoSchema(false);
        dom->setLoadExternalDTD(false);
        dom->setCreateEntityReferenceNodes(false);
        dom->setDisableDefaultEntityResolution(true);
        dom->setXMLEntityResolver(&resolver);
        dom->setSecurityManager(&security);
        dom->setErrorHandler(&errors);
    }

    x::SecurityManager security;
    Errors errors;
    NoExternalEntities resolver;
    std::unique_ptr<BoundedDOMParser> dom;  // last: uses the three above
};

XmlResultsReader::XmlResultsReader() {
    try {
        x::XMLPlatformUtils::Initialize();
    } catch (const x::XMLException&) {
        return;
    }
    initialized = true;
    try {
        parser = std::make_unique<Parser>();
    } catch (const x::XMLException&) {
        parser.reset();
    }
}

XmlResultsReader::~XmlResultsReader() {
    parser.reset();
    if (initialized) {
        x::XMLPlatformUtils::Terminate();
    }
}

bool XmlResultsReader::Read(const std::string& path, TestResults& results, std::string* error) {
    const auto fail = [&](const std::string& detail) {
        if (error != nullptr) {
            *error = "The test results could not be loaded from \"" + path + "\".\n" + detail;
        }
        return false;
    };
    if (!parser) {
        return fail("The XML parser is not available.");
    }
    // Checked here for a plain message; the parser's own failure to read a
    // folder also leaks a little memory.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(SystemError(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(SystemError(EISDIR));
    }
    // A pipe or a device could keep the parser waiting for ever.
    if (!S_ISREG(info.st_mode)) {
        return fail("It is not a regular file.");
    }
    if (::access(path.c_str(), R_OK) != 0) {
        return fail(SystemError(errno));
    }

    Parser::BoundedDOMParser& dom = *parser->dom;
    dom.resetDocumentPool();
    dom.depth = 0;
    parser->errors.resetErrors();
    parser->resolver.refused = false;

    std::string thrown;
    try {
        x::TranscodeFromStr name(reinterpret_cast<const XMLByte*>(path.c_str()), path.size(),
                                 "UTF-8");
        x::LocalFileInputSource source(name.str());
        dom.parse(source);
    } catch (const x::XMLException& e) {
        thrown = ToUtf8(e.getMessage());
    } catch (const x::DOMException& e) {
        thrown = ToUtf8(e.getMessage());
    } catch (const x::SAXException& e) {
        thrown = ToUtf8(e.getMessage());
    } catch (const x::OutOfMemoryException&) {
        thrown = "Out of memory.";
    } catch (const NestedTooDeep&) {
        thrown = "Its elements nest more than " + std::to_string(kNestingLimit) + " levels deep.";
    } catch (const EntityTooLong&) {
        thrown = "The file declares an entity longer than " + std::to_string(kEntityValueLimit) +
                 " characters.";
    }
    if (thrown.empty() && parser->errors.Failed()) {
        thrown = parser->errors.Message();
    }
    if (thrown.empty() && parser->resolver.refused) {
        thrown = "The file refers to external entities, which are not read.";
    }
    x::DOMDocument* document = dom.getDocument();
    if (thrown.empty() && (document == nullptr || document->getDocumentElement() == nullptr)) {
        thrown = "The file holds no XML document.";
    }
    if (!thrown.empty()) {
        dom.resetDocumentPool();
        return fail(thrown);
    }

    static const XMLCh kTest[] = {x::chLatin_t, x::chLatin_e, x::chLatin_s, x::chLatin_t,
                                  x::chNull};
    static const XMLCh kName[] = {x::chLatin_n, x::chLatin_a, x::chLatin_m, x::chLatin_e,
                                  x::chNull};
    static const XMLCh kDownload[] = {x::chLatin_d, x::chLatin_o, x::chLatin_w,
                                      x::chLatin_n, x::chLatin_l, x::chLatin_o,
                                      x::chLatin_a, x::chLatin_d, x::chNull};
    static const XMLCh kUpload[] = {x::chLatin_u, x::chLatin_p, x::chLatin_l, x::chLatin_o,
                                    x::chLatin_a, x::chLatin_d, x::chNull};
    static const XMLCh kMax[] = {x::chLatin_m, x::chLatin_a, x::chLatin_x, x::chNull};
    static const XMLCh kLatency[] = {x::chLatin_l, x::chLatin_a, x::chLatin_t, x::chLatin_e,
                                     x::chLatin_n, x::chLatin_c, x::chLatin_y, x::chNull};

    // Filled apart and handed over whole: a refused file leaves the records
    // as the caller reset them.
    TestResults loaded = results;
    std::string problem;
    const x::DOMNodeList* tests = document->getElementsByTagName(kTest);
    const XMLSize_t count = std::min<XMLSize_t>(tests->getLength(), kResultCount);
    for (XMLSize_t k = 0; k < count && problem.empty(); ++k) {
        TestResult& record = loaded[k];
        for (x::DOMNode* child = tests->item(k)->getFirstChild(); child != nullptr;
             child = child->getNextSibling()) {
            if (child->getNodeType() != x::DOMNode::ELEMENT_NODE) {
                continue;
            }
            const XMLCh* childName = child->getNodeName();
            if (x::XMLString::equals(childName, kName)) {
                record.name = ToUtf8(child->getTextContent());
            } else if (x::XMLString::equals(childName, kDownload)) {
                AppendParsedSamples(record.download, ToUtf8(child->getTextContent()));
            } else if (x::XMLString::equals(childName, kUpload)) {
                AppendParsedSamples(record.upload, ToUtf8(child->getTextContent()));
            } else if (x::XMLString::equals(childName, kMax)) {
                record.max = ReadLeadingInteger(ToUtf8(child->getTextContent()));
            } else if (x::XMLString::equals(childName, kLatency) &&
                       !ReadLatency(child, static_cast<int>(k), record.latency, &problem)) {
                break;
            }
        }
    }
    dom.resetDocumentPool();
    if (!problem.empty()) {
        return fail(problem);
    }
    results = std::move(loaded);
    return true;
}
