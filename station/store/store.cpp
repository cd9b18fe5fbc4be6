// What both back ends of the results store share, and the recorder that
// keeps records in a spool while the store cannot take them.
#include "station/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "station/store/run_json.h"

namespace station {

namespace fs = std::filesystem;

bool isPostgres(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::string showTarget(const std::string& target) {
    if (!isPostgres(target)) return target;
    std::string shown = target;
    const std::size_t scheme = shown.find("://") + 3;
    const std::size_t at = shown.find('@', scheme);
    const std::size_t colon = shown.find(':', scheme);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
        shown.replace(colon + 1, at - colon - 1, "***");
    }
    const std::size_t pw = shown.find("password=");
    if (pw != std::string::npos) {
        const std::size_t end = shown.find('&', pw);
        shown.replace(pw + 9, (end == std::string::npos ? shown.size() : end) - pw - 9, "***");
    }
    return shown;
}

std::unique_ptr<Store> openStore(const std::string& target) {
    if (target.empty()) throw StoreError("no results store given (--db is empty)");
    if (isPostgres(target)) return openPostgres(target);
    std::error_code ec;
    const fs::path parent = fs::path(target).parent_path();
    // Only the default folder is made: a folder someone named and mistyped would hold a
    // store nobody reads.
    if (!parent.empty() && parent == fs::path(dataFolder())) fs::create_directories(parent, ec);
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
        throw StoreError("cannot open the results store " + target + ": the folder " +
                         parent.string() + " does not exist");
    }
    if (fs::is_directory(target, ec)) {
        throw StoreError("cannot open the results store " + target + ": it is a folder");
    }
    return openSqlite(target);
}

std::string dataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/kolvane";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/share/kolvane";
}

std::string defaultTarget() {
    const char* env = std::getenv("KOLVANE_STATION_DB");
    if (env != nullptr && *env != '\0') return env;
    return dataFolder() + "/results.db";
}

namespace {

uint64_t fnv(const char* p, std::size_t n, uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex64(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string toHex(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// What hex() wrote; anything else is not ours and throws.
std::string fromHex(const std::string& h) {
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("not hex");
    };
    if (h.size() % 2 != 0) throw std::invalid_argument("odd hex");
    std::string out;
    for (std::size_t i = 0; i < h.size(); i += 2) {
        out += static_cast<char>(v(h[i]) << 4 | v(h[i + 1]));
    }
    return out;
}

}  // namespace

std::string fileHash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(64 * 1024);
    uint64_t h = 1469598103934665603ull;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        h = fnv(buf.data(), static_cast<std::size_t>(in.gcount()), h);
        if (in.eof()) break;
    }
    return hex64(h);
}

std::string newRunId() {
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
        id += buf;
    }
    return id;
}

// Each value as KIND NAMELEN:NAME VALUELEN:VALUE, so any bytes come back as they went.
std::string encodeFields(const std::vector<Value>& fields) {
    std::string out;
    for (const Value& v : fields) {
        const std::string value = v.isText ? v.text : std::to_string(v.number);
        out += v.isText ? 't' : 'n';
        out += std::to_string(v.name.size()) + ":" + v.name;
        out += std::to_string(value.size()) + ":" + value;
    }
    return out;
}

std::vector<Value> decodeFields(const std::string& b) {
    std::vector<Value> out;
    std::size_t at = 0;
    auto piece = [&](std::string& into) {
        const std::size_t colon = b.find(':', at);
        if (colon == std::string::npos) return false;
        const std::string len = b.substr(at, colon - at);
        if (len.empty() || len.size() > 9 ||
            len.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const std::size_t n = std::stoul(len);
        if (colon + 1 + n > b.size()) return false;
        into = b.substr(colon + 1, n);
        at = colon + 1 + n;
        return true;
    };
    while (at < b.size()) {
        const char kind = b[at++];
        std::string name, value;
        if ((kind != 't' && kind != 'n') || !piece(name) || !piece(value)) break;
        if (kind == 't') {
            out.push_back(Value::ofText(name, value));
        } else {
            int64_t n = 0;
            parseNumber(value, INT64_MIN, INT64_MAX, n);
            out.push_back(Value::ofNumber(name, n));
        }
    }
    return out;
}

std::string spoolPathFor(const std::string& target) {
    const char* dir = std::getenv("KOLVANE_STATION_SPOOL");
    const std::string folder =
        dir != nullptr && *dir != '\0' ? std::string(dir) : dataFolder() + "/spool";
    return folder + "/" + hex64(fnv(target.data(), target.size())) + ".jsonl";
}

Recorder::Recorder(std::string target, std::string spoolPath)
    : mTarget(std::move(target)), mSpool(std::move(spoolPath)) {
    try {
        auto store = openStore(mTarget);
        store->migrate();
        mStore = std::move(store);
    } catch (const StoreError& e) {
        mWhy = e.what();
    }
    mWriter = std::thread([this] { writer(); });
}

Recorder::~Recorder() {
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        mStop = true;
    }
    mQueued.notify_all();
    mWriter.join();
}

