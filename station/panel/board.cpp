#include "station/panel/board.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "station/core/json.h"
#include "station/panel/threads.h"
#include "station/report/report.h"
#include "station/run/commands.h"
#include "station/run/hooks.h"
#include "station/run/progress.h"

namespace station {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Whether an idle tile's phone answered its last probe.
enum class Reach { Unknown, Answers, NoAnswer };

}  // namespace

template <>
struct Names<Reach> {
    static constexpr Named<Reach> table[] = {
        {Reach::Unknown, "unknown"}, {Reach::Answers, "answers"}, {Reach::NoAnswer, "no answer"}};
};

// What a tile shows, as an event carries it: copied out under mMutex, so an
// event can be formatted once the lock is let go.
struct Board::Picture {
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
    std::string runSerial;  // the serial of the run shown; phone.serial is the next run's
    std::string operatorId;
    uint64_t event = 0;  // the last event that changed the tile

    // What the run shows the operator: a note until the next note or prompt,
    // a prompt until it is answered, times out or its run stops.
    std::string note;
    struct Prompt {
        uint64_t id = 0;
        std::string text;
        int timeoutMs = 0;
        Clock::time_point deadline;
    };
    std::optional<Prompt> prompt;
    // A push or pull step's progress once it has gone a second, a few times a second.
    std::optional<TransferFigures> transfer;
    Reach reach = Reach::Unknown;
};

struct Board::Tile : Board::Picture {
    std::optional<std::string> admitting;  // the serial a start is checking, until it starts
    std::atomic<bool> stop{false};
    bool stopAsked = false;
    std::optional<PhoneReport> last;
    std::thread thread;

    std::optional<std::pair<uint64_t, Reply>> reply;  // a prompt's answer, for its run to take
    std::vector<json> steps;                          // the run's, as they ended
    std::mutex paceLock;  // the run's transfer calls pace from its own thread
    TransferPace pace{std::chrono::seconds(1), std::chrono::milliseconds(250)};

    bool probing = false;  // a probe holds the phone's port
    std::atomic<bool> probeStop{false};
    std::thread probe;
};

// An event numbered under mMutex, to be formatted and kept after it.
struct Board::Pending {
    uint64_t n = 0;
    Picture picture;
    const char* key = nullptr;
    json what;
    bool whole = true;  // else the picture carries only what a step changes
};

// What a tile's run asks of the person at the station, shown on its tile.
class Board::TileOperator : public Operator {
  public:
    TileOperator(Board& board, Tile& tile) : mBoard(board), mTile(tile) {}
    Reply ask(const std::string&, const std::string& text, int timeoutMs,
              const std::atomic<bool>* stop) override {
        return mBoard.ask(mTile, text, timeoutMs, stop);
    }
    void note(const std::string&, const std::string& text) override { mBoard.note(mTile, text); }

  private:
    Board& mBoard;
    Tile& mTile;
};

namespace {

json stepJson(const StepReport& s, int64_t endedUs) {
    json step = station::stepJson(s);  // the report's keys, and when it ended
    step["ended_us"] = endedUs;
    // What the tile shows beside the values, where the report does not give it yet.
    if (!step.contains("limits") && !s.limits.empty()) {
        json limits = json::array();
        for (const Limit& l : s.limits) limits.push_back({{"field", l.field}, {"rule", l.rule()}});
        step["limits"] = limits;
    }
    if (!step.contains("answer") && s.answer)
        step["answer"] = {{"by", s.answer->by}, {"at_ms", s.answer->atMs}};
    if (!step.contains("section")) step["section"] = toText(s.section);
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

Board::Board(const std::vector<Phone>& phones, RunPlan plan, const std::string& out,
             const std::string& target, EventLog& events, int probeEveryMs, Admission admission)
    : mPlan(std::move(plan)),
      mOut(fs::absolute(out).lexically_normal().string()),
      mAdmission(std::move(admission)),
      mEvents(events),
      mRecorder(target, journalPathFor(target)),
      mProbeEveryMs(probeEveryMs) {
    int id = 1;
    for (const Phone& p : phones) {
        auto t = std::make_unique<Tile>();
        t->id = id;
        t->name = "Phone " + std::to_string(id);
        t->phone = p;
        mTiles.push_back(std::move(t));
        ++id;
    }
    if (mProbeEveryMs > 0) {
        for (auto& t : mTiles) t->probe = std::thread([this, tile = t.get()] { probeLoop(*tile); });
    }
}

Board::~Board() {
    close();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& t : mTiles) {
            t->stop = true;
            t->probeStop = true;
        }
    }
    mChanged.notify_all();
    for (auto& t : mTiles) {
        if (t->thread.joinable()) t->thread.join();
        if (t->probe.joinable()) t->probe.join();
    }
    mRecorder.settle();
}

