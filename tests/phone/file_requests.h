#pragma once
// The file commands' requests as a PC sends them, and a sandbox file as a test reads it.

#include <fstream>
#include <iterator>
#include <string>

#include "tests/phone/phone_fixture.h"

namespace phonetest {

inline Bytes openFor(uint8_t selector, const std::string& name) {
    Bytes p{selector};
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return request(0xFF9D, p);
}

inline Bytes writeChunk(const std::string& data) {
    Bytes p{1, static_cast<uint8_t>(data.size() & 0xFF), static_cast<uint8_t>(data.size() >> 8), 0,
            0};
    p.insert(p.end(), data.begin(), data.end());
    return request(0xFF9F, p);
}

inline Bytes closeFile() {
    return request(0xFFA1);
}

// A file under dir's sandbox, or "(none)".
inline std::string sandboxFile(const std::string& dir, const std::string& name) {
    std::ifstream in(dir + "/sandbox/" + name, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
              : std::string("(none)");
}

}  // namespace phonetest
