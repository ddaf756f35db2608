// Any bytes as a results file. The loader must never crash, leak or read
// out of bounds; what it loads must survive a save and a second load.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/driver/ResetRecords.h"
#include "FuzzSupport.h"
#include "ResultsFile.h"

namespace {

using fuzzsupport::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzsupport::ScratchFolder scratch;
    static XmlResultsReader reader;

    TestResults loaded = ResetRecords();
    std::string error;
    const std::string file = scratch.Write(reinterpret_cast<const char*>(data), size);
    if (!reader.Read(file, loaded, &error)) {
        Require(!error.empty(), "a refused file gives a message");
        Require(loaded == ResetRecords(), "a refused file leaves the records as reset");
        return 0;
    }

    const std::string saved = FormatResultsFile(kResultCount, loaded);
    TestResults again = ResetRecords();
    Require(reader.Read(scratch.Write(saved.data(), saved.size()), again, &error),
            "a saved file loads");
    Require(again == loaded, "saving and loading gives the same records back");
    return 0;
}
