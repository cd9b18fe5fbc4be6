// What both back ends of the results store share, and the recorder that
// keeps records in a journal until the store has them.
#include "station/store/store.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "station/store/journal.h"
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

}  // namespace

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
        const std::string value = v.isText ? v.text : v.number.text();
        // u: a number with its unit after it.
        out += v.isText ? 't' : v.unit.empty() ? 'n' : 'u';
        out += std::to_string(v.name.size()) + ":" + v.name;
        out += std::to_string(value.size()) + ":" + value;
        if (!v.isText && !v.unit.empty()) out += std::to_string(v.unit.size()) + ":" + v.unit;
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
        std::string name, value, unit;
        if ((kind != 't' && kind != 'n' && kind != 'u') || !piece(name) || !piece(value)) break;
        if (kind == 'u' && !piece(unit)) break;
        if (kind == 't') {
            out.push_back(Value::ofText(name, value));
        } else {
            Decimal n;
            parseDecimal(value, n);
            out.push_back(Value::ofNumber(name, n));
            out.back().unit = unit;
        }
    }
    return out;
}

namespace {

std::string spoolFolder() {
    // The folder keeps its old name: what an older station left there is read too.
    const char* dir = std::getenv("KOLVANE_STATION_SPOOL");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : dataFolder() + "/spool";
}

std::string spoolFile(const std::string& key) {
    return spoolFolder() + "/" + hex64(fnv(key.data(), key.size())) + ".jsonl";
}

}  // namespace

std::string storeKey(const std::string& target) {
    if (!isPostgres(target)) return target;
    std::string host, port, db, user;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(target.c_str(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        return target;  // libpq will not open it either: its journal is its own
    }
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const std::string value = o->val != nullptr ? o->val : "";
        const std::string key = o->keyword;
        if (key == "host" || (key == "hostaddr" && host.empty())) host = value;
        if (key == "port") port = value;
        if (key == "dbname") db = value;
        if (key == "user") user = value;
    }
    PQconninfoFree(options);
    // libpq's own defaults for what the URI leaves out.
    if (port.empty()) port = "5432";
    if (user.empty()) {
        const char* u = std::getenv("PGUSER");
        if (u != nullptr) user = u;
    }
    if (db.empty()) db = user;
    if (host == "localhost") host = "127.0.0.1";
    return "postgresql\n" + host + "\n" + port + "\n" + db;
}

std::string journalPathFor(const std::string& target) {
    return spoolFile(storeKey(target));
}

std::string legacyJournalPathFor(const std::string& target) {
    return spoolFile(target);
}

void Store::write(const std::vector<Record>& batch) {
    begin();
    try {
        for (const Record& r : batch) {
            switch (r.kind) {
                case Record::Kind::Run:
                    startRun(r.run);
                    break;
                case Record::Kind::Step:
                    addStep(r.runId, r.step);
                    break;
                case Record::Kind::End:
                    endRun(r.runId, r.endedMs, r.outcome);
                    break;
            }
        }
        commit();
    } catch (...) {
        rollback();
        throw;
    }
}

