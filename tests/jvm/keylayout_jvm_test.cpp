/*
 * Writes a small key layout under a temporary root, points ANDROID_ROOT at it and checks through
 * Java which key codes the natives return for its scan codes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testkit/temp_dir.h"
#include "tests/jvm/jvm_harness.h"

namespace jvmtest {
namespace {

// The key test screen: loadKeyMap once, then getAppKeyCode for each scan code.
TEST_F(JvmTest, KeyTestLoadsTheLayoutAndLooksKeysUpThroughItsNatives) {
    const testkit::TempDir root("kolvane-kl-jvm");
    const std::string layouts = root.mkdirs("usr/keylayout");
    ASSERT_FALSE(layouts.empty());
    // The last entry is in hex and has no line end, so both cases are parsed: 0x73 is the 115
    // looked up below.
    std::ofstream(layouts + "/qwerty.kl")
        << "# test layout\nkey 116 POWER WAKE\nkey 114 VOLUME_DOWN\nkey 0x73 VOLUME_UP";
    setenv("ANDROID_ROOT", root.path().c_str(), 1);

    JNIEnv* e = env();
    const Natives screen;
    jmethodID load = screen.method("loadKeyMap", "()V");
    jmethodID lookup = screen.method("getAppKeyCode", "(I)I");
    ASSERT_NE(lookup, nullptr);

    e->CallVoidMethod(screen.object(), load);
    ASSERT_FALSE(e->ExceptionCheck());
    // Scan code 1 is not in the layout and must give 0.
    const std::pair<jint, jint> keys[] = {{116, 26}, {114, 25}, {115, 24}, {1, 0}};
    for (const auto& [scan, code] : keys) {
        EXPECT_EQ(e->CallIntMethod(screen.object(), lookup, scan), code) << scan;
        ASSERT_FALSE(e->ExceptionCheck());
    }
    EXPECT_TRUE(log.texts().empty());

    unsetenv("ANDROID_ROOT");
}

}  // namespace
}  // namespace jvmtest
