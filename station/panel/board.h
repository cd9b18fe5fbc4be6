#pragma once
// The panel's board: a tile per phone, the runs started and stopped on it and
// how each tile's state follows its run, the prompts and notes its run shows
// the operator, and whether an idle tile's phone answers. Every change is an
// event in the log; what reaches the board over HTTP is the routes' business
// (panel.cpp).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "station/panel/events.h"
#include "station/panel/plan_reload.h"
#include "station/run/admission.h"
#include "station/run/run.h"
#include "station/run/session.h"

namespace station {

// An operator's answer as a request gives it:
// {"phone": ID, "prompt": N, "verdict": "pass"|"fail", "operator": ID}, or for
// an ask {"phone": ID, "prompt": N, "value": TEXT, "operator": ID} (a fail
// verdict too: the value cannot be read); the operator (an id,
// station/core/rules.h) the one the page holds, optional.
struct AnswerRequest {
    int64_t phone = 0;  // 0 when the request names no phone
    uint64_t prompt = 0;
    bool pass = false;
    std::optional<std::string> value;  // typed: at most kMaxTypedBytes, no control bytes
    std::string by;                    // empty when the page gave no operator
};
// False with why when body is not such an answer.
bool readAnswer(const nlohmann::json& body, AnswerRequest& out, std::string& why);

class Board {
  public:
    // plan's sequence outlives the board; runs go to folders under out, records to
    // target. probeEveryMs: how often an idle tile's phone is asked (0: never).
    // A unit is let start by the plan's admission once the tile has its serial;
    // a tile whose last stored run was left incomplete says so until its next start.
    // reread, when set, is asked at each start for the plan that start runs.
    Board(const std::vector<Phone>& phones, RunPlan plan, const std::string& out,
          const std::string& target, EventLog& events, int probeEveryMs = 0,
          PlanReader reread = nullptr);
    ~Board();  // stops every run and waits for it
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Phones are numbered from 1.
    int phones() const { return static_cast<int>(mTiles.size()); }
    bool has(int64_t id) const { return id >= 1 && id <= phones(); }
    // The plan the next start runs, when it was read (Unix ms), and why the
    // files as edited since were not taken (empty when they were, or were not changed).
    struct PlanShown {
        std::shared_ptr<const RunPlan> plan;
        int64_t loadedMs = 0;
        std::string error;
    };
    PlanShown plan() const;

    // Every tile as the API shows it, and the last event they include: its
    // state and summary, not its steps (runSteps), which a page reads for the
    // tile it shows.
    nlohmann::json tiles(uint64_t& lastEvent) const;
    // The steps so far of a run that is on a tile (running or ended), as its
    // step events carried them; nothing when no tile shows that run.
    std::optional<nlohmann::json> runSteps(const std::string& runId) const;
    // How many units' turns have ended on this board, each recorded before
    // it counts: what the store answers may have changed since.
    uint64_t runsEnded() const { return mEnded.load(std::memory_order_acquire); }
    // The runs that ended with their records still in the journal (a store
    // busy or away), until lateStored() is told the store holds them.
    std::vector<std::string> lateRuns() const;
    void lateStored(const std::vector<std::string>& runIds);

    struct StartRequest {
        int id = 0;
        std::optional<std::string> serial;  // a new serial for the tile (checked by the caller)
        // The tile's fixture address from now on (checked by the caller; empty: none).
        std::optional<std::string> fixture;
        std::string operatorId;  // who starts it, when known
    };
    struct Started {
        bool closing = false;  // the board is closing: nothing started
        std::vector<int> started;
        std::vector<std::pair<int, std::string>> refused;  // id, why
    };
    // Starts each idle tile asked for, all in one batch folder: each unit's
    // session (station/run/session.h) admits it, with the board unlocked (a
    // line system may be slow), then runs it. A tile without a serial is
    // refused here; a unit the session refuses is recorded as refused and
    // its tile shows it; a station fault is shown, never recorded.
    Started start(const std::vector<StartRequest>& which);
    // Asks every running run to stop; how many.
    std::size_t stopAll();
    // Asks one run to stop; false with why when the tile is not running.
    bool stop(int id, std::string& why);

    // An operator's answer to the prompt a tile shows. A prompt takes one
    // answer: any other (a second page, a prompt that timed out) is refused.
    // A value that is not what the ask takes (a number) is refused and the
    // ask waits on for another (Unfit).
    struct Answered {
        enum class Result { Taken, NoPhone, NotWaiting, Unfit } result = Result::NotWaiting;
        std::string why;  // when not taken
        Answer answer;    // when taken
    };
    Answered answer(const AnswerRequest& a);

    // The report of a run that ran on this board, from memory.
    std::optional<PhoneReport> report(const std::string& runId) const;
    // Starts nothing more.
    void close();

    Recorder& recorder() { return mRecorder; }

  private:
    struct Picture;
    struct Tile;
    struct Pending;
    class TileOperator;
    nlohmann::json pictureJson(const Picture& p) const;
    // What a step changes on a tile (its id, event, state and progress): a
    // step's event carries these alone, and the page keeps the rest.
    nlohmann::json stepPictureJson(const Picture& p) const;
    // Under mMutex: t changed, its event numbered and formatted at once.
    void publish(Tile& t, const char* key = nullptr, const nlohmann::json& what = nullptr);
    // The same in two halves: numbered under mMutex, formatted and kept after it.
    Pending prepare(Tile& t, const char* key, nlohmann::json what);
    void publish(Pending&& p);
    void begin(Tile& t);
    // Under mMutex: what a tile shows once its unit's turn ended so.
    void ended(Tile& t, const PhoneReport& r);
    // Shows on each idle tile whose phone's last stored run never ended that it was left so.
    void recall(const std::string& target);
    // A tile's run asking its operator (TileOperator), each takes mMutex.
    // input: what the prompt takes (PromptInput, board.cpp).
    Reply ask(Tile& t, const std::string& text, int input, int timeoutMs,
              const std::atomic<bool>* stop);
    void note(Tile& t, const std::string& text);
    // A push or pull step's Progress call, shown on the tile at the tile's pace.
    void transferred(Tile& t, uint64_t done, uint64_t total);
    // A tile's probe thread: while the tile is idle, asks its phone every probeEveryMs.
    void probeLoop(Tile& t);

    const RunPlan mPlan;  // as serve read it: the sessions' admission and uploader
    const PlanReader mReread;
    const std::string mOut;  // absolute
    EventLog& mEvents;
    Recorder mRecorder;
    Sessions mSessions;  // before the tiles: their sessions refer to it
    const int mProbeEveryMs;
    mutable std::mutex mMutex;  // the tiles
    // A prompt answered or its run stopped; a probe ended or the board is closing.
    std::condition_variable mChanged;
    std::vector<std::unique_ptr<Tile>> mTiles;
    unsigned mBatches = 0;
    std::atomic<uint64_t> mEnded{0};
    mutable std::mutex mLateLock;
    std::vector<std::string> mLate;  // a few: a store that is away for long holds the oldest
    uint64_t mPrompts = 0;           // the last prompt's id, unique on the board
    bool mClosing = false;
    std::thread mRecall;  // reads the store for the tiles' last runs, once
    PlanShown mCurrent;   // under mMutex
};

}  // namespace station