bool Recorder::reachable() {
    std::lock_guard<std::mutex> lock(mLock);
    return mStore != nullptr;
}

std::string Recorder::why() {
    std::lock_guard<std::mutex> lock(mLock);
    return mWhy;
}

void Recorder::drain() {
    // Waits for what was queued so far only: others may go on recording meanwhile.
    std::unique_lock<std::mutex> lock(mQueueLock);
    const uint64_t upTo = mQueuedCount;
    mDrained.wait(lock, [&] { return mWrittenCount >= upTo; });
}

void Recorder::record(Item item) {
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        mQueue.push_back(std::move(item));
        ++mQueuedCount;
    }
    mQueued.notify_one();
}

void Recorder::writer() {
    for (;;) {
        std::vector<Item> batch;
        {
            std::unique_lock<std::mutex> lock(mQueueLock);
            mQueued.wait(lock, [this] { return mStop || !mQueue.empty(); });
            if (mQueue.empty()) return;  // stopping, and everything is written
            batch.assign(std::make_move_iterator(mQueue.begin()),
                         std::make_move_iterator(mQueue.end()));
            mQueue.clear();
        }
        {
            std::lock_guard<std::mutex> lock(mLock);
            write(batch);
        }
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            mWrittenCount += batch.size();
        }
        mDrained.notify_all();
    }
}

void Recorder::write(std::vector<Item>& batch) {
    if (mStore != nullptr) {
        try {
            mStore->begin();
            for (Item& item : batch) item.direct(*mStore);
            mStore->commit();
            return;
        } catch (const StoreError& e) {
            // The batch and everything after it keep their order in the spool.
            mStore->rollback();
            mWhy = e.what();
            mStore.reset();
        }
    }
    for (Item& item : batch) spool(item.line());
}

namespace {

using nlohmann::json;

json spoolRun(const RunRecord& r) {
    json j = {{"k", "run"},
              {"id", r.id},
              {"station", toHex(r.station)},
              {"phone", toHex(r.phone)},
              {"serial", toHex(r.serial)},
              {"folder", toHex(r.folder)},
              {"sequence", toHex(r.sequence)},
              {"hash", r.sequenceHash},
              {"started", r.startedMs},
              {"outcome", toText(r.outcome)}};
    if (r.endedMs) j["ended"] = *r.endedMs;
    return j;
}

}  // namespace

void Recorder::startRun(const RunRecord& run) {
    record({[run](Store& s) { s.startRun(run); }, [run] { return spoolRun(run).dump(); }});
}

void Recorder::addStep(const std::string& runId, const StepRecord& s) {
    record({[runId, s](Store& store) { store.addStep(runId, s); },
            [runId, s] {
                json line{{"k", "step"},
                          {"run", runId},
                          {"seq", s.seq},
                          {"line", s.step.line},
                          {"text", toHex(s.step.text)},
                          {"status", toText(s.step.status)},
                          {"fields", toHex(encodeFields(s.step.fields))},
                          {"message", toHex(s.step.message)},
                          {"seconds", s.step.seconds}};
                addStepKeys(line, s.step);
                return line.dump();
            }});
}

void Recorder::endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome) {
    record({[runId, endedMs, outcome](Store& s) { s.endRun(runId, endedMs, outcome); },
            [runId, endedMs, outcome] {
                return json{
                    {"k", "end"}, {"run", runId}, {"ended", endedMs}, {"outcome", toText(outcome)}}
                    .dump();
            }});
}

bool Recorder::apply(Store& store, const std::string& line, std::set<std::string>& keptRuns) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return true;  // a line cut short by a crash: nothing to keep
    // The run a record belongs to, when it says so plainly.
    auto idOf = [&](const char* key) -> std::string {
        if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
        return j[key].get<std::string>();
    };
    const bool isRun = j.is_object() && j.contains("k") && j["k"] == "run";
    // A kept run's steps and end stay with it: the store has no run to hang them on.
    if (!isRun && keptRuns.count(idOf("run")) != 0) return false;
    bool applied = false;
    try {
        applied = applyRecord(store, j);
    } catch (const json::exception&) {
        // a key missing or of another type
    } catch (const std::invalid_argument&) {
        // a text that is not our hex
    }
    if (!applied && isRun) keptRuns.insert(idOf("id"));
    return applied;
}

