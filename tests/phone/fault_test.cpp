// Transfers through a proxy that spoils one answer frame of the phone's, at
// the open, an early chunk or a late one: each either gives the exact file
// and exit 0, or exit 3 with no file under the final name. Never exit 0 with
// other bytes.
#include <filesystem>

#include "station/run/transfer.h"
#include "tests/phone/phone_fixture.h"
#include "tests/support/fault_proxy.h"

namespace phonetest {
namespace {

using testing_support::Fault;
using testing_support::FaultProxy;
namespace fs = std::filesystem;

constexpr int kTimeoutMs = 300;
constexpr int kDelayMs = 900;  // past the timeout
constexpr int kRetries = 3;

enum class Direction { Push, Pull };

struct Transfer {
    Direction direction;
    std::size_t size;
};

std::string name(const testing::TestParamInfo<Transfer>& info) {
    return std::string(info.param.direction == Direction::Push ? "push_" : "pull_") +
           std::to_string(info.param.size);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FaultTable : public Phone, public testing::WithParamInterface<Transfer> {
  protected:
    std::string content() const {
        std::string c(GetParam().size, '\0');
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 131 + i / 2000);
        return c;
    }
    // One transfer through a proxy; the outcome, and whether the file is right.
    station::Outcome transfer(int proxyPort, const std::string& tag) {
        station::Address a;
        a.port = proxyPort;
        station::Link link(a, kTimeoutMs, kRetries);
        const std::string remote = "t-" + tag + ".bin";
        if (GetParam().direction == Direction::Push) {
            const std::string local = dir + "/up.bin";
            std::ofstream(local, std::ios::binary) << content();
            return station::push(link, local, remote, {});
        }
        std::ofstream(dir + "/sandbox/" + remote, std::ios::binary) << content();
        return station::pull(link, remote, dir + "/down-" + tag + ".bin", {});
    }
    // What is where the transfer put it: the phone's copy, or the pulled file (absent: null).
    std::optional<std::string> result(const std::string& tag) {
        const std::string path = GetParam().direction == Direction::Push
                                     ? dir + "/sandbox/t-" + tag + ".bin"
                                     : dir + "/down-" + tag + ".bin";
        if (!fs::exists(path)) return std::nullopt;
        return slurp(path);
    }
};

TEST_P(FaultTable, OneSpoiltAnswerNeverPassesAWrongFile) {
    // How many answers a clean transfer takes, so "late" is the last chunk's.
    int answers = 0;
    {
        FaultProxy clean(port, Fault::None, -1);
        const station::Outcome o = transfer(clean.port(), "clean");
        ASSERT_EQ(o.exit, station::kPassed) << o.message;
        ASSERT_EQ(result("clean"), content());
        answers = clean.answers();
    }
    const int late = std::max(1, answers - 2);
    const Fault faults[] = {Fault::Delay,   Fault::Drop,   Fault::Duplicate, Fault::Cut,
                            Fault::Garbage, Fault::BadCrc, Fault::OtherCode};
    const std::pair<const char*, int> where[] = {{"open", 0}, {"early", 1}, {"late", late}};
    for (Fault f : faults) {
        for (const auto& [place, index] : where) {
            const std::string tag = std::string(testing_support::faultName(f)) + "-" + place;
            FaultProxy proxy(port, f, index, kDelayMs);
            const station::Outcome o = transfer(proxy.port(), tag);
            EXPECT_TRUE(proxy.fired()) << tag;
            const std::optional<std::string> got = result(tag);
            if (o.exit == station::kPassed) {
                EXPECT_TRUE(got && *got == content())
                    << tag << ": passed with " << (got ? std::to_string(got->size()) : "no")
                    << " bytes of " << content().size();
            } else {
                EXPECT_EQ(o.exit, station::kLinkFailure) << tag << ": " << o.message;
                if (GetParam().direction == Direction::Pull) {
                    EXPECT_FALSE(got.has_value()) << tag << ": a failed pull left its file";
                }
            }
            // One fault with retries to spare: the transfer starts again and succeeds.
            EXPECT_EQ(o.exit, station::kPassed) << tag << ": " << o.message;
            if (GetParam().direction == Direction::Pull) {
                for (const auto& e : fs::directory_iterator(dir)) {
                    EXPECT_EQ(e.path().string().find(".part-"), std::string::npos)
                        << tag << ": " << e.path();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FaultTable,
    testing::Values(Transfer{Direction::Push, 0}, Transfer{Direction::Push, 1},
                    Transfer{Direction::Push, 2000}, Transfer{Direction::Push, 2001},
                    Transfer{Direction::Push, 1 << 20}, Transfer{Direction::Pull, 0},
                    Transfer{Direction::Pull, 1}, Transfer{Direction::Pull, 2000},
                    Transfer{Direction::Pull, 2001}, Transfer{Direction::Pull, 1 << 20}),
    name);

}  // namespace
}  // namespace phonetest
