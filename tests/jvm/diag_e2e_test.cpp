// The whole road of a command: a PC client on the loopback link, our diag
// service's thread, the handlers, the bridge and the Java application in a
// real VM, moving a file each way through the file transfer commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "sim/diag/diag_sim.h"
#include "testkit/diag_packet.h"
#include "testkit/peer.h"
#include "testkit/temp_dir.h"
#include "tests/jvm/jvm_harness.h"

namespace jvmtest {
namespace {

using Bytes = std::vector<uint8_t>;

using testkit::request;

// Builds the payload of a 0xFF9D request: one selector byte, the path's characters, then a zero
// byte to end the path. The pull test sends selector 0 and the push test 1, so withPath(0,
// "pull.bin") is 10 bytes long.
Bytes withPath(uint8_t selector, const std::string& path) {
    Bytes out{selector};
    for (char c : path) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
    return out;
}

// The seed fixes the sequence, so a failing run can be repeated with the same bytes. The cast
// keeps the low 8 bits of each number drawn.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads four bytes, lowest first: D0 07 00 00 gives 2000. The top byte is cast before its shift
// because it would otherwise be promoted to int, where a value of 128 or more shifted by 24 does
// not fit. There is no bounds check, so callers assert the reply's size first.
uint32_t u32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class EndToEnd : public JvmTest {
  protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_FALSE(sandbox.empty());
        // Port 0 lets the system pick a free port, which is why the tests ask diagsim_port() for
        // the number. The variable has to be set before initMMI is called, after which the service
        // must be running.
        setenv("KOLVANE_DIAG_ADDR", "127.0.0.1:0", 1);

        JNIEnv* e = env();
        initMMI = natives.method("initMMIInterface", "(Ljava/lang/Object;)I");
        closeMMI = natives.method("closeAutomation", "()V");
        ASSERT_NE(initMMI, nullptr);

        peer.useFiles(sandbox);
        peer.setRecording(false);
        ASSERT_EQ(e->CallIntMethod(natives.object(), initMMI, peer.object()), 0);
        ASSERT_FALSE(e->ExceptionCheck());
        ASSERT_TRUE(diagsim_running());
    }
    void TearDown() override {
        JNIEnv* e = env();
        e->CallVoidMethod(natives.object(), closeMMI);
        EXPECT_FALSE(e->ExceptionCheck());
        EXPECT_FALSE(diagsim_running());
        unsetenv("KOLVANE_DIAG_ADDR");
        // The base class comes last so that VM complaints made while closing still count against
        // this test.
        JvmTest::TearDown();
    }

    // dir must stay declared before sandbox, which is initialised from it, and before peer, so
    // that the directory is destroyed after the Java object's handle.
    const testkit::TempDir dir{"kolvane-e2e"};
    const std::string sandbox = dir.path();
    Peer peer;
    Natives natives;
    jmethodID initMMI = nullptr;
    jmethodID closeMMI = nullptr;
};

TEST_F(EndToEnd, PullFetchesTheWholeFile) {
    const Bytes content = randomBytes(300 * 1024 + 123, 1);
    std::ofstream(sandbox + "/pull.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));

    testkit::Peer pc(diagsim_port());
    testkit::Answer rsp = pc.roundTrip(request(0xFF9D, withPath(0, "pull.bin")));
    ASSERT_EQ(rsp.size(), 40u);
    ASSERT_EQ(rsp[4], 0);

    Bytes got;
    for (int reads = 0;; ++reads) {
        ASSERT_LT(reads, 1000);
        rsp = pc.roundTrip(request(0xFF9E));
        ASSERT_EQ(rsp.size(), 2010u);
        ASSERT_EQ(rsp[4], 0);
        const uint32_t n = u32(rsp, 6);
        ASSERT_LE(n, 2000u);
        got.insert(got.end(), rsp.begin() + 10, rsp.begin() + 10 + n);
        if (rsp[5] == 0) break;  // sampled before the read: this chunk was the last
    }
    rsp = pc.roundTrip(request(0xFFA1));
    ASSERT_EQ(rsp.size(), 36u);
    EXPECT_EQ(rsp[4], 0);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
}

TEST_F(EndToEnd, PushStoresTheWholeFile) {
    const Bytes content = randomBytes(256 * 1024 + 77, 2);
    testkit::Peer pc(diagsim_port());
    ASSERT_EQ(pc.roundTrip(request(0xFF9D, withPath(1, "push.bin"))).at(4), 0);
    for (std::size_t at = 0; at < content.size(); at += 2000) {
        const std::size_t n = std::min<std::size_t>(2000, content.size() - at);
        Bytes payload{1, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8), 0, 0};
        payload.insert(payload.end(), content.begin() + static_cast<long>(at),
                       content.begin() + static_cast<long>(at + n));
        const testkit::Answer rsp = pc.roundTrip(request(0xFF9F, payload));
        ASSERT_EQ(rsp.size(), 36u);
        ASSERT_EQ(rsp[4], 0) << "chunk at " << at;
    }
    ASSERT_EQ(pc.roundTrip(request(0xFFA1)).at(4), 0);
    EXPECT_TRUE(readFile(sandbox + "/push.bin") == content);
}

TEST_F(EndToEnd, PathsLeavingTheSandboxAreRefused) {
    testkit::Peer pc(diagsim_port());
    // "out/hostname" is relative and has no "..", so only following this link shows that it leaves
    // the sandbox. In "a/../../b" the first ".." merely undoes "a" and the second one climbs out.
    ASSERT_EQ(symlink("/etc", (sandbox + "/out").c_str()), 0);
    for (const char* path : {"../pull.bin", "/etc/hostname", "out/hostname", "a/../../b"}) {
        EXPECT_EQ(pc.roundTrip(request(0xFF9D, withPath(0, path))).at(4), 3) << path;
    }
    // 0xFFA0 takes the path without a selector byte, and its refusal is status 1 where the open
    // answers 3.
    const Bytes deleteOutside{'.', '.', '/', 'x', 0};
    EXPECT_EQ(pc.roundTrip(request(0xFFA0, deleteOutside)).at(4), 1);
}

}  // namespace
}  // namespace jvmtest
