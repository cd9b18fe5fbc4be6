#pragma once
// Java fills its 2000-byte array and returns a count; at most 2000 bytes come
// back. One table for the fake VM's suite and the real VM's.

#include <gtest/gtest.h>
#include <jni.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace testkit {

struct ReadCase {
    jint javaCount;
    std::size_t copied;
};

inline void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.javaCount;
}

inline constexpr ReadCase kReadCases[] = {{0, 0}, {1, 1}, {2000, 2000}, {2500, 2000}, {-1, 0}};

inline std::string readCaseName(const ::testing::TestParamInfo<ReadCase>& p) {
    const jint n = p.param.javaCount;
    return (n < 0 ? "minus" : "") + std::to_string(n < 0 ? -n : n);
}

}  // namespace testkit