std::vector<Measurement> Store::measurements(const Span& span, const std::string& serial) {
    std::vector<Measurement> out;
    eachMeasurement(span, serial, [&](const Measurement& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

std::set<std::string> Store::knownRuns(const std::vector<std::string>& ids) {
    std::set<std::string> known;
    for (const std::string& id : ids)
        if (run(id)) known.insert(id);
    return known;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBatch = 500;  // lines per transaction
constexpr Clock::duration kFirstRetry = 100ms;
constexpr Clock::duration kLastRetry = 5s;
// settle stops waiting once the store has taken nothing for this long, or for
// three times its last batch when that took longer (a far or busy server is
// slow, not gone), but never longer than the most...
constexpr Clock::duration kQuiet = 300ms;
constexpr Clock::duration kQuietAtMost = 3s;
// ...and, however well it goes, after this long.
constexpr Clock::duration kSettleAtMost = 30s;
// What the destructor gives the writer to finish.
constexpr Clock::duration kLetGo = 50ms;
// The least time between two batches while a run goes: each batch is a commit
// the disk syncs, and one per step slowed the run's own steps by a tenth. The
// journal holds the records meanwhile; settle asks for its batch at once.
constexpr Clock::duration kGather = 50ms;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

// What became of the SQLite file since it was first opened: deleted, or
// replaced. stat only: a descriptor of ours on the file, once closed, would
// drop SQLite's locks on it (they are the process's).
std::string fileChanged(const std::string& path, const FileId& first) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "the results store " + path + " was deleted";
    if (first.known && (st.st_dev != first.dev || st.st_ino != first.ino))
        return "the results store " + path + " was replaced by another file";
    return "";
}

// The store's write-ahead log while our connection is open: SQLite keeps it
// (same file) until the last connection closes, so one deleted or replaced
// meanwhile holds what we commit where no one will read it.
FileId walOf(const std::string& path) {
    struct stat st {};
    if (stat((path + "-wal").c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, true};
}

std::string walChanged(const std::string& path, const FileId& opened) {
    if (!opened.known) return "";
    const FileId now = walOf(path);
    if (now.known && now.dev == opened.dev && now.ino == opened.ino) return "";
    return "the results store's log " + path + "-wal was " +
           (now.known ? "replaced by another file" : "deleted");
}

}  // namespace

struct Recorder::Impl {
    Impl(std::string t, std::string j)
        : target(std::move(t)), journal(std::move(j)), sqlite(!isPostgres(target)) {}

    const std::string target;
    const Journal journal;
    const bool sqlite;

    std::mutex storeLock;   // the store: one pass at a time
    std::mutex appendLock;  // this recorder's lines go to the journal in order; taken before lock
    std::unique_ptr<Store> store;

    mutable std::mutex lock;          // everything below
    std::condition_variable changed;  // wakes the writer, settle and the destructor
    std::string why;
    std::string broken;  // the store is not the one opened, or unreadable: written no more
    FileId file;         // the SQLite file as first opened
    FileId wal;          // its write-ahead log as the open store found it
    bool reachable = false;
    bool dirty = false;  // the journal may hold lines to write
    bool stop = false;
    bool finished = false;           // the writer has returned
    uint64_t appended = 0;           // this recorder's records so far
    uint64_t committed = 0;          // of those, the first so many are in the store
    uint64_t passes = 0;             // batches the store took
    Clock::duration lastPassTook{};  // the last of them, from its start
    // The station's fault: a record neither the journal nor the store took,
    // or a store found damaged. Once set, no record is acknowledged again but
    // a new run's start (and none at all once the store is damaged).
    std::string fault;
    // Records waiting for the journal: one thread appends and syncs what all
    // the others queued meanwhile, one sync for them all.
    struct Group {
        std::vector<std::string> lines;
        std::vector<Record> records;
        bool done = false;
        bool ok = false;
    };
    std::shared_ptr<Group> queued;
    AppendFault appendFault;  // tests' only
    std::mutex storedLock;    // onStored: taken alone
    std::function<void(const std::vector<std::string>&)> onStored;
    // Tells whoever listens of the runs whose ends the store committed.
    void told(const std::vector<Record>& written) {
        std::vector<std::string> ended;
        for (const Record& r : written)
            if (r.kind == Record::Kind::End) ended.push_back(r.runId);
        if (ended.empty()) return;
        std::lock_guard<std::mutex> t(storedLock);
        if (onStored) onStored(ended);
    }
    std::set<std::string> lost;  // runs with a record neither the journal nor the store took
    bool appending = false;
    bool journalerDone = false;
    std::atomic<bool> toldDirect{false};
    Clock::time_point retryAt{};
    Clock::time_point nextPass{};  // kGather after the last batch
    int hurry = 0;                 // settles waiting: no gathering meanwhile
    Clock::duration backoff = kFirstRetry;
    // This recorder's lines by run, until settle has found the run in the store:
    // written again to the journal should the store turn out to be gone.
    struct Held {
        std::vector<std::string> lines;
        std::size_t steps = 0;
        bool ended = false;
        uint64_t last = 0;  // its last record's number among this recorder's
    };
    std::map<std::string, Held> runs;

    enum class Pass { Done, More, Failed };

    // Queues the record for the journal's thread. Under lock.
    std::shared_ptr<Group> enqueue(const Record& r) {
        // Its line is made by the journal's thread: the run goes on meanwhile.
        if (queued == nullptr) queued = std::make_shared<Group>();
        queued->records.push_back(r);
        changed.notify_all();
        return queued;
    }

    // True once the record is on the disk, in the journal or else in the store.
    bool record(const Record& r) {
        const std::shared_ptr<Group> mine = submit(r);
        if (mine == nullptr) return false;
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [&] { return mine->done; });
        return mine->ok;
    }

    // Queues the record, or nullptr once the recorder is at fault (after what
    // came before it is told).
    std::shared_ptr<Group> submit(const Record& r) {
        std::unique_lock<std::mutex> l(lock);
        // A new run tries again where a full disk stopped an earlier one (its
        // own records are whole or it was halted); a damaged store stays so.
        if (!fault.empty() && r.kind == Record::Kind::Run && broken.empty()) {
            changed.wait(l, [&] { return queued == nullptr && !appending; });
            fault.clear();
        }
        // A run missing a record takes no later one, whoever cleared the
        // fault meanwhile: its stored steps never skip one.
        if (!fault.empty() || (r.kind != Record::Kind::Run && lost.count(r.runId) != 0)) {
            // What came before is told first: nothing acknowledged after we return.
            changed.wait(l, [&] { return queued == nullptr && !appending; });
            return nullptr;
        }
        return enqueue(r);
    }

    // The journal's thread: what every caller queued meanwhile goes in one
    // append and one sync (64 phones' steps ending at once share it).
    void journaler() {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            changed.wait(l, [&] { return queued != nullptr || stop; });
            if (queued == nullptr) break;
            appending = true;
            const std::shared_ptr<Group> g = std::move(queued);
            const bool faulted = !fault.empty();
            l.unlock();
            for (const Record& rec : g->records) g->lines.push_back(journalLine(rec));
            std::string error;
            if (!faulted && appendFault) error = appendFault(g->records);
            bool ok = !faulted && error.empty() && journal.append(g->lines, error);
            if (!ok && !faulted) {
                const std::string journalError = error;
                ok = storeDirectly(g->records, error);
                if (ok && !toldDirect.exchange(true))
                    std::fprintf(stderr,
                                 "kolvane-station: %s; each record goes straight to the store\n",
                                 journalError.c_str());
            }
            l.lock();
            if (ok) {
                for (std::size_t i = 0; i < g->records.size(); ++i) {
                    const Record& rec = g->records[i];
                    Held& held = runs[rec.runId];
                    held.lines.push_back(std::move(g->lines[i]));
                    held.steps += rec.kind == Record::Kind::Step;
                    held.ended = held.ended || rec.kind == Record::Kind::End;
                    held.last = appended + i + 1;
                }
                appended += g->records.size();
                dirty = true;
            } else {
                for (const Record& rec : g->records) lost.insert(rec.runId);
                if (fault.empty()) {
                    fault = error;
                    why = error;
                }
            }
            appending = false;
            g->done = true;
            g->ok = ok;
            changed.notify_all();
        }
        journalerDone = true;
        changed.notify_all();
    }

    // The journal could not take these: the store takes them now, in this
    // thread, after what the journal holds (their runs' starts may be there).
    bool storeDirectly(const std::vector<Record>& records, std::string& error) {
        const std::string journalError = error;
        std::lock_guard<std::mutex> s(storeLock);
        {
            std::lock_guard<std::mutex> l(lock);
            if (!broken.empty()) {
                error = "a record neither the journal nor the store could take: " + journalError +
                        "; and " + broken;
                return false;
            }
        }
        long written = 0, bad = 0;
        for (int i = 0; i < 1000; ++i) {
            const Pass p = pass(written, bad);
            if (p != Pass::More) break;
        }
        try {
            if (store == nullptr && !open(error)) throw StoreError(error);
            store->write(records);
            told(records);
            return true;
        } catch (const StoreError& e) {
            store.reset();
            if (dynamic_cast<const StoreDamaged*>(&e) != nullptr) markBroken(e.what());
            error = "a record neither the journal nor the store could take: " + journalError +
                    "; and the results store " + showTarget(target) + ": " + e.what();
            return false;
        }
    }

    // Under storeLock.
    bool open(std::string& error) {
        try {
            std::unique_ptr<Store> s = openStore(target);
            // No whole-file check: SQLite's own log keeps a commit whole, and
            // reading a year of results at every open made opens cost the
            // store's size. Damage is met, and told, where a read or write finds it.
            s->migrate();
            if (sqlite) {
                struct stat st {};
                if (stat(target.c_str(), &st) == 0) {
                    std::lock_guard<std::mutex> l(lock);
                    if (!file.known) file = {st.st_dev, st.st_ino, true};
                }
                const FileId log = walOf(target);
                {
                    std::lock_guard<std::mutex> l(lock);
                    wal = log;
                }
                const std::string what = fileChanged(target, firstFile());
                if (!what.empty()) {
                    markBroken(what);
                    error = what;
                    return false;
                }
            }
            store = std::move(s);
            return true;
        } catch (const StoreDamaged& e) {
            markDamaged(e.what());
            error = e.what();
            return false;
        } catch (const StoreError& e) {
            error = e.what();
            return false;
        }
    }

    // Damage no retry mends: the station's fault, the records kept in the journal.
    void markDamaged(const std::string& what) {
        markBroken(what);
        std::lock_guard<std::mutex> l(lock);
        if (fault.empty()) fault = what;
        changed.notify_all();
    }

    void fail(const std::string& error) {
        std::lock_guard<std::mutex> l(lock);
        why = error;
        reachable = false;
        retryAt = Clock::now() + backoff;
        backoff = std::min(backoff * 2, kLastRetry);
        changed.notify_all();
    }

    // The store cannot be trusted with more: this recorder's runs go back to the
    // journal whole (a second copy of a line changes nothing), and stay there.
    void markBroken(const std::string& what) {
        std::lock_guard<std::mutex> l(lock);
        if (!broken.empty()) return;
        broken = what;
        why = what;
        reachable = false;
        std::vector<std::string> lines;
        for (const auto& [id, held] : runs)
            lines.insert(lines.end(), held.lines.begin(), held.lines.end());
        std::string error;
        if (!lines.empty() && !journal.append(lines, error)) {
            why += "; " + error;
            if (fault.empty()) fault = why;
        }
        changed.notify_all();
    }

    // One batch from the journal to the store. Under storeLock.
    Pass pass(long& written, long& bad) {
        const Clock::time_point began = Clock::now();
        uint64_t upTo = 0;
        {
            std::lock_guard<std::mutex> l(lock);
            if (!broken.empty()) return Pass::Failed;
            upTo = appended;
        }
        std::string error;
        if (store == nullptr && !open(error)) {
            fail(error);
            return Pass::Failed;
        }
        Journal::Batch batch;
        if (!journal.read(kBatch, batch, error)) {
            fail(error);
            return Pass::Failed;
        }
        const std::vector<std::string>& lines = batch.lines;
        const std::size_t fromJournal = batch.lines.size();

        std::vector<Record> records;
        std::vector<std::size_t> lineOf;  // each record's line
        std::vector<std::string> badLines;
        std::set<std::string> started;
        std::vector<std::string> refer;
        std::vector<Record> apply;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string whyBad;
            std::optional<Record> r = parseJournalLine(lines[i], whyBad);
            if (!r) {
                badLines.push_back(lines[i]);
                continue;
            }
            if (r->kind == Record::Kind::Run) {
                started.insert(r->runId);
            } else if (started.count(r->runId) == 0) {
                refer.push_back(r->runId);
            }
            records.push_back(std::move(*r));
            lineOf.push_back(i);
        }
        try {
            // A step or end whose run the store does not have would fail the whole
            // batch on its foreign key: it goes aside instead.
            std::sort(refer.begin(), refer.end());
            refer.erase(std::unique(refer.begin(), refer.end()), refer.end());
            const std::set<std::string> known =
                refer.empty() ? std::set<std::string>{} : store->knownRuns(refer);
            for (std::size_t i = 0; i < records.size(); ++i) {
                const Record& r = records[i];
                if (r.kind != Record::Kind::Run && started.count(r.runId) == 0 &&
                    known.count(r.runId) == 0) {
                    badLines.push_back(lines[lineOf[i]]);
                    continue;
                }
                apply.push_back(r);
            }
            // Starts first: a step or end may come before its run's start in the
            // batch, and a start written again changes nothing.
            std::stable_partition(apply.begin(), apply.end(),
                                  [](const Record& r) { return r.kind == Record::Kind::Run; });
            if (!apply.empty()) store->write(apply);
            written += static_cast<long>(apply.size());
        } catch (const StoreDamaged& e) {
            store.reset();
            markDamaged(e.what());
            return Pass::Failed;
        } catch (const StoreError& e) {
            store.reset();
            fail(e.what());
            return Pass::Failed;
        }
        // Written to a file that is no longer the store: nothing leaves the journal.
        if (sqlite) {
            std::string what = fileChanged(target, firstFile());
            if (what.empty()) what = walChanged(target, openedWal());
            if (!what.empty()) {
                store.reset();
                markBroken(what);
                return Pass::Failed;
            }
            if (what = store->changed(); !what.empty()) {
                store.reset();
                markDamaged(what);
                return Pass::Failed;
            }
        }
        told(apply);
        bad += static_cast<long>(badLines.size());
        std::string cut;
        if (fromJournal > 0 || !badLines.empty()) journal.commit(batch, badLines, cut);
        std::unique_lock<std::mutex> l(lock);
        if (!cut.empty() && !batch.toEnd) {
            // The same batch would be read again at once, and again: wait instead.
            l.unlock();
            fail(cut);
            return Pass::Failed;
        }
        ++passes;
        lastPassTook = Clock::now() - began;
        reachable = true;
        why = cut;  // the store has them; only the journal could not be trimmed
        backoff = kFirstRetry;
        if (batch.toEnd) {
            committed = std::max(committed, upTo);
            if (appended == upTo) dirty = false;
        }
        changed.notify_all();
        return batch.toEnd ? Pass::Done : Pass::More;
    }

    void writer() {
        std::unique_lock<std::mutex> l(lock);
        while (!stop) {
            if (!dirty || !broken.empty()) {
                changed.wait(l);
                continue;
            }
            if (Clock::now() < retryAt) {
                changed.wait_until(l, retryAt);
                continue;
            }
            if (hurry == 0 && Clock::now() < nextPass) {
                changed.wait_until(l, nextPass);
                continue;
            }
            l.unlock();
            {
                std::lock_guard<std::mutex> s(storeLock);
                long written = 0, bad = 0;
                pass(written, bad);
            }
            l.lock();
            nextPass = Clock::now() + kGather;
        }
        // What came since the last batch goes too, while the destructor waits
        // for it; a store that is failing is not asked again.
        if (dirty && broken.empty() && Clock::now() >= retryAt) {
            l.unlock();
            {
                std::lock_guard<std::mutex> s(storeLock);
                long written = 0, bad = 0;
                pass(written, bad);
            }
            l.lock();
        }
        finished = true;
        changed.notify_all();
    }

    // The ended runs read back through a connection of their own: the file is
    // the one opened, it reads, and it holds every step. Empty when all is well.
    std::string check(const std::vector<std::pair<std::string, std::size_t>>& ended,
                      bool& damaged) {
        if (!sqlite || ended.empty()) return "";
        std::string what = fileChanged(target, firstFile());
        if (what.empty()) what = walChanged(target, openedWal());
        if (!what.empty()) return what;
        try {
            std::unique_ptr<Store> fresh = openSqlite(target);
            if (std::string header = fresh->changed(); !header.empty()) {
                damaged = true;
                return header;
            }
            for (const auto& [id, steps] : ended) {
                const std::optional<RunRecord> run = fresh->run(id);
                if (!run || !run->endedMs || fresh->steps(id).size() != steps)
                    return "the results store " + target + " does not hold run " + id +
                           " as it was written";
            }
        } catch (const StoreDamaged& e) {
            damaged = true;
            return e.what();
        } catch (const StoreError& e) {
            return "the results store " + target + " cannot be read back: " + e.what();
        }
        return "";
    }
    FileId firstFile() const {
        std::lock_guard<std::mutex> l(lock);
        return file;
    }
    FileId openedWal() const {
        std::lock_guard<std::mutex> l(lock);
        return wal;
    }
};

