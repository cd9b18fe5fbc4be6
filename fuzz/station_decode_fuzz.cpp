// The station's response decoder and request builder on arbitrary input.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "station/core/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto& all = station::catalog();
    // The first byte picks the command; the modulo maps every byte value to a catalog entry, so
    // the catalog must not be empty.
    const station::Command& cmd = all[data[0] % all.size()];
    const station::Bytes response(data + 1, data + size);
    std::string error;
    const auto fields = station::decode(cmd, response, error);
    if (fields && response.size() != cmd.size) __builtin_trap();

    // The same bytes as argument texts, one per argument.
    std::map<std::string, std::string> args;
    std::size_t at = 1;
    for (const station::Argument& a : cmd.args) {
        // A length byte gives 0 to 23 characters, cut at the end of the input. With size 5 and at
        // 1, a byte of 30 asks for 6: begin is 2, end is 5, and later arguments are empty.
        const std::size_t n = at < size ? data[at] % 24 : 0;
        const std::size_t begin = std::min(size, at + 1);
        const std::size_t end = std::min(size, begin + n);
        args[a.name] = std::string(reinterpret_cast<const char*>(data) + begin, end - begin);
        at = end;
    }
    const auto req = station::buildRequest(cmd, args, error);
    if (req && (req->size() < 4 || (*req)[0] != protocol::kSubsysCommand)) __builtin_trap();
    return 0;
}
