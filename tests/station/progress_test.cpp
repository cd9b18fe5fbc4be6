// Transfers' progress on the terminal: how often the line is redrawn, and
// that a stderr that is not a terminal gets nothing; then kolvane-station push
// on a pty of the test's own and off one.
#include "station/cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/core/catalog.h"
#include "testkit/fake_phone.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace station::cli {
namespace {

using Clock = std::chrono::steady_clock;
using testkit::FakePhone;
// Back to the start of the line, then clear to its end. The tests count these four bytes as the
// mark of a draw, and an erase ends with them too.
constexpr const char* kDraw = "\r\x1b[K";

// What a line drew, and when, fed calls on a clock of the test's own.
struct Drawn {
    std::vector<double> at;  // seconds after the first call, one per draw
    std::string text;
};

// A transfer of total bytes (0: size not known) moving 1 MiB/s in calls a
// millisecond apart, on slots phones at once, then finished.
Drawn drive(bool terminal, uint64_t total, double seconds, std::size_t slots = 1) {
    // open_memstream sets buf and size when the stream is flushed or closed, and the buffer is
    // then the caller's to free.
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    std::mutex printing;
    Drawn d;
    {
        // The line lives in a scope of its own so that it is destroyed before the stream it writes
        // to is closed.
        ProgressLine line(out, terminal, slots, printing);
        // Only the starting point comes from the real clock. Later times are worked out from it,
        // so four seconds of transfer pass without waiting.
        const Clock::time_point t0 = Clock::now();
        int before = 0;
        for (int ms = 0; ms <= static_cast<int>(seconds * 1000); ++ms) {
            const Clock::time_point now = t0 + std::chrono::milliseconds(ms);
            for (std::size_t s = 0; s < slots; ++s)
                line.update(s, static_cast<uint64_t>(ms) * 1048, total, now);
            // A draw is noticed by the count going up. It is looked at once per millisecond, after
            // all the slots have reported.
            if (line.draws() != before) {
                before = line.draws();
                d.at.push_back(ms / 1000.0);
            }
        }
        line.finish(t0 + std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        if (line.draws() != before) d.at.push_back(seconds + 0.125);
    }
    std::fclose(out);
    // The text is copied only after fclose, when buf and size are final, and before the buffer is
    // freed.
    d.text.assign(buf, size);
    std::free(buf);
    return d;
}

// The most draws in any second of at.
int busiestSecond(const std::vector<double>& at) {
    int most = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        int n = 0;
        // Each window starts at a draw and leaves out its far end. With draws each tenth of a
        // second from 1.0 to 2.0, the window from 1.0 holds the ten up to 1.9, and the one at 2.0
        // is not counted.
        for (std::size_t j = i; j < at.size() && at[j] < at[i] + 1.0; ++j) ++n;
        most = std::max(most, n);
    }
    return most;
}

TEST(ProgressLine, AtMostTenRedrawsASecondAfterAQuietFirstSecond) {
    struct Case {
        const char* what;
        uint64_t total;
        std::size_t slots;
        const char* says;
    };
    const Case cases[] = {
        {"a push (its size known)", 5u << 20, 1, " left"},
        {"a pull (its size not known)", 0, 1, "iB/s"},
        {"several phones at once", 5u << 20, 3, "3 transfers: "},
    };
    for (const Case& c : cases) {
        const Drawn d = drive(true, c.total, 4.0, c.slots);
        // Asserted because front() on an empty vector is undefined.
        ASSERT_FALSE(d.at.empty()) << c.what;
        EXPECT_GE(d.at.front(), 1.0) << c.what << ": nothing in the first second";
        EXPECT_LE(busiestSecond(d.at), 10) << c.what;
        // Four seconds less the quiet first one leave about three, or some 30 draws at the limit.
        // Asking for 20 catches a line that hardly moves.
        EXPECT_GE(d.at.size(), 20u) << c.what << ": it keeps up with the transfer";
        EXPECT_NE(d.text.find(c.says), std::string::npos)
            << c.what << ": " << d.text.substr(0, 200);
        EXPECT_EQ(d.text.back(), '\n') << c.what << ": the line is ended";
        // The first newline is also the last character, so each redraw stayed on the same terminal
        // line.
        EXPECT_EQ(d.text.find('\n'), d.text.size() - 1) << c.what;
    }
}

TEST(ProgressLine, NothingWhenNotATerminalOrWhenTheTransferIsShort) {
    EXPECT_EQ(drive(false, 5u << 20, 4.0).text, "");
    // The text includes whatever finish() wrote, so a short transfer must not leave a closing line
    // either.
    EXPECT_EQ(drive(true, 5u << 20, 0.9).text, "") << "a transfer under a second shows nothing";
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    std::mutex printing;
    {
        ProgressLine line(out, false, 1, printing);
        EXPECT_FALSE(line.callback(0)) << "no callback: the transfer pays nothing";
    }
    std::fclose(out);
    std::free(buf);
}

// Erased before another line prints, and quiet while held (a prompt waits).
TEST(ProgressLine, ErasedForOtherLinesAndQuietWhileHeld) {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    std::mutex printing;
    {
        ProgressLine line(out, true, 1, printing);
        const Clock::time_point t0 = Clock::now();
        // The first call starts the transfer's clock, so the next one, 1100 ms later, is past the
        // quiet second and draws.
        line.update(0, 0, 100, t0);
        line.update(0, 10, 100, t0 + std::chrono::milliseconds(1100));
        EXPECT_EQ(line.draws(), 1);
        line.hold(true);
        line.erase();
        // 400 ms after the last draw the limit on redraws no longer stands in the way, so only the
        // hold can keep the count at 1.
        line.update(0, 20, 100, t0 + std::chrono::milliseconds(1500));
        EXPECT_EQ(line.draws(), 1) << "held";
        line.hold(false);
        line.update(0, 30, 100, t0 + std::chrono::milliseconds(1600));
        EXPECT_EQ(line.draws(), 2);
        // Ending the transfer in slot 0 makes the next update there count as a new one. It comes
        // 1800 ms after t0, yet its own quiet second has only begun.
        line.ended(0);
        line.erase();
        line.update(0, 5, 100, t0 + std::chrono::milliseconds(1800));
        EXPECT_EQ(line.draws(), 2) << "another transfer: its own quiet second first";
    }
    // The stream is still open here, and buf and size are valid only after a flush.
    std::fflush(out);
    const std::string text(buf, size);
    EXPECT_EQ(text.substr(text.size() - 4), kDraw) << "the last erase is the last thing written";
    std::fclose(out);
    std::free(buf);
}

// kolvane-station push of a few MiB to a phone that takes its time, its
// stderr a pty of the test's own or a file.
class PushProgress : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(local, std::ios::binary) << std::string(3u << 20, 'k'); }
    testkit::Launch launch() const {
        testkit::Launch l;
        l.argv = {KOLVANE_STATION, "--addr", "127.0.0.1:" + std::to_string(phone.port()),
                  "push",          local,    "p.bin"};
        l.home = dir.path();
        return l;
    }

    testkit::TempDir dir{"kolvane-push-progress"};
    const std::string local = dir.path() + "/up.bin";
    FakePhone phone{[](const FakePhone::Bytes& req) {
        // The code sits in bytes 2 and 3 with the low byte first: 9F then FF gives 0xFF9F.
        const uint16_t code = static_cast<uint16_t>(req[2] | req[3] << 8);
        const Command* c = nullptr;
        // The pointer is used after the loop, so catalog() has to hand out entries that outlive
        // it. A code found nowhere leaves it null, and that request gets no answer.
        for (const Command& s : catalog()) c = s.code == code ? &s : c;
        if (c == nullptr) return std::vector<FakePhone::Bytes>{};
        // The delay on each of these requests stretches the push beyond the quiet first second,
        // without which there would be no draws to count.
        if (code == 0xFF9F) std::this_thread::sleep_for(std::chrono::microseconds(1500));
        return std::vector<FakePhone::Bytes>{FakePhone::answer(req, c->size)};
    }};
};