namespace {

// A journal an older station kept under the URI's text, for this store: its
// lines move to the store's own journal (a line twice changes nothing, so a
// move cut short repeats), and are marked done where they were.
void adoptLegacyJournal(const std::string& target, const Journal& journal) {
    const std::string legacy = legacyJournalPathFor(target);
    std::error_code ec;
    if (legacy == journal.path() || journalPathFor(target) != journal.path() ||
        !fs::exists(legacy, ec))
        return;
    const Journal old(legacy);
    for (;;) {
        Journal::Batch batch;
        std::string error;
        if (!old.read(kBatch, batch, error) || batch.lines.empty()) return;
        if (!journal.append(batch.lines, error) || !old.commit(batch, {}, error)) return;
        if (batch.toEnd) return;
    }
}

}  // namespace

Recorder::Recorder(std::string target, std::string journalPath)
    : mImpl(std::make_shared<Impl>(std::move(target), std::move(journalPath))) {
    adoptLegacyJournal(mImpl->target, mImpl->journal);
    {
        std::lock_guard<std::mutex> s(mImpl->storeLock);
        std::string error;
        const bool opened = mImpl->open(error);
        std::lock_guard<std::mutex> l(mImpl->lock);
        mImpl->reachable = opened;
        if (!opened) {
            if (mImpl->why.empty()) mImpl->why = error;
            mImpl->retryAt = Clock::now() + mImpl->backoff;
        }
    }
    std::thread([impl = mImpl] { impl->writer(); }).detach();
    std::thread([impl = mImpl] { impl->journaler(); }).detach();
}

