// One journal line, decoded as the recorder decodes what it finds in the
// journal: a line it takes is written back as a line that reads the same.
#include <cstdint>
#include <optional>
#include <string>

#include "station/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string why;
    const std::optional<station::Record> record = station::parseJournalLine(line, why);
    if (!record) {
        if (why.empty()) __builtin_trap();  // a line set aside says why
        return 0;
    }
    const std::string again = station::journalLine(*record);
    const std::optional<station::Record> reread = station::parseJournalLine(again, why);
    if (!reread || station::journalLine(*reread) != again) __builtin_trap();
    return 0;
}
