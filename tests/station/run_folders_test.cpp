// Every run has a folder of its own: two panel tiles whose serials make one
// folder name (or share a serial) are each judged on the file their own
// phone gave.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "protocol/files.h"
#include "station/core/catalog.h"
#include "station/panel/board.h"
#include "testkit/fake_phone.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

using testkit::FakePhone;
namespace files = protocol::files;

// A phone whose only file reads as content. gate, when given, holds its
// GetMaxVolume answer until it opens.
class FilePhone {
  public:
    FilePhone(std::string content, std::function<void()> gate, std::function<void()> closed)
        : mContent(std::move(content)),
          mGate(std::move(gate)),
          mClosed(std::move(closed)),
          mPhone([this](const FakePhone::Bytes& req) { return answer(req); }) {}
    int port() const { return mPhone.port(); }

  private:
    std::vector<FakePhone::Bytes> answer(const FakePhone::Bytes& req) {
        const uint16_t code = static_cast<uint16_t>(req[2] | req[3] << 8);
        auto is = [&](const char* name) { return command(name).code == code; };
        FakePhone::Bytes a = FakePhone::answer(req, 4);
        if (is("qvdiag_open_sdcard_file")) {
            a = FakePhone::answer(req, command("qvdiag_open_sdcard_file").size);
            mRead = false;
        } else if (is("qvdiag_read_sdcard_file")) {
            a = FakePhone::answer(req, command("qvdiag_read_sdcard_file").size);
            if (std::exchange(mRead, true)) return {a};  // past the end: no bytes
            a[files::kReadLengthAt] = static_cast<uint8_t>(mContent.size());
            std::memcpy(a.data() + files::kReadDataAt, mContent.data(), mContent.size());
        } else if (is("qvdiag_close_sdcard_file")) {
            a = FakePhone::answer(req, command("qvdiag_close_sdcard_file").size);
            if (mClosed) std::thread(mClosed).detach();  // after this answer has gone
        } else if (is("GetMaxVolume")) {
            if (mGate) mGate();
            a = FakePhone::answer(req, command("GetMaxVolume").size);
            a[5] = 15;
        }
        return {a};
    }

    std::string mContent;
    bool mRead = false;  // its one chunk went since the open
    std::function<void()> mGate;
    std::function<void()> mClosed;
    FakePhone mPhone;  // last: its thread ends before the rest goes
};

// The bad phone's run pulls its file, then waits until the good phone's pull
// has ended and been written before it compares: had they one folder, the
// bad phone would be judged on the good phone's file.
TEST(RunFolders, TilesWithCollidingSerialsAreEachJudgedOnTheirOwnFile) {
    struct Case {
        const char* bad;
        const char* good;
    };
    const Case cases[] = {{"SN/1", "SN:1"}, {"SN1", "SN1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bad) + " and " + c.good);
        testkit::TempDir dir{"kolvane-folders"};
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
        std::ofstream(dir.path() + "/want.bin") << "good";
        std::ofstream(dir.path() + "/check.seq")
            << "pull phone.bin got.bin\nGetMaxVolume expect value==15\ncompare got.bin want.bin\n";
        Sequence sequence;
        const base::Status loaded = loadSequence(dir.path() + "/check.seq", sequence);
        ASSERT_TRUE(loaded) << loaded.message();

        std::mutex lock;
        std::condition_variable changed;
        bool goodWritten = false;
        FilePhone good("good", nullptr, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // written by then
            std::lock_guard<std::mutex> hold(lock);
            goodWritten = true;
            changed.notify_all();
        });
        FilePhone bad(
            "bad!",
            [&] {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait_for(hold, std::chrono::seconds(10), [&] { return goodWritten; });
            },
            nullptr);
        std::vector<Phone> phones(2);
        phones[0].address.port = bad.port();
        phones[1].address.port = good.port();
        RunPlan plan;
        plan.sequence = &sequence;
        plan.timeoutMs = 20000;
        plan.retries = 0;
        EventLog events;
        Board board(phones, plan, dir.path() + "/out", dir.path() + "/results.db", events);
        const Board::Started s = board.start({{1, std::string(c.bad)}, {2, std::string(c.good)}});
        ASSERT_EQ(s.started, (std::vector<int>{1, 2}));
        nlohmann::json tiles;
        for (int i = 0; i < 1000; ++i) {
            uint64_t last = 0;
            tiles = board.tiles(last);
            if (tiles[0]["state"] != "running" && tiles[1]["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(tiles[0]["state"], "failed") << "the bad phone's own file differs";
        EXPECT_EQ(tiles[1]["state"], "passed");
        EXPECT_NE(tiles[0]["folder"], tiles[1]["folder"]);
        board.close();
        unsetenv("KOLVANE_STATION_SPOOL");
    }
}

// A run's folder is made for it alone: one that is there already is refused.
TEST(RunFolders, AFolderIsClaimedOnceAndNamedAfterItsRun) {
    testkit::TempDir dir{"kolvane-folders"};
    Phone p;
    p.serial = "SN/1";
    const std::string folder = runFolder(dir.path() + "/batch", p, "0123abcd");
    EXPECT_EQ(folder, dir.path() + "/batch/SN_1-0123abcd");
    EXPECT_TRUE(claimFolder(folder));
    const base::Status again = claimFolder(folder);
    EXPECT_FALSE(again);
    EXPECT_NE(again.message().find(folder + " exists already"), std::string::npos)
        << again.message();
}

}  // namespace
}  // namespace station
