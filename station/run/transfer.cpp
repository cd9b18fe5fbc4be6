// File transfers with the five file commands. A transfer is one open, its
// chunks and one close; none of them can be sent twice safely, so a transfer
// that meets a link failure starts again from its open (which empties a
// pushed file and rewinds a pulled one).
#include "station/run/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/fd.h"
#include "protocol/files.h"
#include "protocol/wire.h"
#include "station/core/files.h"

namespace station {

namespace {

using base::Fd;
namespace files = protocol::files;

constexpr std::size_t kChunk = files::kChunkMax;
constexpr const char* kSessionLost =
    "the connection to the phone was lost mid-transfer (another station took the link?)";

const Command& openCmd() {
    static const Command& c = command("qvdiag_open_sdcard_file");
    return c;
}
const Command& readCmd() {
    static const Command& c = command("qvdiag_read_sdcard_file");
    return c;
}
const Command& writeCmd() {
    static const Command& c = command("qvdiag_write_sdcard_file");
    return c;
}
const Command& closeCmd() {
    static const Command& c = command("qvdiag_close_sdcard_file");
    return c;
}
const Command& deleteCmd() {
    static const Command& c = command("qvdiag_delete_sdcard_file");
    return c;
}

// How one attempt ended: done, worth another attempt (the link failed), or final.
enum class End { Done, Again, Final };

struct Attempt {
    End end;
    Outcome outcome;
};

// The link failed: the transfer starts again from its open.
Attempt again(const std::string& why) {
    return {End::Again, Outcome{Cause::Link, why}};
}
// A failure that another attempt would not mend: the transfer ends with it.
Attempt finalFailure(Cause cause, const std::string& why) {
    return {End::Final, Outcome{cause, why}};
}
Attempt finalFailure(Outcome failure) {
    return {End::Final, std::move(failure)};
}

// One request of a transfer. False with the attempt's end set. inWindow: it
// follows a window's answers, and is held to their rule: the next frame is
// its answer, or the attempt failed (an extra answer shows here).
bool ask(Link& link, const Command& cmd, const Bytes& payload, Bytes& rsp, Attempt& fail,
         bool finishing = false, bool inWindow = false) {
    Bytes req = header(cmd.code);
    req.insert(req.end(), payload.begin(), payload.end());
    base::Status s;
    if (inWindow) {
        s = link.send(req, finishing);
        if (s) s = link.answer(req, expectedOf(cmd), rsp, finishing);
    } else {
        s = link.request(req, expectedOf(cmd), rsp, finishing);
    }
    if (!s) {
        fail = again(s.message());
        return false;
    }
    if (!errorReplyName(rsp).empty()) {
        fail = finalFailure(Cause::Refused,
                            "the phone answered " + errorReplyName(rsp) + " to " + cmd.name);
        return false;
    }
    return true;
}

// After a failure past the open: whatever the phone has open is closed. Its
// answer does not change the outcome.
void closeQuietly(Link& link) {
    Bytes rsp;
    Attempt ignored;
    ask(link, closeCmd(), {}, rsp, ignored, true);
}

// A transfer's chunk requests in flight, oldest first: each answer must be
// the oldest one's. With room for one it is a request and its answer in turn.
class Window {
  public:
    Window(Link& link, const Command& cmd, int room)
        : mLink(link),
          mCmd(cmd),
          mRing(static_cast<std::size_t>(std::clamp(room, 1, kMaxWindow))) {}
    bool full() const { return mCount == mRing.size(); }
    bool empty() const { return mCount == 0; }
    // The next request after its header, to fill in before send().
    Bytes& next(std::size_t payloadBytes) {
        Bytes& req = mRing[(mHead + mCount) % mRing.size()];
        req.resize(protocol::kHeaderBytes + payloadBytes);
        const Bytes head = header(mCmd.code);
        std::copy(head.begin(), head.end(), req.begin());
        return req;
    }
    // Sends what next() gave. False with the attempt's end set.
    bool send(Attempt& fail) {
        const base::Status s = mLink.send(mRing[(mHead + mCount) % mRing.size()]);
        if (!s) {
            fail = again(s.message());
            return false;
        }
        ++mCount;
        return true;
    }
    // The oldest request's answer. False with the attempt's end set.
    bool answer(Bytes& rsp, Attempt& fail) {
        const base::Status s = mLink.answer(mRing[mHead], expectedOf(mCmd), rsp);
        if (!s) {
            mCount = 0;
            fail = again(s.message());
            return false;
        }
        mHead = (mHead + 1) % mRing.size();
        --mCount;
        if (!errorReplyName(rsp).empty()) {
            fail = finalFailure(Cause::Refused,
                                "the phone answered " + errorReplyName(rsp) + " to " + mCmd.name);
            return false;
        }
        return true;
    }

