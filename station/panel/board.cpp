#include "station/panel/board.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "station/core/json.h"
#include "station/core/rules.h"
#include "station/report/report.h"
#include "station/run/commands.h"
#include "station/run/phone_lock.h"
#include "station/run/progress.h"

namespace station {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Whether an idle tile's phone answered its last probe.
enum class Reach { Unknown, Answers, NoAnswer };

// What a prompt takes: Pass or Fail, or an ask's typed value.
enum class PromptInput { Verdict, Number, Text };

}  // namespace

template <>
struct Names<PromptInput> {
    static constexpr Named<PromptInput> table[] = {{PromptInput::Verdict, "verdict"},
                                                   {PromptInput::Number, "number"},
                                                   {PromptInput::Text, "text"}};
};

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
    // The unit shown (its serial; phone.serial is the next unit's), as its session has it.
    RunIdentity run;
    int64_t endedMs = 0;
    std::string message;    // why the run did not pass, was refused or could not be made
    nlohmann::json reason;  // a failure in the operator's words, or null (reasonOf)
    uint64_t event = 0;     // the last event that changed the tile

    // What the run shows the operator: a note until the next note or prompt,
    // a prompt until it is answered, times out or its run stops.
    std::string note;
    struct Prompt {
        uint64_t id = 0;
        std::string text;
        int timeoutMs = 0;
        Clock::time_point deadline;
        PromptInput input = PromptInput::Verdict;
    };
    std::optional<Prompt> prompt;
    // A push or pull step's progress once it has gone a second, a few times a second.
    std::optional<TransferFigures> transfer;
    Reach reach = Reach::Unknown;
    std::shared_ptr<const RunPlan> plan;  // its unit's, or the board's first
};

struct Board::Tile : Board::Picture {
    bool admitting = false;               // its unit's session is being admitted
    std::unique_ptr<RunSession> session;  // from its start until its run ends
    std::atomic<bool> stop{false};
    bool stopAsked = false;
    std::optional<PhoneReport> last;
    std::thread thread;

    std::optional<std::pair<uint64_t, Reply>> reply;  // a prompt's answer, for its run to take
    std::vector<json> steps;                          // the run's, as they ended
    // The run before, a page that read the tiles as a start cleared them
    // may still ask for, its records perhaps still on their way to the store.
    std::string earlierRun;
    std::vector<json> earlierSteps;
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
        return mBoard.ask(mTile, text, static_cast<int>(PromptInput::Verdict), timeoutMs, stop);
    }
    // The tile's input field: the value typed or scanned, and Enter.
    Reply askValue(const std::string&, const std::string& text, bool number, int timeoutMs,
                   const std::atomic<bool>* stop) override {
        const PromptInput input = number ? PromptInput::Number : PromptInput::Text;
        return mBoard.ask(mTile, text, static_cast<int>(input), timeoutMs, stop);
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

// Why a run did not pass, for its tile: the first step that did not, its
// line and its message as they are (the details behind a click).
std::string failureOf(const PhoneReport& r) {
    for (const StepReport& s : r.steps) {
        if (s.status == StepStatus::Pass) continue;
        return "line " + std::to_string(s.line) + ": " + s.text +
               (s.message.empty() ? "" : " -- " + s.message);
    }
    return "";
}

// Each absolute path in text by its file name alone: an operator reads
// "calib.back", not the run folder it sits in.
std::string shortPaths(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool starts = text[i] == '/' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(');
        if (!starts) {
            out += text[i++];
            continue;
        }
        std::size_t end = text.find_first_of(" ,;)", i);
        if (end == std::string::npos) end = text.size();
        const std::string path = text.substr(i, end - i);
        const std::size_t slash = path.find_last_of('/');
        out += slash + 1 < path.size() ? path.substr(slash + 1) : path;
        i = end;
    }
    return out;
}

// The same failure in an operator's words: which step (its command, without
// the expectation), what was expected and what came.
json reasonOf(const PhoneReport& r) {
    for (const StepReport& s : r.steps) {
        if (s.status == StepStatus::Pass) continue;
        std::string label = s.text;
        for (const char* cut : {" expect ", " until "}) {
            const std::size_t at = label.find(cut);
            if (at != std::string::npos) label.resize(at);
        }
        json reason = {{"step", label}, {"expected", ""}, {"got", ""}, {"why", ""}};
        std::string expected, got;
        for (const Limit& l : s.limits) {
            expected += (expected.empty() ? "" : ", ") + l.field + " " + l.rule();
            for (const Value& v : s.fields)
                if (v.name == l.field) got += (got.empty() ? "" : ", ") + v.name + " " + v.show();
        }
        if (s.status == StepStatus::Fail && !expected.empty() && !got.empty()) {
            reason["expected"] = expected;
            reason["got"] = got;
        } else {
            reason["why"] = shortPaths(s.message);
        }
        return reason;
    }
    return nullptr;
}

}  // namespace