TEST_F(PushProgress, OnATerminalTheLineMovesAtMostTenTimesASecond) {
    testkit::Launch l = launch();
    l.terminal = true;
    testkit::Child child(std::move(l));
    ASSERT_TRUE(child.started()) << child.why();
    const int master = child.terminal();
    std::string out;
    std::vector<double> at;  // when each draw arrived
    const Clock::time_point t0 = Clock::now();
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (Clock::now() - t0 > std::chrono::seconds(120)) {
            ADD_FAILURE() << "the push did not end within 120 s";
            child.kill();
            break;
        }
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        const std::size_t before = out.size();
        out.append(buf, static_cast<std::size_t>(n));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        for (std::size_t i = out.find(kDraw, before > 2 ? before - 2 : 0); i != std::string::npos;
             i = out.find(kDraw, i + 1))
            at.push_back(s);
    }
    ASSERT_EQ(child.finish(), 0) << out;
    EXPECT_NE(out.find("bytes=3145728"), std::string::npos) << out;
    ASSERT_GE(at.size(), 3u) << "a push of seconds shows its progress: " << out;
    EXPECT_NE(out.find(" of 3.0 MiB, "), std::string::npos) << out;
    EXPECT_NE(out.find(" left"), std::string::npos) << out;
    EXPECT_NE(out.find("3.0 MiB in "), std::string::npos) << "its end: " << out;
    // Over the whole push, as arrivals bunch up when the test itself waits for a CPU:
    // ten draws a second at most, and the first one.
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LE(static_cast<double>(at.size()), 10 * took + 1)
        << at.size() << " draws in " << took << " s";
}

TEST_F(PushProgress, OffATerminalStderrStaysEmpty) {
    testkit::Launch l = launch();
    l.out = dir.path() + "/out.txt";
    l.err = dir.path() + "/err.txt";
    const testkit::Ran r = testkit::run(l);
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace station::cli
