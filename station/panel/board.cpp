#include "station/panel/board.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "station/core/json.h"
#include "station/report/report.h"

namespace station {

namespace fs = std::filesystem;
using nlohmann::json;

struct Board::Tile {
    int id = 0;
    Phone phone;
    std::string name;
    TileState state = TileState::Idle;
    std::string current;  // the step running now
    int done = 0;
    int64_t startedMs = 0;
    int64_t endedMs = 0;
    std::string message;  // why the run did not pass
    std::string runId;
    std::string folder;
    uint64_t event = 0;  // the last event that changed the tile
    std::atomic<bool> stop{false};
    bool stopAsked = false;
    std::optional<PhoneReport> last;
    std::thread thread;
};

namespace {

json stepJson(const StepReport& s, int64_t endedUs) {
    json step = station::stepJson(s);  // the report's keys, and when it ended
    step["ended_us"] = endedUs;
    return step;
}

std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Why a run did not pass, for its tile: the first step that did not.
std::string failureOf(const PhoneReport& r) {
    for (const StepReport& s : r.steps) {
        if (s.status == StepStatus::Pass) continue;
        return "line " + std::to_string(s.line) + ": " + s.text +
               (s.message.empty() ? "" : " -- " + s.message);
    }
    return "";
}

}  // namespace

TileState tileStateAfter(int exit, bool stopAsked) {
    // As the store has it: only a run the stop ended counts as stopped.
    return exit == kLinkFailure && stopAsked ? TileState::Stopped : tileStateOf(outcomeOf(exit));
}

Board::Board(std::vector<Phone> phones, RunPlan plan, std::string out, std::string target,
             EventLog& events)
    : mPlan(std::move(plan)),
      mOut(std::move(out)),
      mEvents(events),
      mRecorder(target, journalPathFor(target)) {
    int id = 1;
    for (const Phone& p : phones) {
        auto t = std::make_unique<Tile>();
        t->id = id;
        t->name = "Phone " + std::to_string(id);
        t->phone = p;
        mTiles.push_back(std::move(t));
        ++id;
    }
}

Board::~Board() {
    close();
    for (auto& t : mTiles) t->stop = true;
    for (auto& t : mTiles)
        if (t->thread.joinable()) t->thread.join();
    mRecorder.settle();
}

void Board::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosing = true;
}

json Board::tileJson(const Tile& t) const {
    int64_t elapsed = 0;
    if (t.startedMs != 0) elapsed = (t.endedMs != 0 ? t.endedMs : nowMs()) - t.startedMs;
    return {{"id", t.id},
            {"name", t.name},
            {"address", t.phone.address.text()},
            {"serial", t.phone.serial},
            {"state", toText(t.state)},
            {"step", t.current},
            {"done", t.done},
            {"total", steps()},
            {"started_ms", t.startedMs},
            {"ended_ms", t.endedMs},
            {"elapsed_ms", elapsed},
            {"message", t.message},
            {"run", t.runId},
            {"folder", t.folder},
            {"event", t.event}};
}

json Board::tiles(uint64_t& lastEvent) const {
    std::lock_guard<std::mutex> lock(mMutex);
    json all = json::array();
    for (const auto& t : mTiles) all.push_back(tileJson(*t));
    lastEvent = mEvents.last();  // under mMutex: no tile changes in between
    return all;
}

void Board::publish(Tile& t, const json* step) {
    mEvents.publish([&](uint64_t n) {
        t.event = n;
        json e = {{"phone", tileJson(t)}};
        if (step != nullptr) e["step"] = *step;
        return dump(e);
    });
}

Board::Started Board::start(const std::vector<StartRequest>& which) {
    Started answer;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosing) {
        answer.closing = true;
        return answer;
    }
    const std::string batch = (fs::path(mOut) / (timeStamp() + "-" + std::to_string(getpid()) +
                                                 "-" + std::to_string(++mBatches)))
                                  .string();
    for (const StartRequest& r : which) {
        if (!has(r.id)) continue;
        Tile& t = *mTiles[static_cast<std::size_t>(r.id - 1)];
        if (t.state == TileState::Running) {
            answer.refused.emplace_back(t.id, t.name + " is already running");
            continue;
        }
        if (r.serial) t.phone.serial = *r.serial;
        begin(t, batch);
        answer.started.push_back(t.id);
    }
    return answer;
}

std::size_t Board::stopAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::size_t n = 0;
    for (auto& t : mTiles) {
        if (t->state != TileState::Running) continue;
        t->stopAsked = true;
        t->stop = true;
        ++n;
    }
    return n;
}

bool Board::stop(int id, std::string& why) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!has(id)) {
        why = "no phone " + std::to_string(id);
        return false;
    }
    Tile& t = *mTiles[static_cast<std::size_t>(id - 1)];
    if (t.state != TileState::Running) {
        why = t.name + " is not running";
        return false;
    }
    t.stopAsked = true;
    t.stop = true;
    return true;
}

std::optional<PhoneReport> Board::report(const std::string& runId) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& t : mTiles)
        if (t->runId == runId && t->last) return t->last;
    return std::nullopt;
}

// Under mMutex: starts a run on an idle tile, in its own folder under batch.
void Board::begin(Tile& t, const std::string& batch) {
    if (t.thread.joinable()) t.thread.join();  // its last run has ended
    t.state = TileState::Running;
    t.done = 0;
    t.current = steps() > 0 ? mPlan.sequence->steps[0].text : "";
    t.startedMs = nowMs();
    t.endedMs = 0;
    t.message.clear();
    t.runId = newRunId();
    t.folder = (fs::path(batch) / folderName(t.phone)).string();
    t.stop = false;
    t.stopAsked = false;
    t.last.reset();  // the report of the run before is not this run's
    publish(t);
    Tile* tile = &t;
    const Phone phone = t.phone;
    const std::string folder = t.folder, runId = t.runId;
    t.thread = std::thread([this, tile, phone, folder, runId] {
        auto onStep = [&](const StepReport& s) {
            const int64_t endedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
            const json step = stepJson(s, endedUs);
            std::lock_guard<std::mutex> lock(mMutex);
            ++tile->done;
            tile->current = tile->done < steps() ? mPlan.sequence->steps[tile->done].text : "";
            publish(*tile, &step);
        };
        PhoneReport r = runPhone(mPlan, phone, folder, runId, mRecorder, &tile->stop, onStep);
        // Stored before it is shown, so a page that sees it end finds it in the
        // history; a store that does not answer keeps it in the journal instead.
        mRecorder.settle();
        std::lock_guard<std::mutex> lock(mMutex);
        tile->endedMs = nowMs();
        tile->current.clear();
        tile->state = tileStateAfter(r.exit, tile->stopAsked);
        tile->message = failureOf(r);
        tile->last = std::move(r);
        publish(*tile);
    });
}

}  // namespace station