Board::Board(const std::vector<Phone>& phones, RunPlan plan, const std::string& out,
             const std::string& target, EventLog& events, int probeEveryMs, PlanReader reread)
    : mPlan(std::move(plan)),
      mReread(std::move(reread)),
      mOut(fs::absolute(out).lexically_normal().string()),
      mEvents(events),
      mRecorder(target, journalPathFor(target)),
      mSessions(mPlan, mRecorder, target),
      mProbeEveryMs(probeEveryMs) {
    // A run's threads (its own, its steps', its pages') come and go by the
    // hundred; each arena malloc gives one keeps the most it ever held, so a
    // few arenas shared by all keep the panel's memory near what it holds.
    mallopt(M_ARENA_MAX, 16);
    // The first plan is serve's own: its sequence outlives the board.
    mCurrent.plan = std::shared_ptr<const RunPlan>(std::shared_ptr<const RunPlan>(), &mPlan);
    mCurrent.loadedMs = nowMs();
    int id = 1;
    for (const Phone& p : phones) {
        auto t = std::make_unique<Tile>();
        t->id = id;
        t->name = "Phone " + std::to_string(id);
        t->phone = p;
        t->plan = mCurrent.plan;
        mTiles.push_back(std::move(t));
        ++id;
    }
    if (mProbeEveryMs > 0) {
        for (auto& t : mTiles) t->probe = std::thread([this, tile = t.get()] { probeLoop(*tile); });
    }
    // A store that is slow to answer holds up neither the panel nor a start.
    mRecall = std::thread([this, target] { recall(target); });
}

