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

YieldCache::YieldCache(std::string target, std::string station, Board& board, int lifeMs)
    : mTarget(std::move(target)), mStation(std::move(station)), mBoard(board), mLife(lifeMs) {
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

bool YieldCache::incomplete(const Figures& f, const Scope& scope, uint64_t ended) const {
    return !f.missing.empty() || f.ended < ended || f.sinceMs != sinceFor(scope.hours);
}

bool YieldCache::stale(const Figures& f, const Scope& scope, uint64_t ended) const {
    // Missing runs alone are not: stored() says when the store has them.
    return f.ended < ended || f.sinceMs != sinceFor(scope.hours) ||
           std::chrono::steady_clock::now() - f.at >= mLife;
}

void YieldCache::ask(const Scope& scope, uint64_t ended) {
    // Figures being made that will hold what is asked after answer it.
    if (mMaking && !(mMaking->first < scope) && !(scope < mMaking->first) &&
        mMaking->second >= ended)
        return;
    if (mWanted.insert(scope).second) mChanged.notify_all();
}

std::optional<YieldCache::Answer> YieldCache::now(const Scope& scope) {
    // Read first: figures asked of the store after this hold every run ended by now.
    const uint64_t ended = mBoard.runsEnded();
    std::lock_guard<std::mutex> l(mLock);
    const auto it = mFigures.find(scope);
    if (it == mFigures.end()) return std::nullopt;
    if (stale(it->second, scope, ended)) ask(scope, ended);
    return Answer{200,
                  incomplete(it->second, scope, ended) ? it->second.partial : it->second.whole};
}

YieldCache::Answer YieldCache::wait(const Scope& scope) {
    const uint64_t ended = mBoard.runsEnded();
    std::unique_lock<std::mutex> l(mLock);
    const uint64_t round = mRounds[scope];
    if (mFigures.count(scope) == 0) ask(scope, ended);
    mChanged.wait(l, [&] { return mFigures.count(scope) != 0 || mRounds[scope] != round || mEnd; });
    const auto it = mFigures.find(scope);
    if (it != mFigures.end())
        return Answer{200,
                      incomplete(it->second, scope, ended) ? it->second.partial : it->second.whole};
    const auto failed = mFailed.find(scope);
    if (failed != mFailed.end()) return failed->second;
    return Answer{503, json{{"error", "the panel is stopping"}}.dump()};
}

void YieldCache::stored(const std::vector<std::string>& runIds) {
    std::lock_guard<std::mutex> l(mLock);
    for (const auto& [scope, f] : mFigures) {
        for (const std::string& id : runIds) {
            if (std::find(f.missing.begin(), f.missing.end(), id) != f.missing.end()) {
                mWanted.insert(scope);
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
        const Scope scope = *mWanted.begin();
        mWanted.erase(mWanted.begin());
        // In this order: a run counted as ended is late or in the store.
        const uint64_t ended = mBoard.runsEnded();
        mMaking.emplace(scope, ended);
        l.unlock();
        Answer failed;
        Figures f = compute(scope, ended, failed);
        l.lock();
        mMaking.reset();
        if (failed.status == 200) {
            if (mFigures.size() >= kMostSpans && mFigures.count(scope) == 0) mFigures.clear();
            mFigures[scope] = std::move(f);
            mFailed.erase(scope);
        } else {
            // The figures at hand, if any, stay; whoever waits for the first is told.
            mFailed[scope] = failed;
            if (mFailed.size() > kMostSpans) mFailed.clear();
        }
        ++mRounds[scope];
        if (mRounds.size() > kMostSpans) mRounds.clear();
        mChanged.notify_all();
    }
}

YieldCache::Figures YieldCache::compute(const Scope& scope, uint64_t ended, Answer& failed) {
    Figures f;
    f.ended = ended;
    const std::vector<std::string> late = mBoard.lateRuns();
    f.sinceMs = sinceFor(scope.hours);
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
        if (!scope.all) span.station = mStation;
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
        for (const FailingStep& step : y.failures) {
            json fields = json::array();
            for (const FailedField& ff : step.fields) {
                json field = {{"field", ff.name}, {"failed", ff.count}, {"unit", ff.unit}};
                if (ff.min) {
                    field.update({{"min", *ff.min}, {"median", *ff.median}, {"max", *ff.max}});
                } else {
                    field["common_value"] = ff.common;
                }
                fields.push_back(field);
            }
            failures.push_back({{"step", step.step}, {"count", step.count}, {"fields", fields}});
        }
        json body = {{"since_ms", f.sinceMs},
                     {"station", scope.all ? json() : json(mStation)},
                     {"hours", groups},
                     {"failures", failures}};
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