Recorder::~Recorder() {
    std::unique_lock<std::mutex> l(mImpl->lock);
    mImpl->stop = true;
    mImpl->changed.notify_all();
    // A writer held up by the store keeps the state alive until it returns;
    // what it has not written is in the journal.
    mImpl->changed.wait_for(l, kLetGo, [&] { return mImpl->finished; });
}

bool Recorder::reachable() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->reachable && mImpl->broken.empty();
}

std::string Recorder::why() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->why;
}

const std::string& Recorder::journalPath() const {
    return mImpl->journal.path();
}

std::string Recorder::badPath() const {
    return mImpl->journal.badPath();
}

bool Recorder::startRun(const RunRecord& run) {
    Record r;
    r.kind = Record::Kind::Run;
    r.runId = run.id;
    r.run = run;
    return mImpl->record(r);
}

bool Recorder::addStep(const std::string& runId, const StepRecord& step) {
    Record r;
    r.kind = Record::Kind::Step;
    r.runId = runId;
    r.step = step;
    return mImpl->record(r);
}

Recorder::Pending Recorder::addStepLater(const std::string& runId, const StepRecord& step) {
    Record r;
    r.kind = Record::Kind::Step;
    r.runId = runId;
    r.step = step;
    return later(r);
}

Recorder::Pending Recorder::endRunLater(const std::string& runId, int64_t endedMs,
                                        RunOutcome outcome) {
    Record r;
    r.kind = Record::Kind::End;
    r.runId = runId;
    r.endedMs = endedMs;
    r.outcome = outcome;
    return later(r);
}

