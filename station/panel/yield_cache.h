#pragma once
// The Yield view's figures: first-pass yield by UTC hour over the last N
// hours and the failing steps of those runs, computed once per change by a
// thread of their own and shared by every page. A page is answered at once
// from the figures at hand, marked incomplete while they miss a run that
// ended here (its records still on their way to the store, or the figures
// being made again); only the first question of a span waits for them. A run
// ending here, the store taking a run that came late, and the figures'
// lifetime (another station's writes to a shared store) each make them again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "station/store/store.h"

namespace station {

class Board;

class YieldCache {
  public:
    // What the figures are asked for: the hours, and whether of every station
    // (else of this one).
    struct Scope {
        int64_t hours = 24;
        bool all = false;
        bool operator<(const Scope& o) const {
            return hours != o.hours ? hours < o.hours : all < o.all;
        }
    };
    YieldCache(std::string target, std::string station, Board& board, int lifeMs);
    ~YieldCache();
    YieldCache(const YieldCache&) = delete;
    YieldCache& operator=(const YieldCache&) = delete;

    struct Answer {
        int status = 200;
        std::string body;
    };
    // The figures at hand for the last `hours` hours, at once; nullopt when
    // there are none yet (wait() then). Asks for newer ones when they may be stale.
    std::optional<Answer> now(const Scope& scope);
    // Waits for the span's first figures (or the store's error, 503).
    Answer wait(const Scope& scope);
    // The store took these runs' ends: figures that miss one are made again.
    void stored(const std::vector<std::string>& runIds);
    uint64_t computed() const;

  private:
    struct Figures {
        int64_t sinceMs = 0;
        uint64_t ended = 0;                // board.runsEnded() when they were asked of the store
        std::vector<std::string> missing;  // runs ended by then that the store did not hold
        std::chrono::steady_clock::time_point at;
        std::string whole, partial;  // the answer's body, marked complete or not
    };
    bool incomplete(const Figures& f, const Scope& scope, uint64_t ended) const;
    bool stale(const Figures& f, const Scope& scope, uint64_t ended) const;
    void ask(const Scope& scope, uint64_t ended);  // under mLock
    void refresher();
    Figures compute(const Scope& scope, uint64_t ended, Answer& failed);

    const std::string mTarget;
    const std::string mStation;  // this station's name
    Board& mBoard;
    const std::chrono::milliseconds mLife;
    std::unique_ptr<Store> mStore;  // the refresher's own

    mutable std::mutex mLock;  // what follows
    std::condition_variable mChanged;
    std::map<Scope, Figures> mFigures;  // by what was asked
    std::map<Scope, Answer> mFailed;    // the last computation's error, until figures
    std::set<Scope> mWanted;            // to be made (again)
    std::optional<std::pair<Scope, uint64_t>> mMaking;  // and the ends they will hold
    std::map<Scope, uint64_t> mRounds;                  // computations finished
    bool mEnd = false;
    uint64_t mComputed = 0;
    std::thread mThread;  // last: started once the rest is
};

}  // namespace station
