#include <gtest/gtest.h>

#include "tests/jvm/jvm_harness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    jvmtest::registerEnvironment(/*checkJni=*/true);
    // The VM stays up to the end: at exit the bridge's destructor releases its
    // object on this thread, which is attached, as at a library unload.
    return RUN_ALL_TESTS();
}