Recorder::Pending Recorder::later(const Record& r) {
    Pending p;
    p.mImpl = mImpl;
    p.mGroup = mImpl->submit(r);
    if (p.mGroup == nullptr) {
        // At fault: never durable, though it is not empty.
        auto refused = std::make_shared<Impl::Group>();
        refused->done = true;
        p.mGroup = refused;
    }
    return p;
}

bool Recorder::Pending::wait() const {
    if (mGroup == nullptr) return true;
    const auto* g = static_cast<const Impl::Group*>(mGroup.get());
    std::unique_lock<std::mutex> l(mImpl->lock);
    mImpl->changed.wait(l, [&] { return g->done; });
    return g->ok;
}

void Recorder::onRunsStored(std::function<void(const std::vector<std::string>& runIds)> f) {
    std::lock_guard<std::mutex> t(mImpl->storedLock);
    mImpl->onStored = std::move(f);
}

void Recorder::injectAppendFault(AppendFault fault) {
    std::lock_guard<std::mutex> l(mImpl->lock);
    mImpl->appendFault = std::move(fault);
}

bool Recorder::endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome) {
    Record r;
    r.kind = Record::Kind::End;
    r.runId = runId;
    r.endedMs = endedMs;
    r.outcome = outcome;
    return mImpl->record(r);
}

