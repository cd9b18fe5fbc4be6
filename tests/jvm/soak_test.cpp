// Soak: a million commands through the dispatcher thread with the real VM
// bound and a logger that drops lines; memory and global references must not
// grow. Then thousands of initMMIInterface/closeAutomation cycles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "diag/automation.h"
#include "jni/kolvane.h"
#include "sim/diag/diag_sim.h"
#include "tests/jvm/jvm_harness.h"

namespace jvmtest {
namespace {

long residentKiB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int globalRefs() {
    JNIEnv* e = mainEnv();
    jclass c = e->FindClass("kolvane/test/VmRefs");
    EXPECT_FALSE(e->ExceptionCheck());
    jmethodID m = e->GetStaticMethodID(c, "globalRefs", "()I");
    EXPECT_FALSE(e->ExceptionCheck());
    const jint n = e->CallStaticIntMethod(c, m);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        return -2;
    }
    e->DeleteLocalRef(c);
    return n;
}

class Soak : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::installDroppingLogger();
        setenv("KOLVANE_DIAG_ADDR", "127.0.0.1:0", 1);
        init = natives.method("initMMIInterface", "(Ljava/lang/Object;)I");
        close = natives.method("closeAutomation", "()V");
        ASSERT_NE(init, nullptr);
    }
    void attach(Peer& peer) {
        ASSERT_EQ(mainEnv()->CallIntMethod(natives.object(), init, peer.object()), 0);
        ASSERT_FALSE(mainEnv()->ExceptionCheck());
    }
    void detach() {
        mainEnv()->CallVoidMethod(natives.object(), close);
        ASSERT_FALSE(mainEnv()->ExceptionCheck());
    }
    long commands(long n) {
        const uint8_t req[] = {0x4B, 201, 0xCB, 0xFF, 7};  // SetVolume 7: one Java call
        uint8_t rsp[64];
        long answered = 0;
        for (long i = 0; i < n; ++i) {
            answered += diagsim_request(req, sizeof req, rsp, sizeof rsp, 5000) == 36 ? 1 : 0;
        }
        return answered;
    }

    Natives natives;
    jmethodID init = nullptr;
    jmethodID close = nullptr;
};

TEST_F(Soak, AMillionCommandsLeaveMemoryAndReferencesAsTheyWere) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "AddressSanitizer keeps freed memory in quarantine: the resident size says nothing";
#endif
    Peer peer;
    peer.setRecording(false);
    attach(peer);
    ASSERT_EQ(commands(50000), 50000);  // warm-up: code compiled, buffers grown
    // Counting references asks the VM for a thread dump, which loads classes of
    // its own the first time: done once before the baseline is taken.
    const int refs = globalRefs();
    ASSERT_GE(refs, 0);
    const long rss = residentKiB();
    ASSERT_EQ(commands(950000), 950000);
    const long grown = residentKiB() - rss;
    const int after = globalRefs();
    std::printf("resident memory grew by %ld KiB; global references %d -> %d\n", grown, refs,
                after);
    EXPECT_LT(grown, 1024);
    EXPECT_LE(after, refs);
    detach();
}

TEST_F(Soak, AttachCyclesLeaveOneGlobalReference) {
    Peer peer;
    attach(peer);
    detach();
    const int base = globalRefs();
    for (int i = 0; i < 10000; ++i) {
        attach(peer);
        detach();
    }
    // The bridge keeps exactly one reference to the bound object.
    EXPECT_EQ(globalRefs(), base);
}

}  // namespace
}  // namespace jvmtest
