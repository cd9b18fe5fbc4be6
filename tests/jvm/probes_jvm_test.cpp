// The natives that set Java fields, and a few that return strings, called
// from Java in the real VM against the simulated devices and remote API.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "sim/devices/devices_sim.h"
#include "sim/oemrapi/qvrpc_sim.h"
#include "tests/jvm/jvm_harness.h"

namespace jvmtest {
namespace {

// Calls natives by name on one Java object and reads back results or static fields. The simulators
// are global state, so both are reset before each test and a test sets up whatever it needs
// itself.
class Probes : public JvmTest {
  protected:
    void SetUp() override {
        JvmTest::SetUp();
        simdev_reset();
        qvrpcsim_reset();
        ASSERT_NE(screen.object(), nullptr);
    }

    jmethodID method(const char* name, const char* sig) { return screen.method(name, sig); }
    // Each call is checked for an exception at once, as CheckJNI wants.
    jint callInt(const char* name, const char* sig, ...) {
        // The lookup fails the test if name and sig match no method. The arguments after sig are
        // passed on unchecked, so they must fit the descriptor; the other call helpers work the
        // same way.
        jmethodID m = method(name, sig);
        va_list args;
        va_start(args, sig);
        const jint r = env()->CallIntMethodV(screen.object(), m, args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        return r;
    }
    bool callBool(const char* name, const char* sig, ...) {
        jmethodID m = method(name, sig);
        va_list args;
        va_start(args, sig);
        const jboolean r = env()->CallBooleanMethodV(screen.object(), m, args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        // Just the value 1 counts as true, so another nonzero byte from a native would read as
        // false.
        return r == JNI_TRUE;
    }
    std::string callString(const char* name, const char* sig, ...) {
        jmethodID m = method(name, sig);
        va_list args;
        va_start(args, sig);
        jobject r = env()->CallObjectMethodV(screen.object(), m, args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        // Hands the local reference over to string(), which deletes it.
        return string(static_cast<jstring>(r));
    }
    void callVoid(const char* name, const char* sig, ...) {
        jmethodID m = method(name, sig);
        va_list args;
        va_start(args, sig);
        env()->CallVoidMethodV(screen.object(), m, args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
    }
    jint staticInt(const char* name) {
        jfieldID f = env()->GetStaticFieldID(screen.clazz(), name, "I");
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        const jint v = env()->GetStaticIntField(screen.clazz(), f);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        return v;
    }
    // Gives "<null>" for a Java null, so a test can tell it from an empty string. Otherwise it
    // consumes s, which must not be used afterwards.
    std::string string(jstring s) {
        if (s == nullptr) return "<null>";
        const char* chars = env()->GetStringUTFChars(s, nullptr);
        EXPECT_FALSE(env()->ExceptionCheck());
        std::string out = chars != nullptr ? chars : "";
        env()->ReleaseStringUTFChars(s, chars);
        env()->DeleteLocalRef(s);
        return out;
    }
    std::string staticString(const char* name) {
        jfieldID f = env()->GetStaticFieldID(screen.clazz(), name, "Ljava/lang/String;");
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        jobject v = env()->GetStaticObjectField(screen.clazz(), f);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        return string(static_cast<jstring>(v));
    }

    Natives screen;
};

// Three 16-bit values, 6 bytes in all, handed to the simulated device as the raw reply.
struct Sample {
    int16_t x, y, z;
};

TEST_F(Probes, GyroscopeNativesFillTheStaticFields) {
    simdev_add_device("/dev/gyro");
    // The negative values check sign extension: -5 is 0xFFFB in 16 bits and must reach the Java
    // int as -5, not 65531. 32767 is the largest value a field can hold.
    const Sample data{-5, 0, 300};
    const Sample still{1, -2, 32767};
    // The two request codes get different samples, so a native that used the wrong code or filled
    // the wrong fields would show up.
    simdev_set_reply("/dev/gyro", 0x8002A122, &data, sizeof data);
    simdev_set_reply("/dev/gyro", 0x8002A123, &still, sizeof still);
    callVoid("getGyroscopeInfoData", "()V");
    callVoid("getGyroscopeInfoStatic", "()V");
    EXPECT_EQ(staticInt("gyroscopeX"), -5);
    EXPECT_EQ(staticInt("gyroscopeY"), 0);
    EXPECT_EQ(staticInt("gyroscopeZ"), 300);
    EXPECT_EQ(staticInt("gyroscopeStaticX"), 1);
    EXPECT_EQ(staticInt("gyroscopeStaticY"), -2);
    EXPECT_EQ(staticInt("gyroscopeStaticZ"), 32767);
}

TEST_F(Probes, NvItemGoesToItsFieldAndBack) {
    // The zero and 0xFF bytes in the middle must each become a space, so the five bytes read as
    // "AB  C" and the text does not stop at the zero.
    const uint8_t reply[] = {'A', 'B', 0, 0xFF, 'C'};
    qvrpcsim_script_read(reply, sizeof reply, 5);
    EXPECT_TRUE(callBool("readNv114", "()Z"));
    EXPECT_EQ(staticString("m_nv114"), "AB  C");

    jstring data = env()->NewStringUTF("XYZ");
    ASSERT_FALSE(env()->ExceptionCheck());
    EXPECT_TRUE(callBool("writeNv114", "(Ljava/lang/String;II)Z", data, 0, 3));
    env()->DeleteLocalRef(data);
    EXPECT_TRUE(callBool("readNv114", "()Z"));
    // Compares just the three characters written; whatever follows them in the item is not
    // checked.
    EXPECT_EQ(staticString("m_nv114").substr(0, 3), "XYZ");
}

TEST_F(Probes, TextsFromFilesReachJavaEvenWhenNotModifiedUtf8) {
    const std::string appInfo = "board_id\nBRD-\xF0\x9F\x98\x80\n";
    simdev_add_file("/proc/app_info", appInfo.data(), appInfo.size());
    const std::string nfc = "OK\n";
    simdev_add_file("/proc/pn544/pn544_mmi", nfc.data(), nfc.size());
    EXPECT_EQ(callString("readBoardID", "()Ljava/lang/String;"), "BRD-????");
    EXPECT_EQ(callString("readNFC", "()Ljava/lang/String;"), "OK\n");
    // This test adds nothing for a camera sensor, so the query has to come back as its error text.
    EXPECT_EQ(callString("getCamSensorInfo", "(I)Ljava/lang/String;", 0), "query error");
}

TEST_F(Probes, FlashAndLightsThroughTheirNatives) {
    simdev_add_device("/dev/qv_led");
    EXPECT_EQ(callInt("turnOnCameraFlash", "()I"), 0);
    EXPECT_EQ(callInt("controlCameraFlash", "(I)I", 2), 0);
    EXPECT_EQ(callInt("turnOffCameraFlash", "()I"), 0);
    int32_t values[8];
    // The three calls above must leave exactly three values. The buffer has room for eight, and
    // index 1 belongs to the second call, whose argument was 2.
    ASSERT_EQ(simdev_sent("/dev/qv_led", 1, values, 8), 3u);
    EXPECT_EQ(values[1], 2);
    const jint handle = callInt("init_native_test", "()I");
    EXPECT_GT(handle, 0);
    // Checks only that the call with a fresh handle throws nothing; no light state is read back.
    callVoid("setLight_native_test", "(IIIIIII)V", handle, 0, -1, 0, 0, 0, 0);
}

}  // namespace
}  // namespace jvmtest
