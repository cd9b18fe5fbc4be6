#pragma once
// How much memory this process holds, for rows that bound what a client can
// make it take.

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own count of what is allocated.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testkit {

// In KiB: the resident size, or under a sanitizer (whose quarantine and
// shadow memory grow the resident size on their own) what is allocated.
inline long memoryKiB() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
#endif
}

}  // namespace testkit