bool Recorder::applyRecord(Store& store, const json& j) {
    if (!j.is_object()) return false;
    // Checked reads: a line written by something else never reads past what it holds.
    auto text = [&](const char* key) { return j.at(key).get<std::string>(); };
    auto hexText = [&](const char* key) { return fromHex(text(key)); };
    const std::string k = text("k");
    // A state no station writes: the line is not one this station can apply.
    auto state = [](auto& into, const json& value) {
        const auto known = fromText<std::decay_t<decltype(into)>>(value.get<std::string>());
        if (known) into = *known;
        return known.has_value();
    };
    if (k == "run") {
        RunRecord r;
        r.id = text("id");
        r.station = hexText("station");
        r.phone = hexText("phone");
        r.serial = hexText("serial");
        r.folder = hexText("folder");
        r.sequence = hexText("sequence");
        r.sequenceHash = text("hash");
        r.startedMs = j.at("started").get<int64_t>();
        if (j.contains("ended")) r.endedMs = j.at("ended").get<int64_t>();
        if (!state(r.outcome, j.at("outcome"))) return false;
        store.startRun(r);
        return true;
    }
    if (k == "step") {
        StepRecord s;
        s.seq = j.at("seq").get<int>();
        s.step.line = j.at("line").get<int>();
        s.step.text = hexText("text");
        if (!state(s.step.status, j.at("status"))) return false;
        s.step.fields = decodeFields(hexText("fields"));
        s.step.message = hexText("message");
        s.step.seconds = j.at("seconds").get<double>();
        if (!readStepKeys(j, s.step)) return false;
        store.addStep(text("run"), s);
        return true;
    }
    if (k == "end") {
        RunOutcome outcome{};
        if (!state(outcome, j.at("outcome"))) return false;
        store.endRun(text("run"), j.at("ended").get<int64_t>(), outcome);
        return true;
    }
    return false;
}

void Recorder::spool(const std::string& line) {
    std::error_code ec;
    fs::create_directories(fs::path(mSpool).parent_path(), ec);
    const int fd = open(mSpool.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "kolvane-station: cannot keep a record in %s: %s\n", mSpool.c_str(),
                     std::strerror(errno));
        return;
    }
    // Under the lock a flush holds from its read to its rewrite, so no line
    // lands in between to be emptied away or written over.
    flock(fd, LOCK_EX);
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()) || fsync(fd) != 0) {
        std::fprintf(stderr, "kolvane-station: cannot keep a record in %s\n", mSpool.c_str());
    }
    close(fd);
    mSpooled = true;
}

long Recorder::flush(std::string& error) {
    drain();
    std::lock_guard<std::mutex> lock(mLock);
    if (mStore == nullptr) {
        try {
            auto store = openStore(mTarget);
            store->migrate();
            mStore = std::move(store);
        } catch (const StoreError& e) {
            error = mWhy = e.what();
            return -1;
        }
    }
    const int fd = open(mSpool.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : (error = "cannot read " + mSpool, -1);
    // One flush at a time, whichever station runs it; records may be written
    // twice after a crash here, which changes nothing.
    flock(fd, LOCK_EX);
    std::string content;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        content.append(buf, static_cast<std::size_t>(n));
    long written = 0;
    std::size_t at = 0;
    std::string kept;  // lines this station cannot apply: left in the spool, never dropped
    long keptLines = 0;
    std::set<std::string> keptRuns;
    try {
        while (at < content.size()) {
            const std::size_t nl = content.find('\n', at);
            if (nl == std::string::npos) break;
            const std::string line = content.substr(at, nl - at);
            if (apply(*mStore, line, keptRuns)) {
                ++written;
            } else {
                kept += line + "\n";
                ++keptLines;
            }
            at = nl + 1;
        }
    } catch (const StoreError& e) {
        error = mWhy = e.what();
        mStore.reset();
        flock(fd, LOCK_UN);
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        error = "cannot empty " + mSpool + ": " + std::strerror(errno);
    } else if (!kept.empty()) {
        if (pwrite(fd, kept.data(), kept.size(), 0) != static_cast<ssize_t>(kept.size()) ||
            fsync(fd) != 0) {
            error = "cannot keep what this station cannot read in " + mSpool + ": " +
                    std::strerror(errno);
        } else {
            error =
                std::to_string(keptLines) + " record(s) this station cannot read stay in " + mSpool;
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return written;
}

namespace {

template <typename E>
E stored(const std::string& text, const char* what) {
    const std::optional<E> value = fromText<E>(text);
    if (!value) {
        throw StoreError("the results store holds a " + std::string(what) + " '" + printable(text) +
                         "' this station does not know");
    }
    return *value;
}

}  // namespace

StepStatus storedStatus(const std::string& text) {
    return stored<StepStatus>(text, "step status");
}

RunOutcome storedOutcome(const std::string& text) {
    return stored<RunOutcome>(text, "run outcome");
}

Section storedSection(const std::string& text) {
    return stored<Section>(text, "step section");
}

PhoneReport reportOf(const RunRecord& run, const std::vector<StepRecord>& steps) {
    PhoneReport r;
    r.phone = run.phone;
    r.serial = run.serial;
    r.folder = run.folder;
    r.exit = exitOf(run.outcome);
    for (const StepRecord& s : steps) r.steps.push_back(s.step);
    return r;
}

}  // namespace station
