// The sequence reader on arbitrary files: the input, split at NUL bytes, is
// main.seq and the files it may include (a.seq, b.seq), written to a folder of
// this process's own for each input.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "station/plan/sequence.h"

namespace {

const std::string& folder() {
    static const std::string dir = [] {
        std::string name = "/tmp/kolvane-sequence-fuzz-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) __builtin_trap();
        static std::string made;
        made = name;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return name;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* names[] = {"main.seq", "a.seq", "b.seq"};
    std::size_t at = 0;
    for (const char* name : names) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        std::ofstream(folder() + "/" + name, std::ios::binary | std::ios::trunc)
            << input.substr(std::min(at, input.size()), end - std::min(at, input.size()));
        at = end + 1;
    }
    const std::string path = folder() + "/main.seq";
    station::Sequence sequence;
    const base::Status loaded = station::loadSequence(path, sequence, {{"WHERE", "a.seq"}});
    if (loaded) {
        // Whatever it read starts with the file it was given.
        if (sequence.files.empty()) __builtin_trap();
    } else if (loaded.message().empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
