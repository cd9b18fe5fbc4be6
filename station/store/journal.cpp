#include "station/store/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace station {

namespace {

namespace fs = std::filesystem;

// Past this much committed, the rest is copied to a new file.
constexpr off_t kCutAfter = 1 << 20;
// What is read of the file at once: a journal may grow large while the store is away.
constexpr off_t kChunk = 1 << 20;

std::string failed(const std::string& what, const std::string& path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The folder's entry of a file made or renamed there, on the disk: a power
// cut after this leaves the file under its name.
bool syncFolder(const std::string& path) {
    const std::string folder = fs::path(path).parent_path().string();
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// The journal open and locked, and still the file its path names (a cut may
// have renamed another over it while we waited for the lock). Closing unlocks.
class Locked {
  public:
    Locked(const std::string& path, std::string& error) {
        for (int tries = 0; tries < 1000; ++tries) {
            mFd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
            if (mFd < 0 && errno == ENOENT) {
                // Its folder is made when first needed, not looked for on every append.
                std::error_code ec;
                fs::create_directories(fs::path(path).parent_path(), ec);
                mFd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (mFd >= 0 && !syncFolder(path)) {
                    error = failed("sync the folder of the journal", path);
                    close(mFd);
                    mFd = -1;
                    return;
                }
            }
            if (mFd < 0) {
                error = failed("open the journal", path);
                return;
            }
            while (flock(mFd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    error = failed("lock the journal", path);
                    close(mFd);
                    mFd = -1;  // not ok: nothing is read or written unlocked
                    return;
                }
            }
            struct stat named {};
            if (fstat(mFd, &mStat) == 0 && stat(path.c_str(), &named) == 0 &&
                named.st_dev == mStat.st_dev && named.st_ino == mStat.st_ino) {
                return;
            }
            close(mFd);
            mFd = -1;
        }
        error = "cannot lock the journal " + path + ": it keeps being replaced";
    }
    ~Locked() {
        if (mFd >= 0) close(mFd);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    bool ok() const { return mFd >= 0; }
    int fd() const { return mFd; }
    const struct stat& st() const { return mStat; }
    // Keeps the file open, unlocked, for the caller.
    int release() {
        flock(mFd, LOCK_UN);
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

  private:
    int mFd = -1;
    struct stat mStat {};
};

// The committed offset, when <path>.done speaks of this very file.
off_t doneOffset(const std::string& path, const struct stat& st) {
    std::ifstream in(path + ".done");
    unsigned long long dev = 0, ino = 0;
    long long offset = 0;
    if (!(in >> dev >> ino >> offset)) return 0;
    if (dev != static_cast<unsigned long long>(st.st_dev) ||
        ino != static_cast<unsigned long long>(st.st_ino) || offset < 0 || offset > st.st_size) {
        return 0;
    }
    return static_cast<off_t>(offset);
}

bool readAt(int fd, off_t from, off_t to, std::string& into) {
    into.resize(static_cast<std::size_t>(to - from));
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n =
            pread(fd, into.data() + got, into.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Calls f with the file from..to a chunk at a time, while it returns true;
// false when the file cannot be read.
template <typename F>
bool eachChunk(int fd, off_t from, off_t to, F f) {
    std::string chunk;
    for (off_t at = from; at < to; at += static_cast<off_t>(chunk.size())) {
        if (!readAt(fd, at, std::min(to, at + kChunk), chunk)) return false;
        if (!f(chunk)) break;
    }
    return true;
}

// A file written whole beside the journal, then renamed over target: content,
// or the bytes from..to of the file fd, copied a chunk at a time. unlinkFirst,
// if named, goes just before the rename.
bool replaceWith(const std::string& target, const std::string& content, std::string& error,
                 bool durable, int fd = -1, off_t from = 0, off_t to = 0,
                 const std::string& unlinkFirst = "") {
    const std::string tmp = target + ".tmp";
    const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return (error = failed("write", tmp), false);
    bool copied = true;
    const bool read = eachChunk(
        fd, from, to, [&](const std::string& chunk) { return copied = writeAll(out, chunk); });
    if (!read) {
        error = failed("read", target);
        close(out);
        unlink(tmp.c_str());
        return false;
    }
    // Lines copied are acknowledged ones: on the disk before the rename. A
    // .done file or an empty journal lost to a power cut costs a replay only,
    // and each write may be repeated.
    const bool keep = to > from && durable;
    bool written = copied && writeAll(out, content) && (!keep || fdatasync(out) == 0);
    const int err = errno;
    close(out);
    if (written && !unlinkFirst.empty()) unlink(unlinkFirst.c_str());
    if (!written || rename(tmp.c_str(), target.c_str()) != 0) {
        errno = written ? errno : err;
        error = failed("write", target);
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself, on the disk: appends after it go to the new file,
    // which a power cut must not take back to the old name.
    if (durable && !syncFolder(target))
        return (error = failed("sync the folder of", target), false);
    return true;
}

}  // namespace

Journal::Batch::Batch(Batch&& o) noexcept {
    *this = std::move(o);
}

Journal::Batch& Journal::Batch::operator=(Batch&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) close(fd);
        fd = o.fd;
        o.fd = -1;
        dev = o.dev;
        ino = o.ino;
        start = o.start;
        end = o.end;
        toEnd = o.toEnd;
        lines = std::move(o.lines);
    }
    return *this;
}

Journal::Batch::~Batch() {
    if (fd >= 0) close(fd);
}

bool Journal::append(const std::vector<std::string>& lines, std::string& error) const {
    Locked j(mPath, error);
    if (!j.ok()) return false;
    std::string out;
    // A line a crash cut short ends here: the next line starts on a line of its own.
    char last = '\n';
    if (j.st().st_size > 0 && pread(j.fd(), &last, 1, j.st().st_size - 1) == 1 && last != '\n')
        out += '\n';
    for (const std::string& l : lines) out += l + "\n";
    const off_t before = j.st().st_size;
    if (writeAll(j.fd(), out) && fdatasync(j.fd()) == 0) return true;
    error = failed("write to the journal", mPath);
    // Not acknowledged: nothing of them is left to be read as if it were.
    if (ftruncate(j.fd(), before) == 0) fdatasync(j.fd());
    return false;
}

bool Journal::read(std::size_t max, Batch& b, std::string& error) const {
    Locked j(mPath, error);
    if (!j.ok()) return false;
    b = Batch();
    b.dev = j.st().st_dev;
    b.ino = j.st().st_ino;
    b.start = b.end = doneOffset(mPath, j.st());
    const off_t size = j.st().st_size;
    std::string buf;  // the file from readTo - buf.size() to readTo
    off_t readTo = b.start;
    std::size_t pos = 0;
    while (b.lines.size() < max) {
        const std::size_t nl = buf.find('\n', pos);
        if (nl == std::string::npos) {
            if (readTo >= size) break;
            const off_t to = std::min<off_t>(size, readTo + (1 << 20));
            std::string chunk;
            if (!readAt(j.fd(), readTo, to, chunk))
                return (error = failed("read the journal", mPath), false);
            buf.erase(0, pos);
            pos = 0;
            buf += chunk;
            readTo = to;
            continue;
        }
        b.lines.push_back(buf.substr(pos, nl - pos));
        pos = nl + 1;
        b.end = readTo - static_cast<off_t>(buf.size()) + static_cast<off_t>(pos);
    }
    // Whole lines left after these? (A line a crash cut short is not one.)
    if (buf.find('\n', pos) != std::string::npos) {
        b.toEnd = false;
    } else if (!eachChunk(j.fd(), readTo, size, [&](const std::string& chunk) {
                   return b.toEnd = chunk.find('\n') == std::string::npos;
               })) {
        b.toEnd = true;
    }
    b.fd = j.release();
    return true;
}

bool Journal::commit(const Batch& b, const std::vector<std::string>& bad,
                     std::string& error) const {
    Locked j(mPath, error);
    if (!j.ok()) return false;
    if (j.st().st_dev != b.dev || j.st().st_ino != b.ino || doneOffset(mPath, j.st()) != b.start)
        return false;
    if (!bad.empty()) {
        const std::string badFile = badPath();
        const int fd = open(badFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::string out;
        for (const std::string& l : bad) out += l + "\n";
        const bool kept = fd >= 0 && writeAll(fd, out);
        if (fd >= 0) close(fd);
        // Not kept aside: they stay in the journal, to be read again.
        if (!kept) return (error = failed("keep lines aside in", badFile), false);
    }
    const off_t size = j.st().st_size;
    if (b.end == size || (b.end > kCutAfter && b.end * 2 > size)) {
        // .done speaks of the old file; gone first, so it never speaks of the new one.
        return replaceWith(mPath, "", error, true, j.fd(), b.end, size, mPath + ".done");
    }
    std::ostringstream done;
    done << static_cast<unsigned long long>(b.dev) << ' ' << static_cast<unsigned long long>(b.ino)
         << ' ' << static_cast<long long>(b.end) << '\n';
    return replaceWith(mPath + ".done", done.str(), error, false);
}

std::size_t Journal::waiting() const {
    std::string error;
    Locked j(mPath, error);
    if (!j.ok()) return 0;
    std::size_t n = 0;
    eachChunk(j.fd(), doneOffset(mPath, j.st()), j.st().st_size, [&](const std::string& chunk) {
        n += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        return true;
    });
    return n;
}

}  // namespace station