void Board::close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosing = true;
    }
    mChanged.notify_all();
}

json Board::stepPictureJson(const Picture& t) const {
    int64_t elapsed = 0;
    if (t.startedMs != 0) elapsed = (t.endedMs != 0 ? t.endedMs : nowMs()) - t.startedMs;
    return {{"id", t.id},         {"event", t.event}, {"state", toText(t.state)},
            {"step", t.current},  {"done", t.done},   {"elapsed_ms", elapsed},
            {"transfer", nullptr}};
}

json Board::pictureJson(const Picture& t) const {
    json tile = stepPictureJson(t);
    tile.update({{"name", t.name},
                 {"address", t.phone.address.text()},
                 {"serial", t.phone.serial},
                 {"total", steps()},
                 {"started_ms", t.startedMs},
                 {"ended_ms", t.endedMs},
                 {"message", t.message},
                 {"run", t.runId},
                 {"run_serial", t.runSerial},
                 {"operator", t.operatorId},
                 {"folder", t.folder}});
    tile["note"] = t.note;
    tile["prompt"] = nullptr;
    if (t.prompt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.prompt->deadline -
                                                                                Clock::now());
        tile["prompt"] = {{"id", t.prompt->id},
                          {"text", t.prompt->text},
                          {"timeout_ms", t.prompt->timeoutMs},
                          {"left_ms", std::max<int64_t>(0, left.count())}};
    }
    tile["probe"] = toText(t.reach);
    if (t.transfer) {
        const TransferFigures& f = *t.transfer;
        tile["transfer"] = {{"done", f.done},
                            {"total", f.total},
                            {"rate", static_cast<uint64_t>(f.rate())},
                            {"seconds", f.seconds}};
        tile["transfer"]["left_s"] = f.left() >= 0 ? json(f.left()) : json(nullptr);
    }
    return tile;
}

json Board::tiles(uint64_t& lastEvent) const {
    std::lock_guard<std::mutex> lock(mMutex);
    json all = json::array();
    for (const auto& t : mTiles) {
        all.push_back(pictureJson(*t));
        all.back()["steps"] = t->steps;
    }
    // Under mMutex: every change numbered so far is in the tiles, none after.
    lastEvent = mEvents.reserved();
    return all;
}

Board::Pending Board::prepare(Tile& t, const char* key, json what) {
    Pending p;
    p.n = mEvents.reserve();
    t.event = p.n;
    p.picture = t;  // the tile without its steps: each event carries the one it is about
    p.key = key;
    p.what = std::move(what);
    return p;
}

void Board::publish(Pending&& p) {
    json e = {{"phone", p.whole ? pictureJson(p.picture) : stepPictureJson(p.picture)}};
    if (p.key != nullptr) e[p.key] = std::move(p.what);
    mEvents.fill(p.n, dump(e));
}

void Board::publish(Tile& t, const char* key, const json& what) {
    publish(prepare(t, key, what));
}

