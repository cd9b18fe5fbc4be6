// The diag link's deframer on arbitrary bytes split anywhere, and the framer
// and deframer together: a framed packet always comes back whole.
#include <cstdint>
#include <vector>

#include "link/hdlc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Arbitrary bytes, fed in pieces whose lengths the first byte chooses.
    hdlc::Deframer d(4096);
    std::vector<std::vector<uint8_t>> out;
    const std::size_t step = 1 + data[0] % 17;
    for (std::size_t at = 1; at < size; at += step)
        d.feed(data + at, std::min(step, size - at), out);
    for (const auto& p : out) {
        if (p.empty() || p.size() > 4096) __builtin_trap();
    }

    // The same bytes as a packet: framed and deframed, split at every step.
    const std::vector<uint8_t> packet(data + 1, data + size);
    if (packet.empty() || packet.size() > 4096) return 0;
    const std::vector<uint8_t> frame = hdlc::frame(packet);
    hdlc::Deframer back(4096);
    std::vector<std::vector<uint8_t>> got;
    for (std::size_t at = 0; at < frame.size(); at += step) {
        back.feed(frame.data() + at, std::min(step, frame.size() - at), got);
    }
    if (got.size() != 1 || got[0] != packet) __builtin_trap();
    return 0;
}