  private:
    Link& mLink;
    const Command& mCmd;
    std::vector<Bytes> mRing;
    std::size_t mHead = 0;
    std::size_t mCount = 0;
};

Bytes pathPayload(uint8_t selector, const std::string& path) {
    Bytes p(path.size() + 2, 0);
    p[0] = selector;
    std::memcpy(p.data() + 1, path.data(), path.size());
    return p;
}

// Opens remote on the phone (selector: to read or to write). False with the
// attempt's end set; what failed says what the phone could not do ("open").
// reached: set when the open may have been carried out (it left for the phone,
// and the phone did not refuse it).
bool openOnPhone(Link& link, uint8_t selector, const std::string& remote, const char* what,
                 Attempt& fail, bool* reached = nullptr) {
    Bytes rsp;
    if (!ask(link, openCmd(), pathPayload(selector, remote), rsp, fail)) {
        if (link.lastSent()) {
            if (reached != nullptr && fail.end == End::Again) *reached = true;
            closeQuietly(link);
        }
        return false;
    }
    if (reached != nullptr && rsp[files::kStatusAt] == files::kStatusOk) *reached = true;
    if (rsp[files::kStatusAt] != files::kStatusOk) {
        fail = finalFailure(Cause::Refused, std::string("the phone cannot ") + what + " " + remote +
                                                " (" + fileStatus(rsp[files::kStatusAt]) + ")");
        return false;
    }
    return true;
}

// The transfer's own close, in the connection its open was made in, right
// after the window's last answer.
Attempt closeOnPhone(Link& link, const std::string& remote, unsigned long session, uint64_t bytes) {
    Bytes rsp;
    Attempt fail;
    if (!ask(link, closeCmd(), {}, rsp, fail, false, true)) {
        if (link.lastSent()) closeQuietly(link);
        return fail;
    }
    if (link.connections() != session) return again(kSessionLost);
    if (rsp[files::kResultAt] != 0)
        return finalFailure(Cause::Refused, "closing " + remote + " failed on the phone");
    return {End::Done,
            Outcome{Cause::None, "", {Value::ofNumber("bytes", static_cast<int64_t>(bytes))}}};
}

// Runs attempts until one is done or final, or the retries are spent.
// Each attempt after the first is told in the outcome's repeats.
template <typename Once>
Outcome attempts(Link& link, Once once) {
    Outcome last;
    std::vector<std::string> repeats;
    const int tries = link.retries() + 1;
    for (int i = 0; i < tries; ++i) {
        if (i > 0) repeats.push_back("transfer restarted at its open: " + last.message);
        if (link.stopped()) {
            last = Outcome{Cause::Link, "interrupted"};
            last.repeats = std::move(repeats);
            return last;
        }
        Attempt a = once();
        if (a.end != End::Again) {
            a.outcome.repeats = std::move(repeats);
            return a.outcome;
        }
        last = a.outcome;
    }
    if (tries > 1) last.message += " (gave up after " + std::to_string(tries) + " attempts)";
    last.repeats = std::move(repeats);
    return last;
}

// Where pulled bytes go: a file being written, or a comparison with one.
// Each says how it failed as an outcome with its cause (None: it did not).
class Sink {
  public:
    virtual ~Sink() = default;
    virtual Outcome restart() = 0;
    virtual Outcome take(const uint8_t* data, std::size_t n) = 0;
};

// A local file read in large blocks.
class Reader {
  public:
    explicit Reader(int fd) : mFd(fd) {}
    bool rewind() {
        mAt = mEnd = 0;
        return lseek(mFd, 0, SEEK_SET) == 0;
    }
    // Up to n bytes; fewer only at the end. -1 on a read error.
    long next(uint8_t* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (mAt == mEnd) {
                const ssize_t r = read(mFd, mBuf, sizeof mBuf);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return -1;
                if (r == 0) break;
                mAt = 0;
                mEnd = static_cast<std::size_t>(r);
            }
            const std::size_t k = std::min(n - got, mEnd - mAt);
            std::memcpy(out + got, mBuf + mAt, k);
            mAt += k;
            got += k;
        }
        return static_cast<long>(got);
    }