const Board::Tile* Board::holding(const std::string& serial, const Tile& t) const {
    for (const auto& other : mTiles) {
        if (other.get() == &t) continue;
        if ((other->state == TileState::Running && other->phone.serial == serial) ||
            other->admitting == serial)
            return other.get();
    }
    return nullptr;
}

Board::Started Board::start(const std::vector<StartRequest>& which) {
    Started answer;
    struct Admitted {
        Tile* tile;
        Unit unit;
        std::string why;
    };
    std::vector<Admitted> admitted;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mClosing) {
        answer.closing = true;
        return answer;
    }
    auto refuse = [&](Tile& t, const Unit& unit, const std::string& why) {
        // Recorded as a run of its own, and shown on its tile until it starts.
        const std::string runId = newRunId();
        uploadReport(mPlan, recordRefusal(mRecorder, runId, unit, why));
        t.message = "Refused: " + why;
        publish(t);
        answer.refused.emplace_back(t.id, t.name + ": " + why);
    };
    for (const StartRequest& r : which) {
        if (!has(r.id)) continue;
        Tile& t = *mTiles[static_cast<std::size_t>(r.id - 1)];
        if (t.state == TileState::Running || t.admitting) {
            answer.refused.emplace_back(
                t.id, t.name + (t.admitting ? " is being started" : " is already running"));
            continue;
        }
        const std::string serial = r.serial ? *r.serial : t.phone.serial;
        if (serial.empty()) {
            answer.refused.emplace_back(t.id, t.name + " has no serial: scan or type it first");
            continue;
        }
        Unit unit{serial,
                  mPlan.station,
                  r.operatorId,
                  mPlan.sequenceName,
                  mPlan.sequenceHash,
                  t.phone.address.text()};
        if (const Tile* other = holding(serial, t)) {
            refuse(t, unit, "the serial " + printable(serial) + " is running on " + other->name);
            continue;
        }
        t.admitting = serial;
        admitted.push_back({&t, std::move(unit), ""});
    }
    lock.unlock();
    for (Admitted& a : admitted) a.why = mAdmission.refuse(a.unit);
    lock.lock();
    const std::string batch = (fs::path(mOut) / (timeStamp() + "-" + std::to_string(getpid()) +
                                                 "-" + std::to_string(++mBatches)))
                                  .string();
    for (Admitted& a : admitted) {
        Tile& t = *a.tile;
        t.admitting.reset();
        if (mClosing) {
            answer.refused.emplace_back(t.id, t.name + ": the panel is stopping");
        } else if (!a.why.empty()) {
            t.phone.serial = a.unit.serial;  // kept, for the operator to correct
            refuse(t, a.unit, a.why);
        } else {
            t.phone.serial = a.unit.serial;
            begin(t, batch, a.unit.operatorId);
            answer.started.push_back(t.id);
        }
    }
    if (answer.started.empty() && mClosing) answer.closing = true;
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
    mChanged.notify_all();  // a prompt that waits ends now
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
    mChanged.notify_all();
    return true;
}

bool readAnswer(const json& body, AnswerRequest& out, std::string& why) {
    out = AnswerRequest{};
    const json phone = body.value("phone", json());
    if (phone.is_number_integer()) out.phone = phone.get<int64_t>();
    const json prompt = body.value("prompt", json());
    if (!prompt.is_number_unsigned() || prompt.get<uint64_t>() == 0) {
        why = "\"prompt\" is the id of the prompt the tile shows";
        return false;
    }
    out.prompt = prompt.get<uint64_t>();
    const json verdict = body.value("verdict", json());
    if (verdict != "pass" && verdict != "fail") {
        why = "\"verdict\" is \"pass\" or \"fail\"";
        return false;
    }
    out.pass = verdict == "pass";
    if (body.contains("operator")) {
        const json& by = body["operator"];
        // Stored with the step and shown in reports: a short name or badge number, as typed.
        if (!by.is_string() || by.get<std::string>().empty() || by.get<std::string>().size() > 64 ||
            printable(by.get<std::string>()) != by.get<std::string>()) {
            why = "\"operator\" is 1 to 64 bytes of printable UTF-8";
            return false;
        }
        out.by = by.get<std::string>();
    }
    return true;
}

