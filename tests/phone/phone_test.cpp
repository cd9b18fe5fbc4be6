// kolvane-phone as a process: driven over the link, fed bad input, and
// stopped by a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "testkit/link_client.h"
#include "testkit/net.h"
#include "testkit/peer.h"
#include "testkit/temp_dir.h"
#include "tests/phone/file_requests.h"
#include "tests/phone/phone_fixture.h"

namespace phonetest {
namespace {

TEST_F(Phone, AnswersAsAPhoneWould) {
    testkit::Peer pc(port);
    EXPECT_EQ(pc.roundTrip(request(0xFFCC)).at(5), 15);       // GetMaxVolume
    EXPECT_EQ(pc.roundTrip(request(0xFFCB, {9})).at(4), 0);   // SetVolume within range
    EXPECT_EQ(pc.roundTrip(request(0xFFCB, {16})).at(4), 1);  // above GetMaxVolume
    EXPECT_EQ(pc.roundTrip(request(0xFF94)).at(5), 'N');      // GetNFCState: a text

    // Bluetooth: nothing found until it is on and a discovery ran.
    EXPECT_EQ(pc.roundTrip(request(0xFF89)).at(5), 0);
    pc.roundTrip(request(0xFF87, {1}));
    pc.roundTrip(request(0xFF88));
    const Bytes mac = pc.roundTrip(request(0xFF89));
    EXPECT_EQ(std::string(mac.begin() + 5, mac.begin() + 22), "02:1A:7D:DA:71:13");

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
    testkit::Peer next(port);
    EXPECT_EQ(next.roundTrip(request(0xFFCC)).size(), 37u);
}

// Port 0 takes a free port: the phone says which, as the port file holds it.
TEST_F(Phone, SaysTheAddressItServesOn) {
    EXPECT_NE(log().find("diag service: serving on 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos)
        << log();
}

TEST_F(Phone, StopsCleanlyOnSigterm) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = 0;
    EXPECT_NE(log().find("kolvane-phone: stopped"), std::string::npos) << log();
}

}  // namespace
}  // namespace phonetest

namespace phonetest {
namespace {

// Long enough for a loaded machine; a phone that waits on a client or a FIFO
// never answers at all.
constexpr auto kPrompt = std::chrono::seconds(5);

// kolvane-phone started with args; its exit code and what it said, or -1
// when it was still running after the wait (then it is stopped).
std::pair<int, std::string> runPhone(std::vector<std::string> args, const std::string& dir,
                                     int waitMs = 5000) {
    const std::string err = dir + "/args.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(KOLVANE_PHONE)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int code = -1;
    if (posix_spawn(&child, KOLVANE_PHONE, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        for (int i = 0; i < waitMs / 20; ++i) {
            if (waitpid(child, &status, WNOHANG) == child) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (code == -1) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(err);
    return {code,
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

TEST(PhoneArguments, MistakesAreOneLineNamingTheOption) {
    testkit::TempDir dir("kolvane-phone-args");
    const std::string sandbox = dir.path();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--addr", "127.0.0.1:0", "--sandbox", "/nonexistent"},
         "--sandbox /nonexistent: not an existing folder"},
        {{"--addr", "127.0.0.1:0", "--sandbox", "/etc/passwd"},
         "--sandbox /etc/passwd: not an existing folder"},
        {{"--addr", "nonsense", "--sandbox", sandbox},
         "--addr takes HOST:PORT or pty, got nonsense"},
        {{"--addr", "127.0.0.1:99999", "--sandbox", sandbox}, "--addr takes HOST:PORT or pty"},
        {{"--addr", "0.0.0.0:0", "--sandbox", sandbox},
         "--addr 0.0.0.0:0 listens beyond this machine"},
    };
    for (const Case& c : cases) {
        const auto [code, said] = runPhone(c.args, dir.path());
        EXPECT_EQ(code, 2) << c.says << ": " << said;
        EXPECT_NE(said.find("kolvane-phone: " + c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("Exception"), std::string::npos) << "no stack trace: " << said;
    }
    // A port file it cannot write would keep whoever waits for it waiting: it stops.
    setenv("KOLVANE_DIAG_PORT_FILE", "/nonexistent/port", 1);
    const auto [noFile, toldNoFile] =
        runPhone({"--addr", "127.0.0.1:0", "--sandbox", sandbox}, dir.path(), 20000);
    unsetenv("KOLVANE_DIAG_PORT_FILE");
    EXPECT_EQ(noFile, 1) << toldNoFile;
    EXPECT_NE(toldNoFile.find("diag service: cannot write KOLVANE_DIAG_PORT_FILE "
                              "/nonexistent/port: No such file or directory"),
              std::string::npos)
        << toldNoFile;
    // With --allow-remote it listens, and says what that means.
    const auto [code, said] =
        runPhone({"--addr", "0.0.0.0:0", "--allow-remote", "--sandbox", sandbox}, dir.path(), 1500);
    EXPECT_EQ(code, -1) << said;
    EXPECT_NE(said.find("warning: listening on 0.0.0.0:0; the file commands are open"),
              std::string::npos)
        << said;
}

TEST_F(Phone, APacketLongerThanSixteenBitsIsRefused) {
    diagtest::LinkClient pc(port);
    ASSERT_TRUE(pc.connected());
    Bytes big = request(0xFFCB, Bytes(65536 - 4, 7));  // SetVolume with 64 KiB of payload
    ASSERT_TRUE(pc.send(big));
    EXPECT_TRUE(pc.receive(1000).empty()) << "no answer to a packet the handler cannot be given";
    EXPECT_EQ(pc.roundTrip(request(0xFFCC)).at(5), 15);  // and the next one is served
    EXPECT_NE(log().find("a packet of 65536 bytes refused: longer than 65535"), std::string::npos)
        << log();
}

// A client that sends requests and never reads the answers: the phone drops it
// instead of waiting on it, serves the next station at once, and still stops
// on SIGTERM. (Wedged, it never would: the bounds below only allow for a
// loaded machine.)
TEST_F(Phone, AClientThatNeverReadsCannotWedgeIt) {
    const int fd = testkit::connectLoopbackNonBlocking(port);
    const int tiny = 4096;  // its receive window fills at once
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    Bytes flood;
    const Bytes one = hdlc::frame(request(0xFFCC));
    while (flood.size() < (8u << 20)) flood.insert(flood.end(), one.begin(), one.end());
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent < flood.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t n =
            send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            break;  // dropped by the phone
        }
    }
    const auto start = std::chrono::steady_clock::now();
    testkit::Peer station(port, 1000);
    EXPECT_EQ(station.roundTrip(request(0xFFCC)).at(5), 15) << station.lastError;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_NE(log().find("dropped a client that does not read its answers"), std::string::npos)
        << log();
    close(fd);
    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = 0;
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, kPrompt);
}

// A file session belongs to its connection: a client that takes over finds no
// file open, and the push it interrupted is kept as unfinished, never complete.
TEST_F(Phone, ATakeOverEndsTheFileSessionOfTheClientBefore) {
    diagtest::LinkClient first(port);
    ASSERT_EQ(first.roundTrip(openFor(1, "a.bin")).at(4), 0);
    ASSERT_EQ(first.roundTrip(writeChunk("hello")).at(4), 0);
    diagtest::LinkClient second(port);
    // Its write without an open of its own lands nowhere.
    EXPECT_EQ(second.roundTrip(writeChunk("intruder")).at(4), 1);
    EXPECT_EQ(sandboxFile(dir, "a.bin"), "(none)");
    EXPECT_EQ(sandboxFile(dir, "a.bin.unfinished"), "hello");
    // Its own push is whole.
    ASSERT_EQ(second.roundTrip(openFor(1, "b.bin")).at(4), 0);
    ASSERT_EQ(second.roundTrip(writeChunk("mine")).at(4), 0);
    ASSERT_EQ(second.roundTrip(request(0xFFA1)).at(4), 0);
    EXPECT_EQ(sandboxFile(dir, "b.bin"), "mine");
}

// Stopped mid-push: every acknowledged byte is on disk, under a name that
// says the push did not finish.
TEST_F(Phone, AStopMidPushKeepsWhatWasAcknowledgedAsUnfinished) {
    diagtest::LinkClient pc(port);
    ASSERT_EQ(pc.roundTrip(openFor(1, "x.bin")).at(4), 0);
    std::string acknowledged;
    for (int i = 0; i < 30; ++i) {
        const std::string chunk(2000, static_cast<char>('a' + i % 26));
        ASSERT_EQ(pc.roundTrip(writeChunk(chunk)).at(4), 0);
        acknowledged += chunk;
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = 0;
    EXPECT_EQ(sandboxFile(dir, "x.bin"), "(none)");
    EXPECT_EQ(sandboxFile(dir, "x.bin.unfinished"), acknowledged);
}

// Paths from the PC are opened beneath the sandbox with no link followed:
// what is planted there never leads out, and never makes the phone wait.
TEST_F(Phone, PlantedFilesAreRefusedNeverFollowed) {
    const std::string sandbox = dir + "/sandbox";
    const std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0755);
    std::ofstream(outside + "/canary") << "untouched";
    ASSERT_EQ(link((outside + "/canary").c_str(), (sandbox + "/hard").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/canary").c_str(), (sandbox + "/soft").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (sandbox + "/away").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (sandbox + "/zero").c_str()), 0);
    ASSERT_EQ(mkfifo((sandbox + "/fifo").c_str(), 0644), 0);
    mkdir((sandbox + "/folder").c_str(), 0755);
    std::ofstream(sandbox + "/inside") << "fine";
    diagtest::LinkClient pc(port);
    struct Case {
        const char* what;
        uint8_t selector;
        const char* path;
        int status;  // byte 4 of the open's answer
    };
    const Case cases[] = {
        {"write through a second hard link", 1, "hard", 3},
        {"read through a second hard link", 0, "hard", 0},  // reading harms nobody
        {"a symbolic link, write", 1, "soft", 3},
        {"a symbolic link, read", 0, "soft", 3},
        {"a linked folder", 1, "away/canary", 3},
        {"a device behind a link", 0, "zero", 3},
        {"a FIFO, read", 0, "fifo", 3},
        {"a FIFO, write", 1, "fifo", 3},
        {"a folder", 0, "folder", 3},
        {"a plain file", 0, "inside", 0},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Bytes rsp = pc.roundTrip(openFor(c.selector, c.path));
        ASSERT_FALSE(rsp.empty()) << c.what << ": no answer";
        EXPECT_EQ(rsp.at(4), c.status) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt) << c.what;
        pc.roundTrip(request(0xFFA1));
    }
    EXPECT_EQ(sandboxFile(dir, "../outside/canary"), "untouched");
    // Deleting through a link removes nothing outside either.
    Bytes del{'a', 'w', 'a', 'y', '/', 'c', 'a', 'n', 'a', 'r', 'y', 0};
    EXPECT_EQ(pc.roundTrip(request(0xFFA0, del)).at(4), 1);
    EXPECT_EQ(sandboxFile(dir, "../outside/canary"), "untouched");
}

// A symbolic link swapped in and out of a path while the PC opens it: no byte
// outside the sandbox ever changes.
TEST_F(Phone, ASymlinkSwappedDuringOpensNeverLeadsOut) {
    const std::string sandbox = dir + "/sandbox";
    const std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0755);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string d = sandbox + "/d", link = sandbox + "/d.link",
                          real = sandbox + "/d.real";
        mkdir(real.c_str(), 0755);
        while (!stop) {
            symlink(outside.c_str(), link.c_str());
            rename(link.c_str(), d.c_str());  // d is a link out
            rename(real.c_str(), (sandbox + "/d.tmp").c_str());
            rmdir(d.c_str());
            unlink(d.c_str());
            rename((sandbox + "/d.tmp").c_str(), d.c_str());  // d is a folder inside
            rename(d.c_str(), real.c_str());
        }
    });
    diagtest::LinkClient pc(port);
    for (int i = 0; i < 2000; ++i) {
        if (pc.roundTrip(openFor(1, "d/x")).at(4) == 0) {
            pc.roundTrip(writeChunk("escaped"));
        }
        pc.roundTrip(request(0xFFA1));
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator())
        << "a file appeared outside the sandbox";
}

}  // namespace
}  // namespace phonetest
