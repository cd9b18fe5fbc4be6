/*
 * Drives the SystemManager call routines against a fake JVM and checks results, recorded Java
 * calls, attach and detach counts, references and log lines. A routine first needs a bound object
 * and a method id, then gets an environment from getJniEnv, which attaches a detached thread and
 * reports that through a flag. It builds its Java arguments, makes the call, clears an exception
 * if there is one, and detaches only if the flag was set. Failures come back as -1. Tests start on
 * a thread unknown to the JVM, so those that need a Java thread attach it themselves and detach it
 * at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "testkit/read_cases.h"
#include "tests/fakejni/fixture.h"

namespace fakejni {
namespace {

using Strings = std::vector<std::string>;

// Builds the line getJniEnv logs for the VM pointer. The cast keeps the low 32 bits, so on a
// 64-bit host 0x7f12345678 becomes 0x12345678; the expected text has to be cut the same way to
// match.
std::string vmLine(JavaVM* vm) {
    char line[64];
    std::snprintf(line, sizeof line, "CSystemManager::getJniEnv = 0x%x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(vm)));
    return line;
}

// Fills the method slots but binds no object, so a test that wants calls to reach Java must run
// bindPeer(sm) first.
class Calls : public FakeVmTest {
  protected:
    void SetUp() override {
        FakeVmTest::SetUp();
        bindSlots();
    }
    SystemManager sm;
};

// With valid method ids the object is the one thing lacking, so each routine must give up before
// asking for an environment. The void routines have no result to check; the zero GetEnv count and
// the empty call list cover them.
TEST_F(Calls, WithNoObjectBoundNoRoutineTouchesTheVm) {
    const unsigned char data[1] = {0};
    unsigned char out[2000] = {};
    EXPECT_EQ(sm.callIntMethod(SystemManager_GetMaxVolume), -1);
    EXPECT_EQ(sm.callFloatMethod(SystemManager_GetMaxVolume), -1.0f);
    sm.callVoidMethod(SystemManager_GetMaxVolume);
    sm.callVoidSetBoolMethod(SystemManager_SetVolume, 1);
    sm.callVoidSetIntMethod(SystemManager_SetVolume, 1);
    EXPECT_EQ(sm.callIntSetIntMethod(SystemManager_SetVolume, 1), -1);
    EXPECT_EQ(sm.callIntSetIntIntMethod(SystemManager_CheckIOInterface, 1, 2), -1);
    EXPECT_EQ(sm.callIntSetIntIntIntMethod(SystemManager_SetLoopTest, 1, 2, 3), -1);
    EXPECT_EQ(sm.callIntSetInt4Method(SystemManager_SetCameraParameters, 1, 2, 3, 4), -1);
    EXPECT_EQ(sm.callIntSetInt5Method(SystemManager_SetAudioLoop, 1, 2, 3, 4, 5), -1);
    EXPECT_EQ(sm.callIntSetIntStringMethod(SystemManager_SetMicInType, 1, "a"), -1);
    EXPECT_EQ(sm.callIntSetStringMethod(SystemManager_DeleteFileInPhone, "a"), -1);
    EXPECT_EQ(sm.callIntSetInt2ByteArrayMethod(SystemManager_WriteFileToPhone, 1, 1, data), -1);
    EXPECT_EQ(sm.callIntSetIntByteArrayMethod(SystemManager_ReadFileDataFromPhone, 1, out), -1);
    EXPECT_EQ(jvm.getEnvCalls(), 0);
    EXPECT_TRUE(jvm.calls().empty());
    // The string and byte array routines log their entry before they check the object, so these
    // four lines appear although nothing was called. The plain integer routines stay silent.
    EXPECT_EQ(lines(),
              (Strings{
                  "enter com.qelvor.system.cpp .SystemManager::callIntSetIntStringMethod ...",
                  "enter com.qelvor.system.cpp .SystemManager::callIntSetStringMethod ...",
                  "enter com.qelvor.system.cpp .SystemManager::callIntSetInt2ByteArrayMethod ...",
                  "enter com.qelvor.system.cpp .SystemManager::callIntSetIntByteArrayMethod ...",
              }));
}

// A peer is bound here, so the null id alone causes the -1, again before GetEnv is asked.
TEST_F(Calls, NullMethodIdIsTreatedAsNoObject) {
    bindPeer(sm);
    EXPECT_EQ(sm.callIntSetIntMethod(nullptr, 7), -1);
    EXPECT_EQ(jvm.getEnvCalls(), 0);
}

// Follows the full path on a detached thread: GetEnv reports it detached, getJniEnv attaches it,
// the call runs, and the routine undoes its own attachment. The final bAttach log line belongs to
// that last step.
TEST_F(Calls, NativeThreadIsAttachedForTheCallAndDetachedOnce) {
    bindPeer(sm);
    jvm.intResults["SetVolume"] = 5;
    EXPECT_EQ(sm.callIntSetIntMethod(SystemManager_SetVolume, 7), 5);
    EXPECT_EQ(jvm.attachCalls(), 1);
    EXPECT_EQ(jvm.detachCalls(), 1);
    ASSERT_EQ(jvm.calls().size(), 1u);
    EXPECT_EQ(jvm.calls()[0].args, Strings{"7"});
    EXPECT_EQ(lines(),
              (Strings{vmLine(jvm.vm()), "getJniEnv  (status == JNI_EDETACHED)",
                       "getJniEnv  fffffffffffffff", "callIntSetIntMethod   env",
                       "callIntSetIntMethod   ccsscscscscsca", "callIntSetIntMethod   bAttach"}));
}

// A thread that was attached beforehand must stay attached, since detaching it would take the
// environment away from its owner. The log shows the same call without the bAttach line. The
// result is 0 because no intResults entry was set for SetVolume.
TEST_F(Calls, JavaThreadIsNeitherAttachedNorDetached) {
    bindPeer(sm);
    jvm.attachThisThread();
    EXPECT_EQ(sm.callIntSetIntMethod(SystemManager_SetVolume, 7), 0);
    EXPECT_EQ(jvm.attachCalls(), 0);
    EXPECT_EQ(jvm.detachCalls(), 0);
    EXPECT_EQ(lines(),
              (Strings{vmLine(jvm.vm()), "getJniEnv  (JNI_OK == status)",
                       "callIntSetIntMethod   env", "callIntSetIntMethod   ccsscscscscsca"}));
    jvm.detachThisThread();
}

// Walks through the four outcomes in turn: already attached, attached by this call, attach
// refused, and a GetEnv error. The flag tells the caller whether it owes a detach, so it must be
// written on each path.
TEST_F(Calls, GetJniEnvAnswers) {
    // Starts as true so that the first check proves getJniEnv writes false rather than leaving the
    // flag alone.
    bool attached = true;
    jvm.attachThisThread();
    EXPECT_EQ(sm.getJniEnv(attached), jvm.env());
    EXPECT_FALSE(attached);
    jvm.detachThisThread();

    EXPECT_EQ(sm.getJniEnv(attached), jvm.env());
    EXPECT_TRUE(attached);
    // getJniEnv attached the thread and leaves the detach to its caller. Without this line the
    // next step would find an environment and never try to attach.
    jvm.vm()->DetachCurrentThread();

    // No attachment was made, so the flag goes back to false and the caller has nothing to detach.
    jvm.attachResult = JNI_ERR;
    EXPECT_EQ(sm.getJniEnv(attached), nullptr);
    EXPECT_FALSE(attached);

    jvm.getEnvStatus = JNI_EVERSION;
    EXPECT_EQ(sm.getJniEnv(attached), nullptr);
    EXPECT_FALSE(attached);
}

// Without an environment every routine gives its no-environment value; the
// traced ones still log the line after the call step, and nothing is detached.
struct NoEnv {
    const char* what;
    // Forces the GetEnv status; nullopt lets the fake answer from the real state of the thread,
    // which is detached here and so leads on to the attach step.
    std::optional<jint> getEnv;
    jint attach;
};

void PrintTo(const NoEnv& c, std::ostream* os) {
    *os << c.what;
}

class NoEnvironment : public Calls, public ::testing::WithParamInterface<NoEnv> {};

// Covers both ways to end up without an environment, with a peer bound and valid ids so that the
// earlier checks pass.
TEST_P(NoEnvironment, RoutinesAnswerMinusOneWithoutCallingJava) {
    bindPeer(sm);
    jvm.getEnvStatus = GetParam().getEnv;
    jvm.attachResult = GetParam().attach;
    unsigned char out[2000] = {};
    EXPECT_EQ(sm.callIntMethod(SystemManager_GetMaxVolume), -1);
    EXPECT_EQ(sm.callFloatMethod(SystemManager_GetMaxVolume), -1.0f);
    EXPECT_EQ(sm.callIntSetIntMethod(SystemManager_SetVolume, 7), -1);
    EXPECT_EQ(sm.callIntSetStringMethod(SystemManager_DeleteFileInPhone, "x"), -1);
    EXPECT_EQ(sm.callIntSetIntByteArrayMethod(SystemManager_ReadFileDataFromPhone, 1, out), -1);
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_EQ(jvm.detachCalls(), 0);
    // This line is logged whether or not the call was made, so its presence in a log does not
    // prove that Java was reached. The env line does, and it must be absent.
    EXPECT_TRUE(log.contains("callIntSetIntMethod   ccsscscscscsca"));
    EXPECT_FALSE(log.contains("callIntSetIntMethod   env"));
    EXPECT_FALSE(log.contains("callIntSetIntMethod   bAttach"));
}

// GetEnvError pairs the error with an attach that would succeed: if a routine attached on any
// status but JNI_OK, it would get an environment and its call would be recorded.
INSTANTIATE_TEST_SUITE_P(Env, NoEnvironment,
                         ::testing::Values(NoEnv{"GetEnvError", JNI_EVERSION, JNI_OK},
                                           NoEnv{"AttachFails", std::nullopt, JNI_ERR}),
                         [](const auto& p) { return std::string(p.param.what); });

// Distinct values per position expose swapped arguments, -2 checks that the sign survives, and
// 65536 would turn into 0 if it passed through 16 bits.
TEST_F(Calls, IntArgumentsArriveInOrder) {
    bindPeer(sm);
    jvm.attachThisThread();
    sm.callIntSetIntIntMethod(SystemManager_CheckIOInterface, 1, -2);
    sm.callIntSetIntIntIntMethod(SystemManager_SetLoopTest, 1, 2, 3);
    sm.callIntSetInt4Method(SystemManager_SetCameraParameters, 4, 3, 2, 1);
    sm.callIntSetInt5Method(SystemManager_SetAudioLoop, 5, 6, 7, 8, 9);
    sm.callVoidSetBoolMethod(SystemManager_SetVolume, 1);
    sm.callVoidSetIntMethod(SystemManager_SetVolume, 65536);
    const std::vector<Call> calls = jvm.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].args, (Strings{"1", "-2"}));
    EXPECT_EQ(calls[1].args, (Strings{"1", "2", "3"}));
    EXPECT_EQ(calls[2].args, (Strings{"4", "3", "2", "1"}));
    EXPECT_EQ(calls[3].args, (Strings{"5", "6", "7", "8", "9"}));
    EXPECT_EQ(calls[4].args, (Strings{"1"}));
    EXPECT_EQ(calls[5].args, (Strings{"65536"}));
    EXPECT_TRUE(log.contains("Kolvane: callVoidSetBoolMethod  end"));
    jvm.detachThisThread();
}

// The Java string is a local reference. On a thread that stays attached it would pile up until
// control returns to Java, so the routine has to delete it itself; the count before and after
// shows that it did.
TEST_F(Calls, TextRoutinesMakeTheStringAndDeleteIt) {
    bindPeer(sm);
    jvm.attachThisThread();
    const int before = jvm.liveLocalRefs();
    jvm.intResults["openPhoneFile"] = 3;
    EXPECT_EQ(sm.callIntSetIntStringMethod(SystemManager_OpenPhoneFile, 1, "sd/a.txt"), 3);
    EXPECT_EQ(sm.callIntSetStringMethod(SystemManager_DeleteFileInPhone, "sd/b.txt"), 0);
    ASSERT_EQ(jvm.calls().size(), 2u);
    EXPECT_EQ(jvm.calls()[0].args, (Strings{"1", "\"sd/a.txt\""}));
    EXPECT_EQ(jvm.calls()[1].args, (Strings{"\"sd/b.txt\""}));
    EXPECT_EQ(jvm.liveLocalRefs(), before);
    jvm.detachThisThread();
}

// When NewStringUTF fails it returns null with an exception pending. The routine must clear that,
// skip the call and still detach the thread it attached.
TEST_F(Calls, TextThatCannotBeMadeIsNotSentToJava) {
    bindPeer(sm);
    jvm.failNewStringUTF = true;
    EXPECT_EQ(sm.callIntSetStringMethod(SystemManager_DeleteFileInPhone, "a"), -1);
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_EQ(jvm.exceptionsCleared(), 1);
    EXPECT_EQ(jvm.detachCalls(), 1);
    EXPECT_TRUE(log.contains("callIntSetStringMethod   ccsscscscscsca"));
}

// The first text holds a four-byte sequence, legal in standard UTF-8 but not in the modified form,
// which writes such characters as two three-byte surrogates. The second is a continuation byte
// with no lead byte, and the third is null.
TEST_F(Calls, InvalidModifiedUtf8NeverReachesNewStringUtf) {
    bindPeer(sm);
    EXPECT_EQ(sm.callIntSetIntStringMethod(SystemManager_OpenPhoneFile, 0, "a\xF0\x9F\x98\x80"),
              -1);
    EXPECT_EQ(sm.callIntSetStringMethod(SystemManager_DeleteFileInPhone, "\x80"), -1);
    EXPECT_EQ(sm.callIntSetStringMethod(SystemManager_DeleteFileInPhone, nullptr), -1);
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_TRUE(
        log.contains("callIntSetStringMethod: text is not valid modified UTF-8, Java not called"));
    // The text is judged after the thread was attached, so each of the three refusals still has to
    // detach.
    EXPECT_EQ(jvm.detachCalls(), 3);
}

// SetVolume is set to give 5 and also to throw; the exception wins and the answer is -1. A caller
// therefore sees a throwing method just as it sees an unbound object.
TEST_F(Calls, JavaExceptionIsClearedAndAnsweredAsUnreachable) {
    bindPeer(sm);
    jvm.throwing = {"SetVolume", "GetMaxVolume", "deleteFileInPhone", "readFileDataFromPhone"};
    jvm.intResults["SetVolume"] = 5;
    unsigned char out[4] = {9, 9, 9, 9};
    jvm.readFill = {1, 2, 3, 4};
    EXPECT_EQ(sm.callIntSetIntMethod(SystemManager_SetVolume, 7), -1);
    EXPECT_EQ(sm.callIntMethod(SystemManager_GetMaxVolume), -1);
    EXPECT_EQ(sm.callIntSetStringMethod(SystemManager_DeleteFileInPhone, "a"), -1);
    EXPECT_EQ(sm.callIntSetIntByteArrayMethod(SystemManager_ReadFileDataFromPhone, 1, out), -1);
    // The fake had bytes to hand over, but after an exception the array is not copied and the
    // caller's buffer keeps its contents.
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(jvm.exceptionsCleared(), 4);
    EXPECT_TRUE(log.contains("callIntSetIntMethod: Java exception cleared"));
    EXPECT_EQ(jvm.detachCalls(), 4);
}

using testkit::ReadCase;

class ReadBack : public Calls, public ::testing::WithParamInterface<ReadCase> {};

// The count Java returns is passed on unchanged, while the copy is capped at 2000 bytes, the size
// of the array handed to Java. A caller that trusts a larger result would read past what was
// written.
TEST_P(ReadBack, CopiesTheCountJavaGaveButNeverMoreThan2000) {
    bindPeer(sm);
    jvm.readFill.resize(2000);
    // Values run from 1 to 251 and then repeat. A period of 251 rather than 256 means a block
    // shifted by 256 bytes shows: index 0 holds 1, index 256 holds 6.
    for (std::size_t i = 0; i < 2000; ++i) jvm.readFill[i] = static_cast<jbyte>(i % 251 + 1);
    jvm.intResults["readFileDataFromPhone"] = GetParam().javaCount;

    // The buffer is 100 bytes longer than the limit and filled with a marker, so a copy that runs
    // past 2000, or past a shorter count, is caught.
    std::vector<unsigned char> out(2100, 0xEE);
    EXPECT_EQ(sm.readFileDataFromPhone(4, out.data()), GetParam().javaCount);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char want =
            i < GetParam().copied ? static_cast<unsigned char>(i % 251 + 1) : 0xEE;
        ASSERT_EQ(out[i], want) << "byte " << i;
    }
    ASSERT_EQ(jvm.calls().size(), 1u);
    EXPECT_EQ(jvm.calls()[0].args, (Strings{"4", "[2000]"}));
    EXPECT_EQ(lines().back(), "callIntSetIntByteArrayMethod   bAttach");
}

INSTANTIATE_TEST_SUITE_P(Counts, ReadBack, ::testing::ValuesIn(testkit::kReadCases),
                         testkit::readCaseName);

// This early exit does detach the thread, but without logging the bAttach line, so the allocation
// message is the last one.
TEST_F(Calls, ReadArrayThatCannotBeMadeLogsOnlyItsMessage) {
    bindPeer(sm);
    jvm.failNewByteArray = true;
    unsigned char out[2000] = {};
    EXPECT_EQ(sm.readFileDataFromPhone(1, out), -1);
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_EQ(jvm.detachCalls(), 1);
    EXPECT_EQ(
        lines(),
        (Strings{"enter com.qelvor.system.cpp .SystemManager::callIntSetIntByteArrayMethod ...",
                 vmLine(jvm.vm()), "getJniEnv  (status == JNI_EDETACHED)",
                 "getJniEnv  fffffffffffffff", "callIntSetIntByteArrayMethod   env",
                 "Couldn't allocate byte array for file data"}));
}

// If the array elements cannot be reached, the routine still returns Java's count of 3 though it
// copied nothing; the result alone does not tell a caller that the buffer was filled.
TEST_F(Calls, ReadElementsUnavailableLeaveTheBufferAlone) {
    bindPeer(sm);
    jvm.failGetByteArrayElements = true;
    jvm.readFill = {1, 2, 3};
    unsigned char out[3] = {7, 7, 7};
    EXPECT_EQ(sm.readFileDataFromPhone(1, out), 3);
    EXPECT_EQ(out[0], 7);
}

// The bytes are i * 7 cut to eight bits, so index 37 gives 259 and is stored as 3; values above
// 127 check that the signed jbyte keeps the bit pattern. A length of 0 is a real call to Java, not
// a shortcut.
TEST_F(Calls, WriteSendsExactlyTheBytesGiven) {
    bindPeer(sm);
    std::vector<unsigned char> data(2000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    jvm.intResults["writeFileToPhone"] = 2000;
    EXPECT_EQ(sm.writeFileToPhone(2, 2000, data.data()), 2000);
    EXPECT_EQ(sm.writeFileToPhone(2, 0, data.data()), 2000);
    const std::vector<Call> calls = jvm.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (Strings{"2", "2000", "[2000]"}));
    EXPECT_EQ(std::vector<jbyte>(data.begin(), data.end()), calls[0].bytes);
    EXPECT_EQ(calls[1].args, (Strings{"2", "0", "[0]"}));  // an empty array, count 0
}

TEST_F(Calls, WriteArrayThatCannotBeMadeIsReported) {
    bindPeer(sm);
    const unsigned char data[2] = {1, 2};
    jvm.failNewByteArray = true;
    EXPECT_EQ(sm.writeFileToPhone(1, 2, data), -1);
    // Allocation works again from here, so the second -1 comes from the negative length alone.
    jvm.failNewByteArray = false;
    EXPECT_EQ(sm.writeFileToPhone(1, -1, data), -1);  // no array of negative size is asked for
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_EQ(jvm.detachCalls(), 2);
    EXPECT_FALSE(log.contains("callIntSetInt2ByteArrayMethod   bAttach"));
    EXPECT_TRUE(log.contains("Couldn't allocate byte array for file data"));
}

// Uses one routine of each kind that creates Java objects: strings in, byte arrays both ways, and
// an int array and a string coming back. It has to run on an attached thread, because detaching
// would free the local references and hide a leak.
TEST_F(Calls, RoutinesLeaveNoLocalReferenceOnAJavaThread) {
    bindPeer(sm);
    jvm.attachThisThread();
    const int before = jvm.liveLocalRefs();
    unsigned char buf[2000] = {};
    jvm.keyResult = std::vector<jint>{1, 2};
    jvm.textResults["GetNFCState"] = std::string("on");
    sm.callIntMethod(SystemManager_GetMaxVolume);
    sm.callIntSetIntStringMethod(SystemManager_SetMicInType, 1, "mic");
    sm.readFileDataFromPhone(1, buf);
    sm.writeFileToPhone(1, 10, buf);
    sm.PlayMusic("song.mp3");
    // The key values and the text come back in memory from new[] that the caller owns, so they are
    // released here with delete[].
    delete[] sm.GetPressKeyValue();
    delete[] sm.GetNFCState();
    EXPECT_EQ(jvm.liveLocalRefs(), before);
    jvm.detachThisThread();
}

// setJavaObject keeps a global reference and must drop the previous one, or each rebinding would
// pin another peer. It needs an environment on the current thread, hence the attach.
TEST_F(Calls, SecondObjectReplacesTheFirst) {
    jvm.attachThisThread();
    jobject first = jvm.newPeer();
    jobject second = jvm.newPeer();
    sm.setJavaObject(first);
    EXPECT_EQ(jvm.liveGlobalRefs(), 1);
    sm.setJavaObject(second);
    EXPECT_EQ(jvm.deletedGlobalRefs(), 1);
    EXPECT_EQ(jvm.liveGlobalRefs(), 1);
    jvm.detachThisThread();

    // Called after the detach, when local references from that thread are gone; the call still
    // reaches the second peer because the global reference outlives them.
    sm.GetMaxVolume();
    ASSERT_EQ(jvm.calls().size(), 1u);
    EXPECT_EQ(jvm.calls()[0].object, 2);
    EXPECT_TRUE(log.contains("setJavaObject setJavaObject"));
}

// The old peer is not kept as a fallback: when no new reference can be made, the manager ends up
// with no object.
TEST_F(Calls, ObjectSetWithoutAnEnvironmentBecomesNull) {
    bindPeer(sm);
    jvm.getEnvStatus = JNI_EDETACHED;  // setJavaObject never attaches
    sm.setJavaObject(jvm.newPeer());
    // GetEnv answers normally again, so the -1 below comes from the null object, and the zero
    // attach count shows the routine stopped before it wanted an environment.
    jvm.getEnvStatus.reset();
    EXPECT_EQ(sm.GetMaxVolume(), -1);
    EXPECT_EQ(jvm.attachCalls(), 0);
}

// Deleting a global reference needs an environment, and the destructor uses one if the thread has
// it but does not attach to get it. The first scope ends on an attached thread, the second on a
// detached one.
TEST_F(Calls, DestructorReleasesTheObjectOnlyWithAnEnvironment) {
    {
        SystemManager unloading;
        bindPeer(unloading);
        jvm.attachThisThread();
    }
    EXPECT_EQ(jvm.deletedGlobalRefs(), 1);
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
    jvm.detachThisThread();
    // Resets the counters so that the deletion from the first half is not counted in the second.
    jvm.clearRecords();
    {
        SystemManager unloading;
        bindPeer(unloading);
    }
    EXPECT_EQ(jvm.deletedGlobalRefs(), 0);  // this thread has no environment: left as it is
    EXPECT_EQ(jvm.attachCalls(), 0);
}

// Four threads making 50 calls each give 200 attaches, and each must be matched by one detach. If
// the attached flag were shared in the manager instead of held per call, one thread could
// overwrite another's and the two counts would drift apart.
TEST_F(Calls, ThreadsKeepTheirOwnAttachedFlag) {
    bindPeer(sm);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this] {
            for (int k = 0; k < 50; ++k) sm.SetVolume(k);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(jvm.attachCalls(), 200);
    EXPECT_EQ(jvm.detachCalls(), 200);
}

}  // namespace
}  // namespace fakejni
