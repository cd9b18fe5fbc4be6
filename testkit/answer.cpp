#include "testkit/answer.h"

#include <cstdio>
#include <cstdlib>

namespace testkit {

// Outside a test binary (benchmarks): no test to fail, so the run stops.
__attribute__((weak)) void reportFailure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

}  // namespace testkit
