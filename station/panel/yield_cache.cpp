#include "station/panel/yield_cache.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "station/panel/board.h"
#include "station/run/run.h"

namespace station {

using json = nlohmann::json;

namespace {

int64_t sinceFor(int64_t hours) {
    constexpr int64_t kHourMs = 3600 * 1000;
    return (nowMs() / kHourMs - (hours - 1)) * kHourMs;  // whole hours
}

// A few spans are asked, not thousands.
constexpr std::size_t kMostSpans = 16;

}  // namespace

YieldCache::YieldCache(std::string target, Board& board, int lifeMs)
    : mTarget(std::move(target)), mBoard(board), mLife(lifeMs) {
    mThread = std::thread([this] { refresher(); });
}

YieldCache::~YieldCache() {
    {
        std::lock_guard<std::mutex> l(mLock);
        mEnd = true;
    }
    mChanged.notify_all();
    mThread.join();
}

uint64_t YieldCache::computed() const {
    std::lock_guard<std::mutex> l(mLock);
    return mComputed;
}

bool YieldCache::incomplete(const Figures& f, int64_t hours, uint64_t ended) const {
    return !f.missing.empty() || f.ended < ended || f.sinceMs != sinceFor(hours);
}

bool YieldCache::stale(const Figures& f, int64_t hours, uint64_t ended) const {
    // Missing runs alone are not: stored() says when the store has them.
    return f.ended < ended || f.sinceMs != sinceFor(hours) ||
           std::chrono::steady_clock::now() - f.at >= mLife;
}

void YieldCache::ask(int64_t hours, uint64_t ended) {
    // Figures being made that will hold what is asked after answer it.
    if (mMaking && mMaking->first == hours && mMaking->second >= ended) return;
    if (mWanted.insert(hours).second) mChanged.notify_all();
}

std::optional<YieldCache::Answer> YieldCache::now(int64_t hours) {
    // Read first: figures asked of the store after this hold every run ended by now.
    const uint64_t ended = mBoard.runsEnded();
    std::lock_guard<std::mutex> l(mLock);
    const auto it = mFigures.find(hours);
    if (it == mFigures.end()) return std::nullopt;
    if (stale(it->second, hours, ended)) ask(hours, ended);
    return Answer{200,
                  incomplete(it->second, hours, ended) ? it->second.partial : it->second.whole};
}

YieldCache::Answer YieldCache::wait(int64_t hours) {
    const uint64_t ended = mBoard.runsEnded();
    std::unique_lock<std::mutex> l(mLock);
    const uint64_t round = mRounds[hours];
    if (mFigures.count(hours) == 0) ask(hours, ended);
    mChanged.wait(l, [&] { return mFigures.count(hours) != 0 || mRounds[hours] != round || mEnd; });
    const auto it = mFigures.find(hours);
    if (it != mFigures.end())
        return Answer{200,
                      incomplete(it->second, hours, ended) ? it->second.partial : it->second.whole};
    const auto failed = mFailed.find(hours);
    if (failed != mFailed.end()) return failed->second;
    return Answer{503, json{{"error", "the panel is stopping"}}.dump()};
}

void YieldCache::stored(const std::vector<std::string>& runIds) {
    std::lock_guard<std::mutex> l(mLock);
    for (const auto& [hours, f] : mFigures) {
        for (const std::string& id : runIds) {
            if (std::find(f.missing.begin(), f.missing.end(), id) != f.missing.end()) {
                mWanted.insert(hours);
                mChanged.notify_all();
                break;
            }
        }
    }
}

void YieldCache::refresher() {
    std::unique_lock<std::mutex> l(mLock);
    for (;;) {
        mChanged.wait(l, [&] { return !mWanted.empty() || mEnd; });
        if (mEnd) return;
        const int64_t hours = *mWanted.begin();
        mWanted.erase(mWanted.begin());
        // In this order: a run counted as ended is late or in the store.
        const uint64_t ended = mBoard.runsEnded();
        mMaking.emplace(hours, ended);
        l.unlock();
        Answer failed;
        Figures f = compute(hours, ended, failed);
        l.lock();
        mMaking.reset();
        if (failed.status == 200) {
            if (mFigures.size() >= kMostSpans && mFigures.count(hours) == 0) mFigures.clear();
            mFigures[hours] = std::move(f);
            mFailed.erase(hours);
        } else {
            // The figures at hand, if any, stay; whoever waits for the first is told.
            mFailed[hours] = failed;
            if (mFailed.size() > kMostSpans) mFailed.clear();
        }
        ++mRounds[hours];
        if (mRounds.size() > kMostSpans) mRounds.clear();
        mChanged.notify_all();
    }
}

YieldCache::Figures YieldCache::compute(int64_t hours, uint64_t ended, Answer& failed) {
    Figures f;
    f.ended = ended;
    const std::vector<std::string> late = mBoard.lateRuns();
    f.sinceMs = sinceFor(hours);
    f.at = std::chrono::steady_clock::now();
    try {
        if (!mStore) {
            mStore = openStore(mTarget);
            mStore->migrate();
        }
        std::vector<std::string> stored;
        for (const std::string& id : late) {
            const std::optional<RunRecord> r = mStore->run(id);
            if (r && r->endedMs) {
                stored.push_back(id);
            } else {
                f.missing.push_back(id);
            }
        }
        mBoard.lateStored(stored);
        Span span;
        span.sinceMs = f.sinceMs;
        const YieldReport y = mStore->yield(span, YieldBy::Hour);
        {
            std::lock_guard<std::mutex> l(mLock);
            ++mComputed;
        }
        json groups = json::array(), failures = json::array();
        for (const YieldGroup& g : y.groups) {
            json runs = json::object();
            for (const auto& [outcome, n] : g.runs) runs[toText(outcome)] = n;
            groups.push_back({{"hour", g.key},
                              {"units", g.units},
                              {"first_pass", g.firstPass},
                              {"final_pass", g.finalPass},
                              {"runs", runs}});
        }
        for (const FailingStep& s : y.failures)
            failures.push_back(
                {{"step", s.step}, {"count", s.count}, {"common_value", s.commonValue}});
        json body = {{"since_ms", f.sinceMs}, {"hours", groups}, {"failures", failures}};
        const auto text = [&] { return body.dump(-1, ' ', false, json::error_handler_t::replace); };
        body["incomplete"] = false;
        f.whole = text();
        // A run ended here that they miss: asked again as the store takes it.
        body["incomplete"] = true;
        f.partial = text();
        if (!f.missing.empty()) f.whole = f.partial;
    } catch (const StoreError& e) {
        mStore.reset();  // reopened by the next computation
        failed = Answer{
            503, json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace)};
    }
    return f;
}

}  // namespace station
