// kolvane-phone as a process: started on a free port with a fresh sandbox,
// driven over the link, fed bad input, and stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/diag/link_client.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes request(uint16_t code, const Bytes& payload = {}) {
    Bytes out{0x4B, 201, static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)};
    for (uint8_t b : payload) out.push_back(b);
    return out;
}

class Phone : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kolvane-phone-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/sandbox").c_str(), 0755);
        const std::string portFile = dir + "/port";
        setenv("KOLVANE_DIAG_PORT_FILE", portFile.c_str(), 1);
        const std::string log = dir + "/phone.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string sandbox = dir + "/sandbox";
        const std::string keys = dir + "/keys";
        std::ofstream(keys) << "116 114 1\n";
        const char* argv[] = {KOLVANE_PHONE,   "--addr", "127.0.0.1:0", "--sandbox",
                              sandbox.c_str(), "--keys", keys.c_str(),  nullptr};
        ASSERT_EQ(
            posix_spawn(&pid, KOLVANE_PHONE, &actions, nullptr, const_cast<char**>(argv), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        unsetenv("KOLVANE_DIAG_PORT_FILE");
        for (int i = 0; i < 300 && port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(portFile);
            in >> port;
        }
        ASSERT_NE(port, 0) << "the phone did not come up";
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string log() {
        std::ifstream in(dir + "/phone.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir;
    pid_t pid = 0;
    int port = 0;
};

TEST_F(Phone, AnswersAsAPhoneWould) {
    diagtest::LinkClient pc(port);
    ASSERT_TRUE(pc.connected());
    EXPECT_EQ(pc.roundTrip(request(0xFFCC)).at(5), 15);       // GetMaxVolume
    EXPECT_EQ(pc.roundTrip(request(0xFFCB, {9})).at(4), 0);   // SetVolume within range
    EXPECT_EQ(pc.roundTrip(request(0xFFCB, {16})).at(4), 1);  // above GetMaxVolume
    EXPECT_EQ(pc.roundTrip(request(0xFF94)).at(5), 'N');      // GetNFCState: a text

    // Bluetooth: nothing found until it is on and a discovery ran.
    EXPECT_EQ(pc.roundTrip(request(0xFF89)).at(5), 0);
    pc.roundTrip(request(0xFF87, {1}));
    pc.roundTrip(request(0xFF88));
    const Bytes mac = pc.roundTrip(request(0xFF89));
    EXPECT_EQ(std::string(mac.begin() + 5, mac.begin() + 22), "00:1A:7D:DA:71:13");

    // Keys fed through the file while the key test runs.
    pc.roundTrip(request(0xFFB1));
    const Bytes keys = pc.roundTrip(request(0xFF9A));
    EXPECT_EQ(Bytes(keys.begin() + 5, keys.begin() + 8), (Bytes{116, 114, 1}));

    // The simulated proximity driver's type text.
    const Bytes type = pc.roundTrip(request(0xFFED));
    EXPECT_EQ(std::string(type.begin() + 5, type.begin() + 15), "KV-PROX-01");
}

TEST_F(Phone, SurvivesBadClientsAndServesTheNext) {
    {
        diagtest::LinkClient garbage(port);
        ASSERT_TRUE(garbage.sendRaw(Bytes{0x01, 0x02, 0x7D, 0x7E, 0x7E, 0xFF, 0x7E}));
        ASSERT_TRUE(garbage.sendRaw(Bytes{0x4B, 201}));  // and leaves mid-frame
    }
    {
        diagtest::LinkClient flood(port);
        ASSERT_TRUE(flood.sendRaw(Bytes(1 << 20, 0x41)));  // 1 MiB with no terminator
        ASSERT_TRUE(flood.sendRaw(Bytes{0x7E}));
        EXPECT_EQ(flood.roundTrip(request(0xFFCC)).size(), 37u);  // the next frame is fine
    }
    diagtest::LinkClient next(port);
    EXPECT_EQ(next.roundTrip(request(0xFFCC)).size(), 37u);
}

TEST_F(Phone, StopsCleanlyOnSigterm) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = 0;
    EXPECT_NE(log().find("kolvane-phone: stopped"), std::string::npos) << log();
}

}  // namespace
