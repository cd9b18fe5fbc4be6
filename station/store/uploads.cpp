#include "station/store/uploads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace station {

namespace {

using nlohmann::json;

// No indent, so the object stays on one journal line. Bytes that are not valid UTF-8 become the
// replacement character; the default handler would throw on them.
std::string line(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string uploadQueueFor(const std::string& journalPath) {
    const std::string suffix = ".jsonl";
    std::string base = journalPath;
    // "runs.jsonl" gives "runs.uploads.jsonl". A path without the suffix, or one that is nothing
    // but the suffix, keeps its whole name in front.
    if (base.size() > suffix.size() &&
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        base.resize(base.size() - suffix.size());
    return base + ".uploads.jsonl";
}

bool UploadQueue::queue(const std::string& runId, const std::string& reportJson, int64_t atMs,
                        std::string& error) const {
    // With exceptions off, a text that does not parse comes back as a discarded value instead of
    // throwing.
    json report = json::parse(reportJson, nullptr, false);
    if (report.is_discarded()) report = reportJson;  // kept as it came, a text
    return mJournal.append({line({{"queued", runId}, {"at_ms", atMs}, {"report", report}})}, error);
}

bool UploadQueue::delivering(const std::string& runId, int tryNo, int64_t atMs,
                             std::string& error) const {
    return mJournal.append({line({{"delivering", runId}, {"at_ms", atMs}, {"try", tryNo}})}, error);
}

bool UploadQueue::delivered(const std::string& runId, int tries, int64_t atMs,
                            std::string& error) const {
    return mJournal.append({line({{"delivered", runId}, {"at_ms", atMs}, {"tries", tries}})},
                           error);
}

bool UploadQueue::waiting(std::vector<Waiting>& out, std::string& error) const {
    out.clear();
    Journal::Batch batch;
    if (!mJournal.read(static_cast<std::size_t>(-1), batch, error)) return false;
    enum class Kind { Bad, Queued, Delivering, Delivered };
    struct Parsed {
        Kind kind = Kind::Bad;
        std::string runId;
    };
    std::vector<Parsed> parsed;
    std::set<std::string> delivered;
    std::map<std::string, std::size_t> queuedAt;  // a run queued twice waits once
    std::map<std::string, int> tries;             // by run: the highest try started
    for (const std::string& l : batch.lines) {
        Parsed p;
        const json j = json::parse(l, nullptr, false);
        if (j.is_object() && j.contains("queued") && j["queued"].is_string() &&
            j.contains("report")) {
            p = {Kind::Queued, j["queued"].get<std::string>()};
            if (queuedAt.emplace(p.runId, out.size()).second) {
                const json& r = j["report"];
                out.push_back({p.runId, r.is_string() ? r.get<std::string>() : line(r),
                               j.value("at_ms", int64_t{0})});
            }
        } else if (j.is_object() && j.contains("delivering") && j["delivering"].is_string() &&
                   j.contains("try") && j["try"].is_number_integer()) {
            p = {Kind::Delivering, j["delivering"].get<std::string>()};
            int& most = tries[p.runId];
            most = std::max(most, j["try"].get<int>());
        } else if (j.is_object() && j.contains("delivered") && j["delivered"].is_string()) {
            p = {Kind::Delivered, j["delivered"].get<std::string>()};
            delivered.insert(p.runId);
        }
        parsed.push_back(std::move(p));
    }
    std::vector<Waiting> left;
    for (Waiting& w : out) {
        if (delivered.count(w.runId) > 0) continue;
        const auto t = tries.find(w.runId);
        if (t != tries.end()) w.tries = t->second;
        left.push_back(std::move(w));
    }
    out = std::move(left);

    // The front whose every line is done with: its lines are contiguous from the
    // batch's start, each with its newline.
    std::size_t done = 0;
    std::vector<std::string> bad;
    off_t end = batch.start;
    for (; done < parsed.size(); ++done) {
        const Parsed& p = parsed[done];
        // A try of a run this file never queued (one its station held in
        // memory) has no report here to wait for.
        const bool queued =
            p.kind == Kind::Queued || (p.kind == Kind::Delivering && queuedAt.count(p.runId) > 0);
        if (queued && delivered.count(p.runId) == 0) break;
        if (p.kind == Kind::Bad) bad.push_back(batch.lines[done]);
        end += static_cast<off_t>(batch.lines[done].size() + 1);
    }
    if (done > 0) {
        batch.end = end;
        std::string cut;
        // Not cut: the same lines are read, and found done, the next time.
        mJournal.commit(batch, bad, cut);
    }
    return true;
}

UploadQueue::DeliveryLock::DeliveryLock(const UploadQueue& queue) {
    const std::string path = queue.path() + ".lock";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Close-on-exec keeps a command started meanwhile from inheriting the descriptor, which would
    // keep the lock held after this object is gone.
    mFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mFd < 0) return;
    int locked = -1;
    // Goes round again for a signal only; a lock held elsewhere fails with another errno and ends
    // the loop.
    while ((locked = flock(mFd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        close(mFd);
        mFd = -1;
    }
}

UploadQueue::DeliveryLock::~DeliveryLock() {
    // Closing the descriptor gives the lock up. The lock file stays, so that later lockers meet on
    // the same file.
    if (mFd >= 0) close(mFd);
}

}  // namespace station
