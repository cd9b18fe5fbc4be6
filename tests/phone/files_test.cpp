// A phone file is whole under its name or not there under it: a session that
// ends early leaves NAME.unfinished in the folder the file was made in, a
// close that fails does too, and a push the station gives up is deleted.
#include "protocol/files.h"

#include <sys/resource.h>

#include <filesystem>
#include <map>

#include "sim/diag/transport.h"
#include "station/run/transfer.h"
#include "testkit/link_client.h"
#include "tests/phone/file_requests.h"
#include "tests/phone/station_fixture.h"

namespace phonetest {
namespace {

namespace fs = std::filesystem;

// Every file in a folder, by name, with its bytes.
std::map<std::string, std::string> filesIn(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename()] = slurp(e.path());
    return out;
}

// The path of a file being written is swapped while its session is open;
// the session then ends (another client takes over). Nothing outside the
// sandbox changes, and the bytes written are marked unfinished where they are.
TEST_F(Phone, AnUnfinishedFileIsRenamedInItsOwnFolderWhateverItsPathBecame) {
    const std::string sandbox = dir + "/sandbox";
    const std::string outside = dir + "/outside";
    struct Case {
        const char* what;
        void (*swap)(const std::string& sandbox, const std::string& outside);
        const char* keptAs;  // where the written bytes are, in the sandbox
    };
    const Case cases[] = {
        {"its folder swapped for a link out",
         [](const std::string& s, const std::string& o) {
             rename((s + "/d").c_str(), (s + "/d.real").c_str());
             symlink(o.c_str(), (s + "/d").c_str());
         },
         "d.real/x.bin.unfinished"},
        {"the file swapped for a link out",
         [](const std::string& s, const std::string& o) {
             rename((s + "/d/x.bin").c_str(), (s + "/d/x.moved").c_str());
             symlink((o + "/x.bin").c_str(), (s + "/d/x.bin").c_str());
         },
         "d/x.moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outside);
        fs::remove_all(sandbox);
        fs::create_directories(sandbox + "/d");
        fs::create_directories(outside);
        std::ofstream(outside + "/x.bin") << "outside";
        {
            diagtest::LinkClient pc(port);
            ASSERT_EQ(pc.roundTrip(openFor(1, "d/x.bin")).at(4), 0);
            ASSERT_EQ(pc.roundTrip(writeChunk("partial")).at(4), 0);
            c.swap(sandbox, outside);
            diagtest::LinkClient next(port);  // takes the link over: the session ends
            ASSERT_EQ(next.roundTrip(request(0xFFCC)).at(5), 15);
        }
        EXPECT_EQ(filesIn(outside), (std::map<std::string, std::string>{{"x.bin", "outside"}}));
        EXPECT_EQ(sandboxFile(dir, c.keptAs), "partial");
    }
}

// The phone's files may grow to 16 KiB only (its resource limit, as a full
// disk would stop them): a push of more fails at its close (all its bytes
// still buffered) or at a write. Either way the file is left unfinished.
TEST_F(Phone, AFileWhoseCloseFailsIsLeftUnfinished) {
    constexpr rlim_t kLimit = 16 * 1024;
    rlimit limit{};
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = kLimit;
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
    struct Case {
        const char* name;
        int chunks;       // of 2000 bytes
        bool writeFails;  // past the phone's write buffer a write meets the limit
    };
    const Case cases[] = {{"close.bin", 20, false}, {"write.bin", 40, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diagtest::LinkClient pc(port);
        ASSERT_EQ(pc.roundTrip(openFor(1, c.name)).at(4), 0);
        std::string sent;
        bool refused = false;
        for (int i = 0; i < c.chunks && !refused; ++i) {
            const std::string chunk(2000, static_cast<char>('a' + i));
            refused = pc.roundTrip(writeChunk(chunk)).at(4) != 0;
            sent += chunk;
        }
        EXPECT_EQ(refused, c.writeFails);
        EXPECT_EQ(pc.roundTrip(closeFile()).at(4), 1) << "the close failed";
        EXPECT_EQ(sandboxFile(dir, c.name), "(none)");
        EXPECT_EQ(sandboxFile(dir, std::string(c.name) + ".unfinished"), sent.substr(0, kLimit));
    }
}

// A push ended midway, by Ctrl-C, SIGTERM or the stop a run takes (the
// panel's Stop): the station closes the phone's file and deletes it.
TEST_F(Station, AnInterruptedPushLeavesNoFileOnThePhone) {
    const std::string local = write("big.bin", std::string(8 << 20, 'k'));
    struct Case {
        const char* name;
        int signal;  // 0: the run's stop flag
    };
    const Case cases[] = {{"sigint.bin", SIGINT}, {"sigterm.bin", SIGTERM}, {"stopped.bin", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string remote = dir + "/sandbox/" + c.name;
        std::string said;
        if (c.signal != 0) {
            const pid_t child = spawn({"push", local, c.name}, "push");
            ASSERT_GT(child, 0);
            for (int i = 0; i < 2000; ++i) {
                std::error_code ec;
                if (fs::file_size(remote, ec) > (1u << 20) && !ec) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(child, c.signal);
            const StationRun r = finish(child, "push");
            EXPECT_EQ(r.exit, 3) << r.err;
            said = r.err;
        } else {
            station::Address a;
            ASSERT_TRUE(station::parseAddress("127.0.0.1:" + std::to_string(port), a));
            station::Link link(a, 3000, 1);
            std::atomic<bool> stop{false};
            link.stopWhen(&stop);
            station::TransferOptions opt;
            opt.progress = [&](uint64_t done, uint64_t) { stop = done > (1u << 20); };
            const station::Outcome o = station::push(link, local, c.name, opt);
            EXPECT_EQ(o.exit, station::kLinkFailure) << o.message;
            said = o.message;
        }
        EXPECT_NE(said.find("interrupted"), std::string::npos) << said;
        // Deleted by its name, or as the phone kept it when the station's connection
        // went with the interrupted request.
        EXPECT_NE(said.find("the partial " + std::string(c.name) + " was deleted on the phone"),
                  std::string::npos)
            << said;
        EXPECT_FALSE(fs::exists(remote));
        EXPECT_FALSE(fs::exists(remote + ".unfinished"));
    }
}

}  // namespace
}  // namespace phonetest

namespace phonetest {
namespace {

// A window's answers stay far under what the phone holds for a client before
// it drops it, even when every byte of every answer is escaped.
TEST_F(Phone, EveryWindowFitsThePhonesAnswerQueue) {
    // An answer framed at its longest: every byte escaped, and its CRC, and the flag.
    constexpr std::size_t kWorstAnswer = 2 * (protocol::files::kReadAnswerBytes + 2) + 1;
    static_assert(station::kMaxReadWindow * kWorstAnswer <= diagsim::kMaxQueuedAnswerBytes * 3 / 4,
                  "the largest window's answers are three quarters of the phone's queue at most");
    static_assert(station::kMaxReadWindow * (protocol::files::kReadAnswerBytes + 3) <=
                      diagsim::kMaxQueuedAnswerBytes / 2,
                  "and half of it at most when few bytes are escaped");
    const std::string content(300 * 1000, '\x7E');  // each byte a flag on the wire
    std::ofstream(dir + "/sandbox/flags.bin", std::ios::binary) << content;
    const std::string local = dir + "/flags.up";
    std::ofstream(local, std::ios::binary) << content;
    for (int window : {1, station::kDefaultWindow, station::kMaxWindow}) {
        SCOPED_TRACE("window " + std::to_string(window));
        station::Address a;
        a.port = port;
        station::Link link(a, 3000, 0);
        station::TransferOptions options;
        options.window = window;
        const std::string back = dir + "/flags-" + std::to_string(window) + ".bin";
        const station::Outcome pulled = station::pull(link, "flags.bin", back, options);
        ASSERT_EQ(pulled.exit, station::kPassed) << pulled.message;
        EXPECT_EQ(slurp(back), content);
        EXPECT_TRUE(pulled.repeats.empty());
        const station::Outcome pushed = station::push(link, local, "flags-up.bin", options);
        ASSERT_EQ(pushed.exit, station::kPassed) << pushed.message;
        EXPECT_EQ(slurp(dir + "/sandbox/flags-up.bin"), content);
    }
}

}  // namespace
}  // namespace phonetest
