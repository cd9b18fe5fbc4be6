// Transfers through a proxy that spoils one answer frame of the phone's, at
// the open, the first, a middle or the last chunk, with the default window
// and one request at a time: each either gives the exact file and exit 0, or
// exit 3 with no file under the final name. Never exit 0 with other bytes.
// With retries to spare it must come through; with none, a lost answer must
// fail it. The window's own faults (an answer lost or duplicated while the
// next requests are out, two swapped, the link cut with the window full) too.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "station/run/transfer.h"
#include "testkit/fault_proxy.h"
#include "tests/phone/fault_table.h"
#include "tests/phone/phone_fixture.h"

namespace phonetest {
namespace {

using testkit::Fault;
using testkit::FaultProxy;
namespace fs = std::filesystem;

constexpr int kTimeoutMs = 300;
constexpr int kDelayMs = 900;  // past the timeout

TEST(TransferPromise, TellsAnExactResultOrAnHonestFailureFromAWrongOne) {
    const std::string want = "abc";
    struct Case {
        int exit;
        Direction direction;
        std::optional<std::string> got;
        bool kept;
    };
    const Case cases[] = {
        {station::kPassed, Direction::Pull, want, true},
        {station::kPassed, Direction::Push, want, true},
        {station::kPassed, Direction::Pull, std::string("abd"), false},
        {station::kPassed, Direction::Push, std::string("ab"), false},
        {station::kPassed, Direction::Pull, std::nullopt, false},
        {station::kLinkFailure, Direction::Pull, std::nullopt, true},
        {station::kLinkFailure, Direction::Push, std::nullopt, true},
        {station::kLinkFailure, Direction::Push, want, true},  // the close's answer was lost
        {station::kLinkFailure, Direction::Pull, want, false},
        {station::kLinkFailure, Direction::Push, std::string("ab"), false},
        {station::kFailed, Direction::Pull, std::nullopt, false},
        {station::kUsage, Direction::Push, std::nullopt, false},
    };
    for (const Case& c : cases) {
        station::Outcome o;
        o.exit = c.exit;
        EXPECT_EQ(brokenPromise(o, c.direction, c.got, want).empty(), c.kept)
            << "exit " << c.exit << (c.direction == Direction::Push ? " push " : " pull ")
            << (c.got ? *c.got : "(none)");
    }
}

struct Transfer {
    Direction direction;
    std::size_t size;
    int retries;
    int window;
    const char* defect = nullptr;  // the phone's (kolvane-phone --defect), one that spares files
};

std::string name(const testing::TestParamInfo<Transfer>& info) {
    std::string n = std::string(info.param.direction == Direction::Push ? "push_" : "pull_") +
                    std::to_string(info.param.size) + "_retries_" +
                    std::to_string(info.param.retries) + "_window_" +
                    std::to_string(info.param.window) +
                    (info.param.defect ? std::string("_") + info.param.defect : "");
    std::replace(n.begin(), n.end(), '-', '_');  // a test's name takes no '-'
    return n;
}

// Each size and retry count with the default window and with one at a time.
std::vector<Transfer> transfers() {
    const Transfer sizes[] = {
        {Direction::Push, 0, 3, 0},       {Direction::Push, 1, 3, 0},
        {Direction::Push, 2000, 3, 0},    {Direction::Push, 2001, 3, 0},
        {Direction::Push, 1 << 20, 3, 0}, {Direction::Pull, 0, 3, 0},
        {Direction::Pull, 1, 3, 0},       {Direction::Pull, 2000, 3, 0},
        {Direction::Pull, 2001, 3, 0},    {Direction::Pull, 1 << 20, 3, 0},
        {Direction::Push, 1, 0, 0},       {Direction::Push, 2001, 0, 0},
        {Direction::Pull, 1, 0, 0},       {Direction::Pull, 2001, 0, 0},
    };
    std::vector<Transfer> out;
    for (int window : {station::kDefaultWindow, 1}) {
        for (Transfer t : sizes) {
            t.window = window;
            out.push_back(t);
        }
    }
    return out;
}

class FaultTable : public Phone, public testing::WithParamInterface<Transfer> {
  protected:
    void SetUp() override {
        if (GetParam().defect) phone.extraArgs = {"--defect", GetParam().defect};
        Phone::SetUp();
    }
    std::string content() const {
        std::string c(GetParam().size, '\0');
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 131 + i / 2000);
        return c;
    }
    // One transfer through a proxy.
    station::Outcome transfer(int proxyPort, const std::string& tag) {
        station::Address a;
        a.port = proxyPort;
        station::Link link(a, kTimeoutMs, GetParam().retries);
        station::TransferOptions options;
        options.window = GetParam().window;
        const std::string remote = "t-" + tag + ".bin";
        if (GetParam().direction == Direction::Push) {
            const std::string local = dir + "/up.bin";
            std::ofstream(local, std::ios::binary) << content();
            return station::push(link, local, remote, options);
        }
        std::ofstream(dir + "/sandbox/" + remote, std::ios::binary) << content();
        return station::pull(link, remote, dir + "/down-" + tag + ".bin", options);
    }
    // What is where the transfer put it: the phone's copy, or the pulled file (absent: null).
    std::optional<std::string> result(const std::string& tag) {
        const std::string path = GetParam().direction == Direction::Push
                                     ? dir + "/sandbox/t-" + tag + ".bin"
                                     : dir + "/down-" + tag + ".bin";
        if (!fs::exists(path)) return std::nullopt;
        return slurp(path);
    }
    // After a failed push, the phone's copy once the phone has seen the
    // connection end (it renames an unclosed file then); else the result.
    std::optional<std::string> settled(const station::Outcome& o, const std::string& tag) {
        std::optional<std::string> got = result(tag);
        if (GetParam().direction == Direction::Pull || o.exit == station::kPassed) return got;
        for (int i = 0; i < 1000 && got && *got != content(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            got = result(tag);
        }
        return got;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_P(FaultTable, OneSpoiltAnswerNeverPassesAWrongFile) {
    {
        FaultProxy clean(port, Fault::None, -1);
        const station::Outcome o = transfer(clean.port(), "clean");
        ASSERT_EQ(o.exit, station::kPassed) << o.message;
        ASSERT_EQ(result("clean"), content());
    }
    struct Row {
        std::string name;
        Fault fault;
        int ahead;
        bool losesTheAnswer;
    };
    std::vector<Row> rows;
    for (const FaultRow& r : kLineFaults) {
        rows.push_back({testkit::faultName(r.fault), r.fault, 0, r.losesTheAnswer});
    }
    rows.push_back({testkit::faultName(kCut.fault), kCut.fault, 0, kCut.losesTheAnswer});
    for (const WindowFaultRow& r : windowFaults(GetParam().window)) {
        rows.push_back({r.name, r.fault, r.ahead, r.losesTheAnswer});
    }
    const Direction d = GetParam().direction;
    for (const Row& row : rows) {
        for (const Place& place : places(d, GetParam().size)) {
            if (!swapShows(row.fault, d, GetParam().size, place.answer)) continue;
            const std::string tag = row.name + "-" + place.name;
            FaultProxy proxy(port, row.fault, place.answer, kDelayMs, row.ahead);
            const station::Outcome o = transfer(proxy.port(), tag);
            EXPECT_TRUE(proxy.fired()) << tag;
            EXPECT_EQ(brokenPromise(o, d, settled(o, tag), content()), "") << tag;
            if (GetParam().retries > 0) {
                EXPECT_EQ(o.exit, station::kPassed) << tag << ": the transfer starts again";
                // Each attempt after the first says why it was made.
                for (const std::string& why : o.repeats) {
                    EXPECT_EQ(why.rfind("transfer restarted at its open: ", 0), 0u) << why;
                }
            } else if (row.losesTheAnswer) {
                EXPECT_EQ(o.exit, station::kLinkFailure) << tag << ": nothing to start again";
            }
            if (d == Direction::Pull) {
                for (const auto& e : fs::directory_iterator(dir)) {
                    EXPECT_EQ(e.path().string().find(".part-"), std::string::npos)
                        << tag << ": " << e.path();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FaultTable, testing::ValuesIn(transfers()), name);

// A faulty phone still speaks the link as a good one does: a defect in the
// Java answers and one beneath the probes.
INSTANTIATE_TEST_SUITE_P(
    Defects, FaultTable,
    testing::Values(
        Transfer{Direction::Push, 2001, 3, station::kDefaultWindow, "bluetooth-target-missing"},
        Transfer{Direction::Pull, 2001, 3, station::kDefaultWindow, "bluetooth-target-missing"},
        Transfer{Direction::Push, 2001, 0, station::kDefaultWindow, "gyroscope-unopened"},
        Transfer{Direction::Pull, 2001, 0, station::kDefaultWindow, "gyroscope-unopened"}),
    name);

}  // namespace
}  // namespace phonetest
