/*
 * Drives the process-wide bridge against a real Java VM, with scripted peer objects that record
 * the calls reaching them. The fixture binds a new peer before each of its tests and then clears
 * the log. Work that needs a thread unknown to the VM runs through onNativeThread, and results
 * come back in captured variables to be checked on the main thread. The tests cover attaching and
 * detaching, replacing the peer, bytes and texts in both directions, and Java exceptions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "jni/kolvane.h"
#include "testkit/read_cases.h"
#include "tests/jvm/jvm_harness.h"

namespace jvmtest {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

SystemManager& bridge() {
    return Kolvane::gSystemManager;
}

// Asks how the VM sees the calling thread: JNI_OK if attached, JNI_EDETACHED if not. GetEnv does
// not attach, so asking changes nothing.
jint envStatusHere() {
    JNIEnv* env = nullptr;
    return vm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
}

class Bridge : public JvmTest {
  protected:
    void SetUp() override {
        JvmTest::SetUp();
        peer = std::make_unique<Peer>();
        // The bridge is shared by the tests and would otherwise still hold the peer of the one
        // before.
        bridge().setJavaObject(peer->object());
        log.clear();
    }
    std::unique_ptr<Peer> peer;
};

TEST(Load, VmRanOnLoadAndEveryPeerMethodWasBound) {
    EXPECT_EQ(Kolvane::sVM, vm());
    EXPECT_EQ(loadLines(), (Strings{"JNI_OnLoad", "SystemManager::init enter"}));
    EXPECT_NE(SystemManager_CheckIOInterface, nullptr);
    EXPECT_NE(SystemManager_GetFmState, nullptr);
    EXPECT_NE(SystemManager_CloseFileInPhone, nullptr);
    EXPECT_TRUE(complaints().empty()) << vmOutput();
}

TEST_F(Bridge, NativeThreadIsAttachedForTheCallAndDetachedAfter) {
    peer->scriptInt("SetVolume", 5);
    int result = 0;
    jint after = JNI_OK;
    onNativeThread([&] {
        // The status is taken on the same thread straight after the call, since attachment belongs
        // to a thread. It starts as JNI_OK, so the expected JNI_EDETACHED must come from the
        // query.
        result = bridge().SetVolume(7);
        after = envStatusHere();
    });
    EXPECT_EQ(result, 5);
    EXPECT_EQ(after, JNI_EDETACHED);
    EXPECT_EQ(peer->takeCalls(), "SetVolume(7)");
    // A thread attached without a name gets one of this form from the VM, which shows that the
    // method ran on the native thread and not on main.
    EXPECT_TRUE(std::regex_match(peer->lastThread(), std::regex("Thread-[0-9]+")))
        << peer->lastThread();
    const Strings lines = log.texts();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "kolvane: SetVolume called");
    // Of the seven lines, the first is checked above and the second is left open; the other five
    // are compared here.
    EXPECT_EQ(Strings(lines.begin() + 2, lines.end()),
              (Strings{"getJniEnv  (status == JNI_EDETACHED)", "getJniEnv  fffffffffffffff",
                       "callIntSetIntMethod   env", "callIntSetIntMethod   ccsscscscscsca",
                       "callIntSetIntMethod   bAttach"}));
}

TEST_F(Bridge, EachCallOnANativeThreadAttachesAnew) {
    onNativeThread([&] {
        bridge().GetMaxVolume();
        bridge().StartKeyTest();
        EXPECT_EQ(envStatusHere(), JNI_EDETACHED);
    });
    int attaches = 0;
    // The comparison adds 1 for a matching line and 0 for another, so two calls that each attach
    // give 2.
    for (const std::string& l : log.texts()) attaches += l == "getJniEnv  fffffffffffffff";
    EXPECT_EQ(attaches, 2);
    EXPECT_EQ(peer->takeCalls(), "GetMaxVolume()\nStartKeyTest()");
}

TEST_F(Bridge, JavaThreadIsUsedAsItIs) {
    peer->scriptInt("GetMaxVolume", 15);
    EXPECT_EQ(bridge().GetMaxVolume(), 15);
    // The bridge must not detach a thread it did not attach: the main thread still needs its
    // environment after the call.
    EXPECT_EQ(envStatusHere(), JNI_OK);
    EXPECT_TRUE(log.contains("getJniEnv  (JNI_OK == status)"));
    EXPECT_FALSE(log.contains("getJniEnv  (status == JNI_EDETACHED)"));
    EXPECT_EQ(peer->lastThread(), "main");
}

TEST_F(Bridge, SecondObjectReplacesTheFirstAndTheFirstIsReleased) {
    JNIEnv* e = env();
    // A weak reference tells whether anything, the bridge included, still holds the first peer.
    jclass weakClass = e->FindClass("java/lang/ref/WeakReference");
    ASSERT_FALSE(e->ExceptionCheck());
    jmethodID init = e->GetMethodID(weakClass, "<init>", "(Ljava/lang/Object;)V");
    ASSERT_FALSE(e->ExceptionCheck());
    jmethodID get = e->GetMethodID(weakClass, "get", "()Ljava/lang/Object;");
    ASSERT_FALSE(e->ExceptionCheck());
    jobject weak = e->NewObject(weakClass, init, peer->object());
    ASSERT_FALSE(e->ExceptionCheck());

    Peer second;
    bridge().setJavaObject(second.object());
    // Drops the test's own hold on the first peer. From here on, a reference kept by the bridge
    // would be what stops its collection.
    peer.reset();
    onNativeThread([] { bridge().StartDisplayTest(); });
    EXPECT_EQ(second.takeCalls(), "StartDisplayTest()");

    jclass systemClass = e->FindClass("java/lang/System");
    ASSERT_FALSE(e->ExceptionCheck());
    jmethodID gc = e->GetStaticMethodID(systemClass, "gc", "()V");
    ASSERT_FALSE(e->ExceptionCheck());
    bool collected = false;
    // System.gc is a request the VM may put off, so up to 20 rounds are allowed before the test
    // fails.
    for (int i = 0; i < 20 && !collected; ++i) {
        e->CallStaticVoidMethod(systemClass, gc);
        ASSERT_FALSE(e->ExceptionCheck());
        jobject still = e->CallObjectMethod(weak, get);
        ASSERT_FALSE(e->ExceptionCheck());
        collected = still == nullptr;
        // The reference returned by get is a strong one and would itself keep the peer alive
        // through the next round.
        if (still != nullptr) e->DeleteLocalRef(still);
    }
    EXPECT_TRUE(collected) << "the first peer is still referenced";
    e->DeleteLocalRef(weak);
    e->DeleteLocalRef(weakClass);
    e->DeleteLocalRef(systemClass);
    peer = std::make_unique<Peer>();  // for TearDown's bookkeeping
}

TEST_F(Bridge, ReplacingTheObjectDuringCommandsIsSafe) {
    peer->setRecording(false);
    Peer other;
    other.setRecording(false);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread diag([&] {
        while (!stop) {
            // An unscripted method answers 0 and a call that cannot reach Java gives -1, so the
            // count grows only with calls that got through.
            if (bridge().GetMaxVolume() == 0) ++answered;
        }
    });
    for (int i = 0; i < 300; ++i) bridge().setJavaObject(i % 2 ? peer->object() : other.object());
    while (answered < 100) std::this_thread::yield();
    stop = true;
    diag.join();
    // The other peer is local to this test, so the bridge is left with the one the fixture owns.
    bridge().setJavaObject(peer->object());
    EXPECT_GE(answered, 100);
}

using testkit::ReadCase;

class ReadBack : public Bridge, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBack, CopiesAtMost2000BytesAndReturnsJavasCount) {
    Bytes data(2000);
    // Neighbouring bytes differ and the pattern repeats only after 256 (1, 14, 27 and so on), so a
    // copy shifted by a few bytes shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
    peer->scriptRead(data);
    peer->scriptInt("readFileDataFromPhone", GetParam().javaCount);
    // The last 100 bytes lie beyond the 2000 that may be copied. Filled with 0xEE like the rest,
    // they show any write past that limit.
    Bytes out(2100, 0xEE);
    int result = 0;
    onNativeThread([&] { result = bridge().readFileDataFromPhone(3, out.data()); });
    // Java's count comes back as it is, even where it differs from the number of bytes copied.
    EXPECT_EQ(result, GetParam().javaCount);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], i < GetParam().copied ? data[i] : 0xEE) << "byte " << i;
    }
    // Java receives an array of 2000 bytes that starts with zeros, not with the 0xEE from the
    // caller's buffer.
    EXPECT_EQ(peer->takeCalls(),
              "readFileDataFromPhone(3,[2000:00000000000000000000000000000000...])");
}

INSTANTIATE_TEST_SUITE_P(Counts, ReadBack, ::testing::ValuesIn(testkit::kReadCases),
                         testkit::readCaseName);

TEST_F(Bridge, WriteHandsJavaExactlyTheBytes) {
    Bytes data(2000);
    // Counts down from 255 to 0 and starts again, so each byte value crosses over, including those
    // that are negative as a Java byte.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(255 - i % 256);
    peer->scriptInt("writeFileToPhone", 2000);
    int result = 0;
    onNativeThread([&] { result = bridge().writeFileToPhone(1, 2000, data.data()); });
    EXPECT_EQ(result, 2000);
    EXPECT_EQ(peer->lastBytes(), data);
    peer->takeCalls();

    // A length of 0 still calls Java, with an empty array, even though the pointer leads to 2000
    // bytes.
    onNativeThread([&] { result = bridge().writeFileToPhone(1, 0, data.data()); });
    EXPECT_EQ(peer->lastBytes(), Bytes{});
    EXPECT_EQ(peer->takeCalls(), "writeFileToPhone(1,0,[0:])");
}

TEST_F(Bridge, TextsCrossBothWays) {
    peer->scriptInt("openPhoneFile", 1);
    peer->scriptText("GetNFCState", "NFC \xC3\xA9tat");
    int opened = 0;
    std::unique_ptr<char[]> nfc;
    std::unique_ptr<char[]> mac;
    int bad = 0;
    onNativeThread([&] {
        opened = bridge().openPhoneFile(0, "sdcard/caf\xC3\xA9.txt");
        bridge().ConnectWifiAP("lab-ap");
        nfc.reset(bridge().GetNFCState());
        mac.reset(bridge().GetSearchBTMac());
        bad = bridge().PlayMusic("song\xF0\x9F\x8E\xB5.mp3");  // not modified UTF-8
    });
    EXPECT_EQ(opened, 1);
    ASSERT_NE(nfc, nullptr);
    EXPECT_STREQ(nfc.get(), "NFC \xC3\xA9tat");
    // No text was scripted for GetSearchBTMac, so Java returned null. The call is still in the
    // list below, while the refused PlayMusic is not.
    EXPECT_EQ(mac, nullptr);
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(peer->takeCalls(),
              "openPhoneFile(0,\"sdcard/caf\xC3\xA9.txt\")\nConnectTOAP(\"lab-ap\")\n"
              "GetNFCState()\nGetSearchBTMac()");
    EXPECT_TRUE(log.contains("kolvane: ssid =lab-ap"));
}

TEST_F(Bridge, KeyArrayGivesEightLowBytes) {
    const std::vector<jint> nine = {0x141, 2, 3, 4, 5, 6, 7, 8, 9};
    peer->scriptKeys(&nine);
    std::unique_ptr<unsigned char[]> keys;
    onNativeThread([&] { keys.reset(bridge().GetPressKeyValue()); });
    EXPECT_EQ(Bytes(keys.get(), keys.get() + 8), (Bytes{0x41, 2, 3, 4, 5, 6, 7, 8}));

    peer->scriptKeys(nullptr);
    onNativeThread([&] { keys.reset(bridge().GetPressKeyValue()); });
    EXPECT_EQ(Bytes(keys.get(), keys.get() + 8), Bytes(8, 0));
    EXPECT_TRUE(log.contains("------>>> mKeyValue is null"));
}

TEST_F(Bridge, JavaExceptionIsClearedBeforeTheThreadLeaves) {
    peer->scriptThrow("SetVibrator");
    peer->scriptThrow("GetSearchBTMac");
    int result = 0;
    // Starts as a pointer that is not null and is not read through, so the null expected below
    // must come from the call.
    char* mac = reinterpret_cast<char*>(1);
    onNativeThread([&] {
        result = bridge().SetVibrator(1);
        mac = bridge().GetSearchBTMac();
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(mac, nullptr);
    EXPECT_TRUE(log.contains("callIntSetIntMethod: Java exception cleared"));
    EXPECT_FALSE(env()->ExceptionCheck());
}

TEST(Harness, CheckJniComplaintsAreSeen) {
    // A JNI call with an exception pending: the VM must say so through the hook.
    JNIEnv* e = mainEnv();
    // Marks where the output ends now, so that the complaint found below was caused by this test.
    const std::size_t start = vmOutput().size();
    jclass missing = e->FindClass("no/such/Clazz");
    ASSERT_EQ(missing, nullptr);
    jclass object = e->FindClass("java/lang/Object");
    e->ExceptionClear();
    if (object != nullptr) e->DeleteLocalRef(object);
    EXPECT_FALSE(complaints(start).empty()) << vmOutput().substr(start);
}

}  // namespace
}  // namespace jvmtest
