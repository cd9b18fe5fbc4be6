#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/jvm/jvm_harness.h"

namespace jvmtest {
namespace {

// The key test screen: loadKeyMap once, then getAppKeyCode for each scan code.
TEST_F(JvmTest, KeyTestLoadsTheLayoutAndLooksKeysUpThroughItsNatives) {
    char tmpl[] = "/tmp/kolvane-kl-jvm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/usr").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/usr/keylayout").c_str(), 0755), 0);
    const std::string file = root + "/usr/keylayout/qwerty.kl";
    std::ofstream(file)
        << "# test layout\nkey 116 POWER WAKE\nkey 114 VOLUME_DOWN\nkey 0x73 VOLUME_UP";
    setenv("ANDROID_ROOT", root.c_str(), 1);

    JNIEnv* e = env();
    jclass clazz = e->FindClass("com/qelvor/kolvane2/TestNativeInterface");
    ASSERT_FALSE(e->ExceptionCheck());
    jmethodID init = e->GetMethodID(clazz, "<init>", "()V");
    ASSERT_FALSE(e->ExceptionCheck());
    jmethodID load = e->GetMethodID(clazz, "loadKeyMap", "()V");
    ASSERT_FALSE(e->ExceptionCheck());
    jmethodID lookup = e->GetMethodID(clazz, "getAppKeyCode", "(I)I");
    ASSERT_FALSE(e->ExceptionCheck());
    jobject screen = e->NewObject(clazz, init);
    ASSERT_FALSE(e->ExceptionCheck());

    e->CallVoidMethod(screen, load);
    ASSERT_FALSE(e->ExceptionCheck());
    const std::pair<jint, jint> keys[] = {{116, 26}, {114, 25}, {115, 24}, {1, 0}};
    for (const auto& [scan, code] : keys) {
        EXPECT_EQ(e->CallIntMethod(screen, lookup, scan), code) << scan;
        ASSERT_FALSE(e->ExceptionCheck());
    }
    EXPECT_TRUE(log.texts().empty());

    e->DeleteLocalRef(screen);
    e->DeleteLocalRef(clazz);
    unsetenv("ANDROID_ROOT");
    unlink(file.c_str());
    rmdir((root + "/usr/keylayout").c_str());
    rmdir((root + "/usr").c_str());
    rmdir(root.c_str());
}

}  // namespace
}  // namespace jvmtest