  private:
    int mFd;
    uint8_t mBuf[64 * 1024];
    std::size_t mAt = 0;
    std::size_t mEnd = 0;
};

Attempt pullOnce(Link& link, const std::string& remote, Sink& sink, const TransferOptions& opt,
                 uint64_t& total) {
    total = 0;
    if (Outcome o = sink.restart(); o.cause != Cause::None) return finalFailure(std::move(o));
    Attempt fail;
    if (!openOnPhone(link, files::kOpenToRead, remote, "open", fail)) return fail;
    Bytes rsp;
    auto broken = [&](Attempt a) {
        closeQuietly(link);
        return a;
    };
    // The open file lives in this connection: a request that went on a new one found none.
    const unsigned long session = link.connections();
    Window window(link, readCmd(), std::min(opt.window, kMaxReadWindow));
    bool last = false;  // the chunk that says no more data came: no more reads go out
    for (;;) {
        while (!last && !window.full()) {
            window.next(0);
            if (!window.send(fail)) return broken(fail);
        }
        if (window.empty()) break;
        if (!window.answer(rsp, fail)) return broken(fail);
        if (link.connections() != session) return broken(again(kSessionLost));
        const uint32_t n = le32(rsp.data() + files::kReadLengthAt);
        const bool more = rsp[files::kReadMoreAt] != 0;
        if (last) {
            // A read sent before the end was known: the phone has nothing for
            // it. Bytes here are some other read's answer out of its place.
            if (n != 0 || more) {
                return broken(again("the phone's answers came out of order (" + std::to_string(n) +
                                    " bytes after the last chunk)"));
            }
            continue;
        }
        if (rsp[files::kStatusAt] != files::kStatusOk) {
            return broken(
                finalFailure(Cause::Refused, "reading " + remote + " failed on the phone (" +
                                                 fileStatus(rsp[files::kStatusAt]) + ")"));
        }
        if (n > kChunk) {
            return broken(finalFailure(Cause::Protocol, "the phone sent a chunk of " +
                                                            std::to_string(n) + " bytes (at most " +
                                                            std::to_string(kChunk) + ")"));
        }
        if (n == 0 && more) {
            return broken(finalFailure(Cause::Protocol,
                                       "the phone sent an empty chunk and said more data "
                                       "follows, at byte " +
                                           std::to_string(total)));
        }
        if (total + n > opt.maxBytes) {
            return broken(finalFailure(Cause::TooLarge, remote + " is larger than the limit of " +
                                                            std::to_string(opt.maxBytes) +
                                                            " bytes (--max-bytes)"));
        }
        if (Outcome o = sink.take(rsp.data() + files::kReadDataAt, n); o.cause != Cause::None) {
            return broken(finalFailure(std::move(o)));
        }
        total += n;
        if (opt.progress) opt.progress(total, 0);
        last = !more;  // sampled before the read: that chunk was the last
    }
    return closeOnPhone(link, remote, session, total);
}

Outcome pullInto(Link& link, const std::string& remote, Sink& sink, const TransferOptions& opt) {
    uint64_t total = 0;
    return attempts(link, [&] { return pullOnce(link, remote, sink, opt, total); });
}

// "what: the system's reason" as a local file's failure.
Outcome ioFailure(const std::string& what, int err = errno) {
    return Outcome{Cause::Io, what + ": " + std::strerror(err)};
}

// Pulled bytes into a file of its own (part) beside the final one.
class FileSink : public Sink {
  public:
    FileSink(int fd, std::string part) : mFd(fd), mPart(std::move(part)) {}
    Outcome restart() override {
        mUsed = 0;
        if (ftruncate(mFd, 0) != 0 || lseek(mFd, 0, SEEK_SET) != 0)
            return ioFailure("cannot rewrite " + mPart);
        return Outcome{};
    }
    Outcome take(const uint8_t* data, std::size_t n) override {
        if (mUsed + n > sizeof mBuf) {
            if (Outcome o = flush(); o.cause != Cause::None) return o;
        }
        std::memcpy(mBuf + mUsed, data, n);
        mUsed += n;
        return Outcome{};
    }
    Outcome flush() {
        const base::Status s = writeAll(mFd, reinterpret_cast<const char*>(mBuf), mUsed, mPart);
        if (!s) return Outcome{Cause::Io, s.message()};
        mUsed = 0;
        return Outcome{};
    }

