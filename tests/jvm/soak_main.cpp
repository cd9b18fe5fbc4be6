#include <gtest/gtest.h>

#include "tests/jvm/jvm_harness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Load, not CheckJNI, is what is measured; a heap of fixed size, touched at
    // start, so the process's growth is native memory only.
    jvmtest::registerEnvironment(
        /*checkJni=*/false, {"-Xms256m", "-Xmx256m", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"});
    return RUN_ALL_TESTS();
}
