// Internal to fuzz/. What several fuzz targets share.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace fuzzsupport {

// Stops the run with a message when a property of the code does not hold;
// libFuzzer keeps the input that caused it.
inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// A folder of this process for the files a target writes, in memory where
// the machine offers it, removed at exit.
class ScratchFolder {
  public:
    ScratchFolder() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/netkit-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            folder = pattern;
        }
        Require(!folder.empty(), "a scratch folder can be made");
    }
    ~ScratchFolder() {
        ::unlink(File().c_str());
        ::rmdir(folder.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string File() const { return folder + "/input.xml"; }

    // Replaces the file with exactly these bytes.
    std::string Write(const char* data, size_t size) const {
        std::ofstream out(File(), std::ios::binary | std::ios::trunc);
        out.write(data, static_cast<std::streamsize>(size));
        out.close();
        Require(static_cast<bool>(out), "the scratch file can be written");
        return File();
    }

  private:
    std::string folder;
};

}  // namespace fuzzsupport