base::Status Recorder::fault() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    if (mImpl->fault.empty()) return base::Status::ok();
    return {base::ErrorKind::Store, mImpl->fault};
}

std::size_t Recorder::waiting() const {
    return mImpl->journal.waiting();
}

void Recorder::wake() {
    std::lock_guard<std::mutex> l(mImpl->lock);
    mImpl->dirty = true;
    mImpl->changed.notify_all();
}

bool Recorder::settle() {
    Impl& m = *mImpl;
    // Batches go one after another while a settle waits for them.
    struct Hurry {
        Impl& m;
        explicit Hurry(Impl& impl) : m(impl) {
            std::lock_guard<std::mutex> g(m.lock);
            ++m.hurry;
            m.changed.notify_all();
        }
        ~Hurry() {
            std::lock_guard<std::mutex> g(m.lock);
            --m.hurry;
        }
    } hurry(m);
    std::unique_lock<std::mutex> l(m.lock);
    const uint64_t upTo = m.appended;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastProgress = start;
    uint64_t seen = m.passes;
    while (m.committed < upTo && m.broken.empty()) {
        if (m.passes != seen) {
            seen = m.passes;
            lastProgress = Clock::now();
        }
        const Clock::duration quiet =
            std::clamp<Clock::duration>(3 * m.lastPassTook, kQuiet, kQuietAtMost);
        const Clock::time_point until = std::min(lastProgress + quiet, start + kSettleAtMost);
        if (Clock::now() >= until) break;
        m.changed.wait_until(l, until);
    }
    if (!m.broken.empty()) return false;
    if (m.committed < upTo) {
        if (m.why.empty())
            m.why = "the results store " + showTarget(m.target) + " has not answered";
        return false;
    }
    std::vector<std::pair<std::string, std::size_t>> ended;
    // Runs that ended by the records waited for: one a run ends meanwhile
    // (another phone's, settled by its own session) is not in the store yet.
    for (const auto& [id, held] : m.runs)
        if (held.ended && held.last <= upTo) ended.emplace_back(id, held.steps);
    l.unlock();
    bool damaged = false;
    const std::string what = m.check(ended, damaged);
    if (!what.empty()) {
        if (damaged) {
            m.markDamaged(what);
        } else {
            m.markBroken(what);
        }
        return false;
    }
    l.lock();
    for (const auto& e : ended) m.runs.erase(e.first);
    return true;
}

long Recorder::flush(std::string& error, const std::atomic<bool>* stop) {
    Impl& m = *mImpl;
    std::lock_guard<std::mutex> s(m.storeLock);
    long written = 0, bad = 0;
    while (stop == nullptr || !stop->load()) {
        const Impl::Pass p = m.pass(written, bad);
        if (p == Impl::Pass::Failed) {
            error = why();
            return -1;
        }
        if (p == Impl::Pass::Done) break;
    }
    if (bad > 0) {
        error = std::to_string(bad) +
                " record(s) that cannot be applied (a line not ours, or a "
                "run the store does not have) moved to " +
                badPath();
    } else {
        error = why();
    }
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
    static_cast<RunIdentity&>(r) = run;
    r.exit = exitOf(run.outcome);
    r.endedMs = run.endedMs.value_or(0);
    r.outcome = run.outcome;
    r.refusal = run.refusal;
    for (const StepRecord& s : steps) r.steps.push_back(s.step);
    return r;
}

}  // namespace station