void Board::recall(const std::string& target) {
    std::vector<std::optional<RunRecord>> last(mTiles.size());
    try {
        std::unique_ptr<Store> store = openStore(target);
        store->migrate();
        for (std::size_t i = 0; i < mTiles.size(); ++i) {
            RunFilter filter;
            filter.phone = mTiles[i]->phone.address.text();
            filter.limit = 1;
            const std::vector<RunRecord> runs = store->runs(filter);
            if (!runs.empty() && runs[0].outcome == RunOutcome::Incomplete && !runs[0].endedMs)
                last[i] = runs[0];
        }
    } catch (const StoreError&) {
        return;  // the store says nothing yet; the runs to come will
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t i = 0; i < mTiles.size(); ++i) {
        Tile& t = *mTiles[i];
        // Only a tile that has shown nothing since: a start or a refusal says more.
        if (!last[i] || t.state != TileState::Idle || t.admitting || !t.run.id.empty()) continue;
        t.state = TileState::Incomplete;
        t.run = *last[i];
        t.message = "the last run" +
                    (t.run.serial.empty() ? std::string() : " of unit " + t.run.serial) +
                    " was left incomplete: the station stopped during it; test the unit again";
        publish(t);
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
    if (mRecall.joinable()) mRecall.join();
    mSessions.settle();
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
    if (t.run.startedMs != 0) elapsed = (t.endedMs != 0 ? t.endedMs : nowMs()) - t.run.startedMs;
    return {{"id", t.id},         {"event", t.event}, {"state", toText(t.state)},
            {"step", t.current},  {"done", t.done},   {"elapsed_ms", elapsed},
            {"transfer", nullptr}};
}

json Board::pictureJson(const Picture& t) const {
    json tile = stepPictureJson(t);
    tile.update({{"name", t.name},
                 {"address", t.phone.address.text()},
                 {"fixture", t.phone.fixture},
                 {"serial", t.phone.serial},
                 {"total", static_cast<int>(t.plan->sequence->steps.size())},
                 {"started_ms", t.run.startedMs},
                 {"ended_ms", t.endedMs},
                 {"message", t.message},
                 {"reason", t.reason},
                 {"run", t.run.id},
                 {"run_serial", t.run.serial},
                 {"operator", t.run.operatorId},
                 {"folder", t.run.folder}});
    tile["note"] = t.note;
    tile["prompt"] = nullptr;
    if (t.prompt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.prompt->deadline -
                                                                                Clock::now());
        tile["prompt"] = {{"id", t.prompt->id},
                          {"text", t.prompt->text},
                          {"input", toText(t.prompt->input)},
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
    // 31 KB a tile with its steps, read by every page that comes back.
    for (const auto& t : mTiles) all.push_back(pictureJson(*t));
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

Board::PlanShown Board::plan() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrent;
}

Board::Started Board::start(const std::vector<StartRequest>& which) {
    Started answer;
    std::vector<Tile*> admitting;
    // The files read again, with the board unlocked: an edit since the last
    // start is taken whole, or not at all (the old plan runs, and why is shown).
    if (mReread) {
        PlanReload reread = mReread(*plan().plan);
        std::lock_guard<std::mutex> lock(mMutex);
        if (reread.plan) {
            mCurrent.plan = std::move(reread.plan);
            mCurrent.loadedMs = nowMs();
        }
        mCurrent.error = reread.error;
    }
    std::unique_lock<std::mutex> lock(mMutex);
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
        if (t.thread.joinable()) t.thread.join();  // its last run has ended
        t.phone.serial = serial;
        if (r.fixture) t.phone.fixture = *r.fixture;  // a setting: the tile's next runs keep it
        t.admitting = true;
        t.plan = mCurrent.plan;
        t.session = std::make_unique<RunSession>(
            mSessions, Phone{t.phone.address, serial, t.phone.fixture, t.phone.position},
            r.operatorId, batch, t.name, t.plan);
        admitting.push_back(&t);
        if (t.state == TileState::Idle && t.run.id.empty() && t.message.empty()) continue;
        // The unit before is gone from the tile at once: its verdict is not this one's.
        t.state = TileState::Idle;
        t.earlierRun = t.run.id;
        t.earlierSteps = std::move(t.steps);
        t.run = RunIdentity{};
        t.endedMs = 0;
        t.message.clear();
        t.reason = nullptr;
        t.last.reset();
        t.steps.clear();
        publish(t);
    }
    lock.unlock();
    for (Tile* t : admitting) t->session->admit();
    lock.lock();
    for (Tile* tile : admitting) {
        Tile& t = *tile;
        t.admitting = false;
        switch (t.session->state()) {
            case RunSession::State::Admitted:
                if (mClosing) {
                    t.session.reset();
                    answer.refused.emplace_back(t.id, t.name + ": the panel is stopping");
                    publish(t);
                    continue;
                }
                begin(t);
                answer.started.push_back(t.id);
                continue;
            case RunSession::State::Refused:
                answer.refused.emplace_back(t.id, t.name + ": " + t.session->report().refusal);
                break;
            default:
                answer.refused.emplace_back(t.id,
                                            t.name + ": " + t.session->report().fault->text());
                break;
        }
        // Shown until its next start; the serial stays in its field, for the operator to correct.
        ended(t, t.session->report());
        t.phone.serial = t.session->report().serial;
        t.session.reset();
        publish(t);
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
    if (body.contains("value")) {
        const json& value = body["value"];
        if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
            value.get_ref<const std::string&>().size() > kMaxTypedBytes) {
            why = "\"value\" is the text typed: 1 to " + std::to_string(kMaxTypedBytes) + " bytes";
            return false;
        }
        for (unsigned char c : value.get_ref<const std::string&>()) {
            if (c < 0x20 || c == 0x7f) {
                why = "\"value\" holds a control byte: a value is printable text";
                return false;
            }
        }
        if (body.contains("verdict")) {
            why = "give \"value\" or \"verdict\", not both";
            return false;
        }
        out.value = value.get<std::string>();
        out.pass = true;
    } else {
        const json verdict = body.value("verdict", json());
        if (verdict != "pass" && verdict != "fail") {
            why = "\"verdict\" is \"pass\" or \"fail\"";
            return false;
        }
        out.pass = verdict == "pass";
    }
    if (body.contains("operator")) {
        const json& by = body["operator"];
        // Stored with the step and shown in reports: a short name or badge number, as typed.
        if (!by.is_string() || !isId(by.get<std::string>())) {
            why = std::string("\"operator\" is ") + kIdRule;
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
        const PromptInput input = t.prompt->input;
        // An ask is answered by a value, or failed; a Pass/Fail prompt takes no value.
        if (request.value ? input == PromptInput::Verdict
                          : input != PromptInput::Verdict && request.pass) {
            a.result = Answered::Result::Unfit;
            a.why = t.name + "'s prompt " + std::to_string(prompt) +
                    (input == PromptInput::Verdict ? " takes pass or fail, not a value"
                                                   : " takes a typed value (or fail)");
            return a;
        }
        Decimal number;
        if (request.value && input == PromptInput::Number) {
            if (const std::string why = parseDecimal(*request.value, number); !why.empty()) {
                a.result = Answered::Result::Unfit;
                a.why = "'" + printable(*request.value) + "' " + why + ": type the number again";
                return a;
            }
        }
        a.result = Answered::Result::Taken;
        a.answer = answerBy(request.by, Channel::Panel, nowMs());
        const Verdict verdict = request.pass ? Verdict::Pass : Verdict::Fail;
        t.reply.emplace(prompt, Reply{verdict, a.answer, "", request.value.value_or("")});
        t.prompt.reset();  // a second answer finds nothing waiting
        json shown = {{"prompt", prompt},
                      {"verdict", toText(verdict)},
                      {"by", a.answer.by},
                      {"channel", toText(Channel::Panel)},
                      {"at_ms", a.answer.atMs}};
        if (request.value) shown["value"] = *request.value;
        publish(t, "answer", shown);
    }
    mChanged.notify_all();
    return a;
}

Reply Board::ask(Tile& t, const std::string& text, int input, int timeoutMs,
                 const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> lock(mMutex);
    const uint64_t id = ++mPrompts;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto takes = static_cast<PromptInput>(input);
    t.note.clear();  // a prompt takes a note's place
    t.reply.reset();
    t.prompt = Picture::Prompt{id, text, timeoutMs, deadline, takes};
    publish(t, "prompt",
            {{"id", id}, {"text", text}, {"input", toText(takes)}, {"timeout_ms", timeoutMs}});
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
    // The panel's claim on the phone, kept once taken: a phone another
    // process holds is never probed, and its tile says who has it.
    std::shared_ptr<PhoneClaim> claim;
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mClosing) {
        if (t.state != TileState::Running && !claim) {
            const Address address = t.phone.address;
            lock.unlock();
            const base::Status claimed = claimPhone(address, "serve", claim);
            lock.lock();
            const std::string busy = claimed ? "" : claimed.message();
            if (t.state != TileState::Running && busy != t.note) {
                t.note = busy;
                publish(t, "note", {{"text", busy}});
            }
        }
        if (t.state != TileState::Running && claim) {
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

std::vector<std::string> Board::lateRuns() const {
    std::lock_guard<std::mutex> lock(mLateLock);
    return mLate;
}

void Board::lateStored(const std::vector<std::string>& runIds) {
    std::lock_guard<std::mutex> lock(mLateLock);
    for (const std::string& id : runIds)
        mLate.erase(std::remove(mLate.begin(), mLate.end(), id), mLate.end());
}

std::optional<json> Board::runSteps(const std::string& runId) const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (runId.empty()) return std::nullopt;
    for (const auto& t : mTiles) {
        if (t->run.id == runId) return json(t->steps);
        if (t->earlierRun == runId) return json(t->earlierSteps);
    }
    return std::nullopt;
}

std::optional<PhoneReport> Board::report(const std::string& runId) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& t : mTiles)
        if (t->run.id == runId && t->last) return t->last;
    return std::nullopt;
}

// Under mMutex: what a tile shows once its unit's turn has ended so.
void Board::ended(Tile& t, const PhoneReport& r) {
    t.endedMs = r.endedMs != 0 ? r.endedMs : nowMs();
    t.current.clear();
    t.state = tileStateOf(r);
    t.run = r;
    t.message = r.fault                            ? r.fault->text()
                : r.outcome == RunOutcome::Refused ? r.refusal
                                                   : failureOf(r);
    t.reason = r.fault || r.outcome == RunOutcome::Refused ? json(nullptr) : reasonOf(r);
    t.note.clear();  // a note lasts as long as its run
    t.prompt.reset();
    t.transfer.reset();
    t.last = r;
    mEnded.fetch_add(1, std::memory_order_release);
}

// Under mMutex: starts an admitted unit's run on its tile.
void Board::begin(Tile& t) {
    t.state = TileState::Running;
    t.done = 0;
    const std::vector<Step>& steps = t.plan->sequence->steps;
    t.current = steps.empty() ? "" : steps[0].text;
    t.run = t.session->identity();
    t.run.startedMs = nowMs();  // until the run says when it started
    t.endedMs = 0;
    t.message.clear();
    t.reason = nullptr;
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
    t.thread = std::thread([this, tile] {
        {
            // The probe gives the phone's port back before the run takes it.
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [&] { return !tile->probing; });
        }
        TileOperator oper(*this, *tile);
        RunListeners listen;
        listen.stop = &tile->stop;
        listen.oper = &oper;
        listen.progress = [this, tile](uint64_t done, uint64_t total) {
            transferred(*tile, done, total);
        };
        listen.started = [this, tile](const RunIdentity& run) {
            std::lock_guard<std::mutex> lock(mMutex);
            tile->run = run;
        };
        listen.step = [this, tile](const StepReport& s) {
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
                const std::vector<Step>& planned = tile->plan->sequence->steps;
                tile->current = tile->done < static_cast<int>(planned.size())
                                    ? planned[static_cast<std::size_t>(tile->done)].text
                                    : "";
                tile->steps.push_back(std::move(step));
                event = prepare(*tile, "step", std::move(shown));
                // 60 pages each read 64 runs' steps: the rest of the tile is as it was.
                event.whole = false;
            }
            publish(std::move(event));
        };
        // Recorded, uploaded and settled in the store before it is shown: a page
        // that sees it end finds it in the history.
        tile->session->run(listen);
        if (!tile->session->stored() && !tile->session->report().id.empty()) {
            std::lock_guard<std::mutex> late(mLateLock);
            if (mLate.size() >= 256) mLate.erase(mLate.begin());
            mLate.push_back(tile->session->report().id);
        }
        bool idle = true;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ended(*tile, tile->session->report());
            // The next phone in this slot is another unit: its serial is scanned afresh.
            tile->phone.serial.clear();
            tile->session.reset();  // its serial is free for another tile
            publish(*tile);
            for (const auto& other : mTiles) idle = idle && other->state != TileState::Running;
        }
        // Every run's threads allocate in arenas of their own, each keeping
        // what it once held: given back as the last run ends, so the panel's
        // memory is what it holds, not the most it ever held.
        if (idle) malloc_trim(0);
    });
}

}  // namespace station