Board::Answered Board::answer(const AnswerRequest& request) {
    Answered a;
    const uint64_t prompt = request.prompt;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!has(request.phone)) {
            a.result = Answered::Result::NoPhone;
            a.why = "no phone " + std::to_string(request.phone);
            return a;
        }
        Tile& t = *mTiles[static_cast<std::size_t>(request.phone - 1)];
        if (!t.prompt || t.prompt->id != prompt) {
            a.why = t.name + " has no prompt " + std::to_string(prompt) +
                    " waiting (answered, timed out or its run ended)";
            return a;
        }
        a.result = Answered::Result::Taken;
        a.answer = Answer{request.by, nowMs()};
        const Verdict verdict = request.pass ? Verdict::Pass : Verdict::Fail;
        t.reply.emplace(prompt, Reply{verdict, a.answer});
        t.prompt.reset();  // a second answer finds nothing waiting
        publish(t, "answer",
                {{"prompt", prompt},
                 {"verdict", toText(verdict)},
                 {"by", request.by},
                 {"at_ms", a.answer.atMs}});
    }
    mChanged.notify_all();
    return a;
}

Reply Board::ask(Tile& t, const std::string& text, int timeoutMs, const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> lock(mMutex);
    const uint64_t id = ++mPrompts;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    t.note.clear();  // a prompt takes a note's place
    t.reply.reset();
    t.prompt = Picture::Prompt{id, text, timeoutMs, deadline};
    publish(t, "prompt", {{"id", id}, {"text", text}, {"timeout_ms", timeoutMs}});
    Reply r;
    for (;;) {
        if (t.reply && t.reply->first == id) {
            r = t.reply->second;  // answer() has shown it
            t.reply.reset();
            return r;
        }
        // A stop from the board wakes this at once; an interrupt within a tenth of a second.
        if (gInterrupted || (stop != nullptr && *stop)) {
            r.verdict = Verdict::Stopped;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            r.verdict = Verdict::TimedOut;
            break;
        }
        mChanged.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    t.prompt.reset();
    publish(t, "answer", {{"prompt", id}, {"verdict", toText(r.verdict)}});
    return r;
}

void Board::note(Tile& t, const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (text == t.note) return;  // nothing new to show (a cleared note cleared again)
    t.note = text;
    publish(t, "note", {{"text", text}});
}

void Board::probeLoop(Tile& t) {
    // Read-only and safe to send again: it changes nothing on the phone.
    const Command* asked = findCommand("GetMaxVolume");
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mClosing) {
        if (t.state != TileState::Running) {
            t.probing = true;
            t.probeStop = false;
            const Address address = t.phone.address;
            lock.unlock();
            Outcome o;
            {
                // Its own link, closed before a run may open the port; a silent
                // phone is told within seconds whatever --timeout a run allows.
                Link link(address, std::min(mPlan.timeoutMs, 10000), 0);
                link.stopWhen(&t.probeStop);
                o = runCommand(link, *asked, {});
            }
            lock.lock();
            t.probing = false;
            mChanged.notify_all();
            const Reach now = o.cause == Cause::Link || o.cause == Cause::Protocol ? Reach::NoAnswer
                                                                                   : Reach::Answers;
            // A probe a run cut short says nothing of the phone.
            if (!t.probeStop && t.state != TileState::Running && now != t.reach) {
                t.reach = now;
                publish(t);
            }
        }
        mChanged.wait_for(lock, std::chrono::milliseconds(mProbeEveryMs), [&] { return mClosing; });
    }
}