  private:
    int mFd;
    std::string mPart;
    uint8_t mBuf[64 * 1024];
    std::size_t mUsed = 0;
};

// Pulled bytes compared with a local file.
class CompareSink : public Sink {
  public:
    CompareSink(int fd, std::string name) : mReader(fd), mName(std::move(name)) {}
    Outcome restart() override {
        mAt = 0;
        if (!mReader.rewind()) return ioFailure("cannot read " + mName + " again");
        return Outcome{};
    }
    Outcome take(const uint8_t* data, std::size_t n) override {
        uint8_t mine[kChunk];
        const long got = mReader.next(mine, n);
        if (got < 0) return ioFailure("cannot read " + mName);
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= static_cast<std::size_t>(got) || mine[i] != data[i]) {
                return Outcome{Cause::Mismatch, "the phone's copy differs from " + mName +
                                                    " at byte " + std::to_string(mAt + i)};
            }
        }
        mAt += n;
        return Outcome{};
    }
    uint64_t at() const { return mAt; }

  private:
    Reader mReader;
    std::string mName;
    uint64_t mAt = 0;
};

// A pushed file that did not come through whole is deleted on the phone, so
// nothing partial stays under its name; what happened is told after why. A
// phone that saw its session end first (the connection went) holds it as
// NAME.unfinished.
void removePartial(Link& link, const std::string& remote, Outcome& o) {
    auto remove = [&](const std::string& name, Bytes& rsp, Attempt& fail) {
        Bytes payload(name.begin(), name.end());
        payload.push_back(0);
        return ask(link, deleteCmd(), payload, rsp, fail, true);
    };
    Bytes rsp;
    Attempt fail;
    if (!remove(remote, rsp, fail)) {
        o.message += "; the partial " + remote + " could not be deleted on the phone (" +
                     fail.outcome.message + ")";
        return;
    }
    if (rsp[files::kResultAt] == 0) {
        o.message += "; the partial " + remote + " was deleted on the phone";
        return;
    }
    const std::string unfinished = remote + ".unfinished";
    Bytes again;
    if (remove(unfinished, again, fail) && again[files::kResultAt] == 0) {
        o.message +=
            "; the partial " + remote + " was deleted on the phone (as " + unfinished + ")";
        return;
    }
    o.message += "; the phone did not delete the partial " + remote + " (result " +
                 std::to_string(static_cast<int8_t>(rsp[files::kResultAt])) + ")";
}

}  // namespace

Outcome pull(Link& link, const std::string& remote, const std::string& local,
             const TransferOptions& options) {
    // Written under a name of its own: a pull that fails leaves nothing under
    // the final name, and pulls to one name at once do not mix.
    std::string part = local + ".part-XXXXXX";
    Fd fd(mkstemp(part.data()));
    if (fd.get() < 0) return ioFailure("cannot write " + local);
    FileSink sink(fd.get(), part);
    Outcome o = pullInto(link, remote, sink, options);
    if (o.cause == Cause::None) {
        if (Outcome f = sink.flush(); f.cause != Cause::None) o = std::move(f);
    }
    const int written = fd.release();
    if (close(written) != 0 && o.cause == Cause::None) o = ioFailure("cannot write " + part);
    if (o.cause == Cause::None && std::rename(part.c_str(), local.c_str()) != 0) {
        o = ioFailure("cannot write " + local);
    }
    if (o.cause != Cause::None) unlink(part.c_str());
    return o;
}

