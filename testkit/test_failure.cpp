// Linked into every test binary: testkit's helpers fail the running test.
#include <gtest/gtest.h>

#include "testkit/answer.h"

namespace testkit {

void reportFailure(const std::string& message) {
    ADD_FAILURE() << message;
}

}  // namespace testkit