void Board::transferred(Tile& t, uint64_t done, uint64_t total) {
    TransferFigures f;
    {
        std::lock_guard<std::mutex> pace(t.paceLock);
        if (!t.pace.step(done, total, std::chrono::steady_clock::now(), f)) return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    t.transfer = f;
    publish(t, "transfer", {{"done", f.done}, {"total", f.total}});
}

std::optional<PhoneReport> Board::report(const std::string& runId) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& t : mTiles)
        if (t->runId == runId && t->last) return t->last;
    return std::nullopt;
}

// Under mMutex: starts a run on an idle tile, in its own folder under batch.
void Board::begin(Tile& t, const std::string& batch, const std::string& operatorId) {
    if (t.thread.joinable()) t.thread.join();  // its last run has ended
    t.state = TileState::Running;
    t.done = 0;
    t.current = steps() > 0 ? mPlan.sequence->steps[0].text : "";
    t.startedMs = nowMs();
    t.endedMs = 0;
    t.message.clear();
    t.runId = newRunId();
    t.folder = runFolder(batch, t.phone, t.runId);
    t.runSerial = t.phone.serial;
    t.operatorId = operatorId;
    t.stop = false;
    t.stopAsked = false;
    t.last.reset();  // the report of the run before is not this run's
    t.note.clear();
    t.prompt.reset();
    t.reply.reset();
    t.steps.clear();
    t.reach = Reach::Unknown;  // told again once the run has ended
    t.probeStop = true;        // a probe in flight ends now
    publish(t);
    Tile* tile = &t;
    const Phone phone = t.phone;
    const std::string folder = t.folder, runId = t.runId;
    RunPlan plan = mPlan;
    plan.operatorId = operatorId;
    plan.transfers.progress = [this, tile](uint64_t done, uint64_t total) {
        transferred(*tile, done, total);
    };
    t.thread = std::thread([this, tile, phone, folder, runId, plan] {
        yieldToThePanel();
        {
            // The probe gives the phone's port back before the run takes it.
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [&] { return !tile->probing; });
        }
        TileOperator oper(*this, *tile);
        auto onStep = [&](const StepReport& s) {
            {
                std::lock_guard<std::mutex> pace(tile->paceLock);
                tile->pace.reset();
            }
            const int64_t endedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
            json step = stepJson(s, endedUs);
            json shown = step;
            Pending event;
            {
                // The board's lock is held for the change alone: 64 runs end
                // steps at once, and the event is formatted after it.
                std::lock_guard<std::mutex> lock(mMutex);
                tile->transfer.reset();  // its step has ended
                ++tile->done;
                tile->current = tile->done < steps() ? mPlan.sequence->steps[tile->done].text : "";
                tile->steps.push_back(std::move(step));
                event = prepare(*tile, "step", std::move(shown));
                // 60 pages each read 64 runs' steps: the rest of the tile is as it was.
                event.whole = false;
            }
            publish(std::move(event));
        };
        std::optional<PhoneReport> refused =
            admit(plan.admission, unitOf(plan, phone), runId, mRecorder);
        const base::Status claimed = refused ? base::Status::ok() : claimFolder(folder);
        PhoneReport r =
            refused   ? *refused
            : claimed ? runPhone(plan, phone, folder, runId, mRecorder, &tile->stop, onStep, &oper)
                      : folderRefused(phone, folder, claimed);
        uploadReport(plan, r);
        // Stored before it is shown, so a page that sees it end finds it in the
        // history; a store that does not answer keeps it in the journal instead.
        mRecorder.settle();
        std::lock_guard<std::mutex> lock(mMutex);
        tile->endedMs = nowMs();
        tile->current.clear();
        tile->state = tileStateAfter(r.exit, tile->stopAsked);
        tile->message = r.outcome == RunOutcome::Refused ? r.refusal : failureOf(r);
        tile->note.clear();  // a note lasts as long as its run
        // The next phone in this slot is another unit: its serial is scanned afresh.
        tile->phone.serial.clear();
        tile->transfer.reset();
        tile->last = std::move(r);
        publish(*tile);
    });
}

}  // namespace station