Outcome push(Link& link, const std::string& local, const std::string& remote,
             const TransferOptions& options) {
    // A local file that is not there to push is the caller's mistake, as it is on reading a
    // sequence: a usage error.
    const std::string bad = checkPushSource(local);
    if (!bad.empty()) return Outcome{Cause::Usage, bad};
    Fd fd(open(local.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        return Outcome{Cause::Usage, "cannot read " + local + ": " + std::strerror(errno)};
    }
    if (!S_ISREG(st.st_mode)) return Outcome{Cause::Usage, local + " is not a regular file"};
    // What is sent is the file as it was when the push began.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    Reader reader(fd.get());

    bool reached = false;      // the phone may have created (or emptied) remote
    bool closeFailed = false;  // the phone's close failed: it has dealt with its file
    Outcome o = attempts(link, [&]() -> Attempt {
        if (!reader.rewind()) return finalFailure(ioFailure("cannot read " + local));
        Attempt fail;
        if (!openOnPhone(link, files::kOpenToWrite, remote, "create", fail, &reached)) return fail;
        Bytes rsp;
        auto broken = [&](Attempt a) {
            closeQuietly(link);
            return a;
        };
        const unsigned long session = link.connections();
        Window window(link, writeCmd(), options.window);
        uint64_t sent = 0;  // bytes whose write went out
        uint64_t done = 0;  // bytes the phone took
        while (done < size) {
            while (sent < size && !window.full()) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - sent));
                // The write request: selector, length, chunk.
                Bytes& req = window.next(files::kWriteDataAt - protocol::kHeaderBytes + want);
                req[files::kWriteSelectorAt] = files::kOpenToWrite;
                base::putLe32(req.data() + files::kWriteLengthAt, static_cast<uint32_t>(want));
                const long got = reader.next(req.data() + files::kWriteDataAt, want);
                if (got < 0) return broken(finalFailure(ioFailure("cannot read " + local)));
                if (got != static_cast<long>(want)) {
                    return broken(finalFailure(Cause::Io, local + " changed while it was sent"));
                }
                if (!window.send(fail)) return broken(fail);
                sent += want;
            }
            if (!window.answer(rsp, fail)) return broken(fail);
            if (link.connections() != session) return broken(again(kSessionLost));
            if (rsp[files::kResultAt] != 0) {
                return broken(finalFailure(
                    Cause::Refused,
                    "writing " + remote + " failed at byte " + std::to_string(done) + " (result " +
                        std::to_string(static_cast<int8_t>(rsp[files::kResultAt])) + ")"));
            }
            done = std::min<uint64_t>(done + kChunk, size);
            if (options.progress) options.progress(done, size);
        }
        Attempt closed = closeOnPhone(link, remote, session, done);
        closeFailed = closed.end == End::Final && closed.outcome.cause == Cause::Refused;
        return closed;
    });
    // Interrupted, refused or cut off after the open: the phone's file is closed
    // (each attempt closed it on its way out) and goes.
    if (o.cause != Cause::None && reached && !closeFailed) removePartial(link, remote, o);
    if (o.cause != Cause::None || !options.verify) return o;

    // The command set has no checksum: the only end-to-end check is the file itself.
    // Whatever fails from here on failed the verify.
    auto verifyFailed = [](Outcome v) {
        v.message = "verify: " + v.message;
        return v;
    };
    CompareSink sink(fd.get(), local);
    TransferOptions back = options;
    back.maxBytes = size;
    back.progress = nullptr;
    Outcome v = pullInto(link, remote, sink, back);
    if (v.cause == Cause::TooLarge) {
        return verifyFailed(
            Outcome{Cause::Mismatch, "the phone's copy of " + remote + " is longer than " + local});
    }
    if (v.cause != Cause::None) return verifyFailed(std::move(v));
    if (sink.at() != size) {
        return verifyFailed(Outcome{Cause::Mismatch, "the phone's copy of " + remote + " has " +
                                                         std::to_string(sink.at()) + " bytes, " +
                                                         local + " has " + std::to_string(size)});
    }
    o.fields.push_back(Value::ofNumber("verified", 1));
    return o;
}

}  // namespace station
