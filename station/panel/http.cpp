#include "station/panel/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/address.h"
#include "station/core/text.h"
#include "station/panel/threads.h"

namespace station::http {

namespace {

using Clock = std::chrono::steady_clock;

// After an answer that ends a connection, what is still coming is read and
// dropped for a moment, so the client reads the answer rather than a reset.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::size_t kLingerBytes = 4 << 20;
// How often at most the event streams are asked for what is new.
constexpr std::chrono::milliseconds kPullEvery{2};
constexpr std::size_t kChunkLine = 1024;
// Descriptors left to the rest of the process (its runs, their files, the
// store) however many clients come: a client past them is answered 503.
constexpr rlim_t kSpareDescriptors = 128;

// Sends to many event streams at once: with 60 pages open one thread's
// sends were most of its time, and events waited behind them.
constexpr std::size_t kSenders = 3;     // besides the server's own thread
constexpr std::size_t kFanoutFrom = 8;  // streams; fewer are sent to in turn

// Runs a task over indices 0..n-1 on the calling thread and a few of its own,
// returning once every index is done. Between runs its threads sleep.
class Fanout {
  public:
    explicit Fanout(std::size_t helpers) {
        for (std::size_t i = 0; i < helpers; ++i) mThreads.emplace_back([this] { help(); });
    }
    ~Fanout() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStop = true;
        }
        mWork.notify_all();
        for (std::thread& t : mThreads) t.join();
    }
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    // The calling thread works too, so a run finishes even when no helper wakes. The task is held
    // by address and must live until run returns. One run at a time: the count, the next index and
    // the round are shared.
    void run(std::size_t n, const std::function<void(std::size_t)>& task) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mTask = &task;
            mCount = n;
            mNext = 0;
            ++mRound;
        }
        mWork.notify_all();
        // When this returns, all indices have been handed out; those still running belong to
        // helpers counted in mWorking.
        take(task, n);
        // Only the helpers that joined are waited for: on a busy machine one
        // not yet woken would hold the server up for nothing.
        std::unique_lock<std::mutex> lock(mLock);
        // With the task cleared under the lock, a helper that wakes late finds null and sleeps on,
        // so none can enter the task once the wait below has ended.
        mTask = nullptr;
        mDone.wait(lock, [&] { return mWorking == 0; });
    }

  private:
    void take(const std::function<void(std::size_t)>& task, std::size_t n) {
        // fetch_add gives each caller a different index. With n at 10 and four threads the counter
        // may end at 14, as each thread's last value is past the end; run sets it back to 0.
        for (std::size_t i = mNext.fetch_add(1); i < n; i = mNext.fetch_add(1)) task(i);
    }
    void help() {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* task = nullptr;
            std::size_t n = 0;
            {
                std::unique_lock<std::mutex> lock(mLock);
                // The round number keeps a helper from joining one round twice while the caller is
                // still at it. A helper that slept through rounds 3 and 4 simply joins 5.
                mWork.wait(lock, [&] { return mStop || (mRound != seen && mTask != nullptr); });
                if (mStop) return;
                seen = mRound;
                task = mTask;
                n = mCount;
                ++mWorking;
            }
            take(*task, n);
            std::lock_guard<std::mutex> lock(mLock);
            // Counted down under the lock, which also makes what the helper wrote visible to the
            // thread waiting in run.
            if (--mWorking == 0) mDone.notify_one();
        }
    }

    std::mutex mLock;
    std::condition_variable mWork, mDone;
    const std::function<void(std::size_t)>* mTask = nullptr;
    std::size_t mCount = 0;
    std::atomic<std::size_t> mNext{0};
    std::size_t mWorking = 0;  // helpers in this round's task
    uint64_t mRound = 0;
    bool mStop = false;
    std::vector<std::thread> mThreads;
};

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
            std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)
            return false;
    }
    return true;
}

std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

int fromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it stays as it is, so decoding can't fail: a%2Fb+c becomes
// "a/b c" (2 * 16 + 15 = 47, a slash) and 100% stays 100%.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && fromHex(s[i + 1]) >= 0 &&
                   fromHex(s[i + 2]) >= 0) {
            out += static_cast<char>(fromHex(s[i + 1]) * 16 + fromHex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// How deep a JSON text nests, counted a byte at a time; strings skipped.
struct JsonDepth {
    // These fields carry over between calls, so a text may be cut anywhere, even after a backslash
    // inside a string.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    // False when the text goes deeper than most.
    bool feed(const char* p, std::size_t n, std::size_t most) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (inString) {
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    inString = false;
                }
            } else if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                // With most at 2, the third '[' of [[[ makes depth 3 and ends the count. Only
                // depth is judged: a '}' may close a '[' here, and a closer with nothing open is
                // passed over.
                if (++depth > most) return false;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
        }
        return true;
    }
};

std::string errorBody(const char* why) {
    // The reason goes in unescaped, so it must hold no quote, backslash or control character; the
    // callers here pass plain literals.
    return std::string("{\"error\":\"") + why + "\"}";
}

}  // namespace

// Gives the first header of that name, or empty. parseHead() stores names in lower case and the
// comparison is exact, so ask in lower case; has() tells an empty value from a missing header.
std::string Request::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return "";
}

bool Request::has(const std::string& name) const {
    for (const auto& h : headers)
        if (h.first == name) return true;
    return false;
}

// Splits before decoding, so an encoded '&' stays in its value: in a=1%262&b, a gives "1&2" and b,
// having no '=', gives empty. The first match wins, and a missing name also gives empty.
std::string Request::param(const std::string& name) const {
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        if (decode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        at = end + 1;
    }
    return "";
}

const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

struct Server::Impl {
    // Reading turns to Handling when a request is whole, then to Writing or Streaming, and Writing
    // goes back to Reading if the connection is kept. A refusal goes from Reading straight to
    // Writing. Lingering follows an answer that ends the connection.
    enum class State { Reading, Handling, Writing, Streaming, Lingering };
    // Where the parser stands in a request. A sized body goes Head, Length. A chunked one goes
    // Head, ChunkSize, ChunkData, ChunkEnd and round to ChunkSize again, until a size of 0 leads
    // to Trailer.
    enum class Part { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer };

    struct Connection {
        int fd = -1;
        uint64_t id = 0;
        State state = State::Reading;
        std::string in;
        std::size_t at = 0;  // of in, what is taken: dropped from in once per read, not per piece
        std::string out;
        std::size_t sent = 0;
        uint32_t watching = 0;    // what epoll waits for on fd
        // sweep() measures deadlines from here, so it is also set when an answer starts being
        // written, when lingering starts and when a stream has drained.
        Clock::time_point since;  // of the request's first byte, or of being idle
        bool started = false;     // a byte of the next request has come
        Part part = Part::Head;
        std::size_t scanned = 0;  // of in, looking for the head's end
        std::size_t lines = 0;
        std::size_t headBytes = 0;
        std::size_t remaining = 0;
        bool json = false;
        JsonDepth depth;
        bool keepAlive = true;
        bool closeAfter = false;
        bool head = false;  // a HEAD request: no body in the answer
        std::size_t dropped = 0;
        Request request;
        // Adds what is new to the string and returns false once the stream has ended. It is called
        // on the server's thread.
        std::function<bool(std::string&)> stream;
        bool dead = false;  // dropped: freed once the loop is past it
        ~Connection() {
            // drop() closes the descriptor itself and leaves -1, so this closes just the
            // connections still open when the server ends.
            if (fd >= 0) ::close(fd);
        }
    };

    // Names its connection by id, not by pointer or descriptor: the connection may be gone before
    // the job is done, and its descriptor number may by then belong to another client.
    struct Job {
        uint64_t id;
        Request request;
        Clock::time_point queued;
    };
    struct Done {
        uint64_t id;
        Response response;
    };

    Impl(Limits l, Headers h, Handler f)
        : limits(l), defaults(std::move(h)), handler(std::move(f)) {
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epollFd = epoll_create1(EPOLL_CLOEXEC);
    }
    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
        ::close(wakeFd);
        ::close(epollFd);
    }

    void poke() {
        const uint64_t one = 1;
        // Adds one to the eventfd's counter, which makes it readable and ends epoll_wait. Pokes
        // made before the server looks add up, and one read clears them all.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void watch(int fd, uint32_t events, int op) {
        epoll_event e{};
        // epoll reports hang-ups and errors even for events of 0, so a connection that waits for
        // nothing is still noticed when it breaks.
        e.events = events;
        e.data.fd = fd;
        epoll_ctl(epollFd, op, fd, &e);
    }

    // A stream's every send would ask again for what it already waits on: one
    // call a page each time the streams are asked.
    void want(Connection& c, uint32_t events) {
        if (c.watching == events) return;
        c.watching = events;
        watch(c.fd, events, EPOLL_CTL_MOD);
    }

    // --- the workers

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(jobsLock);
                jobsReady.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
                if (stopping) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Response res;
            if (Clock::now() - job.queued > limits.queueWait) {
                // Answered, and never run: the client may already have given up on it.
                res.status = 503;
                res.body = errorBody("the panel is busy: ask again");
            } else {
                try {
                    // Called without a lock and possibly on several workers at once, so the
                    // handler must bear concurrent calls.
                    handler(job.request, res);
                } catch (const std::exception&) {
                    // The handler may have filled part of the response before it threw, so that
                    // part is discarded first.
                    res = Response{};
                    res.status = 500;
                    res.body = errorBody("the panel failed to answer");
                }
            }
            {
                std::lock_guard<std::mutex> lock(doneLock);
                // Stored before the poke, so the server's thread finds it when the wakeup arrives.
                done.push_back({job.id, std::move(res)});
            }
            poke();
        }
    }

    // --- the connections

    void accept() {
        for (;;) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: wait for some to close rather than spin.
                    watch(listenFd, 0, EPOLL_CTL_MOD);
                    listenPaused = true;
                }
                return;
            }
            // The client is accepted first, as one still in the queue can't be sent an answer. The
            // send is tried once and its result ignored.
            if (connections.size() >= limits.connections || fd >= fdCeiling) {
                const std::string busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n";
                [[maybe_unused]] const ssize_t n =
                    send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->id = ++lastId;
            c->since = Clock::now();
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
            c->watching = EPOLLIN;
            byFd[fd] = c.get();
            connections[c->id] = std::move(c);
        }
    }

    // Closes now but frees later: callers up the stack still hold a reference to c, so the object
    // stays in connections, marked dead, until reap(). A second call does nothing, which keeps the
    // stream count right.
    void drop(Connection& c) {
        if (c.dead) return;
        if (c.state == State::Streaming) --streams;
        epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        byFd.erase(c.fd);
        ::close(c.fd);
        c.fd = -1;
        c.dead = true;
        graveyard.push_back(c.id);
        if (listenPaused) {
            watch(listenFd, EPOLLIN, EPOLL_CTL_MOD);
            listenPaused = false;
        }
    }

    void readable(Connection& c) {
        char buf[16 * 1024];
        for (;;) {
            const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            // A result of 0 means the client closed its side. That ends the connection in whatever
            // state it is, even with a request half read.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                drop(c);
                return;
            }
            if (n < 0) return;
            if (c.state == State::Lingering) {
                c.dropped += static_cast<std::size_t>(n);
                if (c.dropped > kLingerBytes) {
                    drop(c);
                    return;
                }
                continue;
            }
            if (c.state != State::Reading) {
                // A stream's reader has nothing to say: one that goes on is let go.
                c.dropped += static_cast<std::size_t>(n);
                if (c.state == State::Streaming && c.dropped > kLingerBytes) {
                    drop(c);
                    return;
                }
                continue;
            }
            // The deadline runs from the first byte and later ones don't move it, so a request
            // sent a byte at a time must still be whole within limits.arrival.
            if (!c.started) {
                c.started = true;
                c.since = Clock::now();
            }
            c.in.erase(0, c.at);
            c.at = 0;
            c.in.append(buf, static_cast<std::size_t>(n));
            advance(c);
            // Once a request is handed over the socket must not be read further: the bytes left in
            // it belong to a later request, and the branch above would drop them.
            if (c.dead || c.state != State::Reading) return;
        }
    }

    // Answers and ends the connection.
    void refuse(Connection& c, int status, const char* why) {
        Response res;
        res.status = status;
        res.body = errorBody(why);
        // Where the refused request ends isn't known, so the bytes after it can't be read as
        // another one. c.head may still be the previous request's, and is cleared so that the
        // reason is sent.
        c.keepAlive = false;
        c.head = false;
        answer(c, res);
    }

    // Takes what has come of the request; false when c is gone.
    bool advance(Connection& c) {
        // A break goes on to the next part; a return waits for more bytes, or follows a request
        // that was completed or refused. Callers then look at c.state and c.dead, since a refusal
        // may have answered or dropped c.
        while (c.state == State::Reading) {
            switch (c.part) {
                case Part::Head: {
                    // Empty lines before a request are allowed, split where they may be.
                    if (c.scanned == 0) {
                        while (c.in.size() - c.at >= 2 && c.in.compare(c.at, 2, "\r\n") == 0)
                            c.at += 2;
                        // A lone CR may be the first half of another empty line, so wait for more;
                        // scanned stays 0 and this is tried again after the next read.
                        if (c.in.size() - c.at == 1 && c.in[c.at] == '\r') return true;
                    }
                    // From here on, places are counted from the request's first byte.
                    const std::size_t found =
                        c.in.find("\r\n\r\n", c.at + (c.scanned > 3 ? c.scanned - 3 : 0));
                    const std::size_t end =
                        found == std::string::npos ? std::string::npos : found - c.at;
                    const std::size_t upTo =
                        end == std::string::npos ? c.in.size() - c.at : end + 2;
                    const auto from = c.in.begin() + static_cast<std::ptrdiff_t>(c.at);
                    c.lines += static_cast<std::size_t>(
                        std::count(from + static_cast<std::ptrdiff_t>(c.scanned),
                                   from + static_cast<std::ptrdiff_t>(upTo), '\n'));
                    c.scanned = upTo;
                    // The extra line is the request line: with headerLines at 100, 101 lines pass
                    // and 102 are refused. This comes before the test for a complete head, so a
                    // head that never ends isn't buffered without bound.
                    if (upTo > limits.headerBytes || c.lines > limits.headerLines + 1) {
                        refuse(c, 431, "the request's headers are too large");
                        return true;
                    }
                    if (end == std::string::npos) return true;
                    c.headBytes = end + 4;
                    // Keeps the last header's CRLF but not the empty line, so each line
                    // parseHead() sees ends in CRLF. For a request line of 14 bytes and "Host: a",
                    // end is 14 + 2 + 7 = 23, head has 25 bytes and headBytes is 27.
                    const std::string head = c.in.substr(c.at, end + 2);
                    c.at += end + 4;
                    // False for a refusal, but also for a request without a body, which has then
                    // been queued already.
                    if (!parseHead(c, head)) return true;
                    break;
                }
                case Part::Length: {
                    // Takes no more than the stated length; bytes after it stay in c.in as the
                    // start of the next request.
                    const std::size_t n = std::min(c.remaining, c.in.size() - c.at);
                    if (!take(c, n)) return true;
                    c.remaining -= n;
                    if (c.remaining == 0) {
                        complete(c);
                        return true;
                    }
                    return true;
                }
                case Part::ChunkSize: {
                    const std::size_t found = c.in.find("\r\n", c.at);
                    const std::size_t eol =
                        found == std::string::npos ? std::string::npos : found - c.at;
                    // Its extensions are read past, so they are held to a line of their own.
                    if ((eol == std::string::npos ? c.in.size() - c.at : eol) > kChunkLine) {
                        refuse(c, 400, "a chunk's size line is too long");
                        return true;
                    }
                    if (eol == std::string::npos) return true;
                    const char* line = c.in.data() + c.at;
                    std::size_t size = 0;
                    std::size_t i = 0;
                    for (; i < eol && fromHex(line[i]) >= 0; ++i) {
                        // For "1a" size is 1, then 1 * 16 + 10 = 26. Testing the limit at each
                        // digit stops a long row of digits before size can wrap around, given a
                        // limit well below the type's range.
                        size = size * 16 + static_cast<std::size_t>(fromHex(line[i]));
                        if (size > limits.bodyBytes) {
                            refuse(c, 413, "the request's body is too large");
                            return true;
                        }
                    }
                    if (i == 0 ||
                        (i < eol && line[i] != ';' && line[i] != ' ' && line[i] != '\t')) {
                        refuse(c, 400, "a chunk's size is not hexadecimal");
                        return true;
                    }
                    c.at += eol + 2;
                    // Subtracting can't wrap, as this same check keeps the body within the limit,
                    // whereas adding the two sizes might. With a limit of 100 and 70 bytes taken,
                    // a chunk of 30 passes and one of 31 is refused.
                    if (size > limits.bodyBytes - c.request.body.size()) {
                        refuse(c, 413, "the request's body is too large");
                        return true;
                    }
                    c.remaining = size;
                    c.part = size == 0 ? Part::Trailer : Part::ChunkData;
                    break;
                }
                case Part::ChunkData: {
                    const std::size_t n = std::min(c.remaining, c.in.size() - c.at);
                    if (!take(c, n)) return true;
                    c.remaining -= n;
                    if (c.remaining > 0) return true;
                    c.part = Part::ChunkEnd;
                    break;
                }
                case Part::ChunkEnd: {
                    if (c.in.size() - c.at < 2) return true;
                    if (c.in.compare(c.at, 2, "\r\n") != 0) {
                        refuse(c, 400, "a chunk does not end with CRLF");
                        return true;
                    }
                    c.at += 2;
                    c.part = Part::ChunkSize;
                    break;
                }
                case Part::Trailer: {
                    const std::size_t found = c.in.find("\r\n", c.at);
                    const std::size_t eol =
                        found == std::string::npos ? std::string::npos : found - c.at;
                    // Trailer lines count against the head's limits through headBytes and lines,
                    // and are read past without being stored. An unfinished line counts by what
                    // has come so far, so it can't grow unnoticed.
                    const std::size_t line =
                        eol == std::string::npos ? c.in.size() - c.at : eol + 2;
                    if (c.headBytes + line > limits.headerBytes ||
                        c.lines + 1 > limits.headerLines + 1) {
                        refuse(c, 431, "the request's headers are too large");
                        return true;
                    }
                    if (eol == std::string::npos) return true;
                    c.headBytes += line;
                    ++c.lines;
                    c.at += line;
                    if (eol == 0) {
                        complete(c);
                        return true;
                    }
                    break;
                }
            }
        }
        return true;
    }

    // Moves n bytes of in to the body; false when refused.
    bool take(Connection& c, std::size_t n) {
        // Checked as the bytes arrive, so a body nested too deep is refused without waiting for
        // its end. The depth is kept in c, so nesting spread over several chunks adds up.
        if (c.json && !c.depth.feed(c.in.data() + c.at, n, limits.jsonDepth)) {
            refuse(c, 400, "the JSON body is nested too deep");
            return false;
        }
        c.request.body.append(c.in, c.at, n);
        c.at += n;
        return true;
    }

    bool parseHead(Connection& c, const std::string& head) {
        Request& r = c.request;
        std::size_t at = head.find("\r\n");
        const std::string line = head.substr(0, at);
        const std::size_t s1 = line.find(' ');
        const std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
        // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has three and is refused, as its
        // target could be read in more than one way.
        if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos) {
            refuse(c, 400, "the request line is not METHOD TARGET VERSION");
            return false;
        }
        r.method = line.substr(0, s1);
        const std::string target = line.substr(s1 + 1, s2 - s1 - 1);
        const std::string version = line.substr(s2 + 1);
        const bool controls = std::any_of(target.begin(), target.end(), [](char ch) {
            return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f;
        });
        if (!isToken(r.method) || target.empty() || target[0] != '/' || controls) {
            refuse(c, 400, "the request line is not METHOD TARGET VERSION");
            return false;
        }
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            // "HTTP/2.0" gets 505, as a version not spoken here, while a word that doesn't start
            // with "HTTP/" gets 400.
            refuse(c, version.rfind("HTTP/", 0) == 0 ? 505 : 400, "this server speaks HTTP/1.1");
            return false;
        }
        const std::size_t q = target.find('?');
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);
        at += 2;
        while (at < head.size()) {
            // This is found on each round, because head ends in CRLF.
            const std::size_t eol = head.find("\r\n", at);
            const std::string h = head.substr(at, eol - at);
            at = eol + 2;
            const std::size_t colon = h.find(':');
            const std::string name = colon == std::string::npos ? "" : h.substr(0, colon);
            // A line without a colon gives an empty name and fails here. So do a space before the
            // colon and a line that begins with a space to continue the one before.
            if (!isToken(name)) {
                refuse(c, 400, "a header line is not NAME: VALUE");
                return false;
            }
            const std::string value = trim(h.substr(colon + 1));
            for (const char ch : value) {
                if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) {
                    refuse(c, 400, "a header's value has control characters");
                    return false;
                }
            }
            r.headers.emplace_back(lower(name), value);
        }
        const std::string connection = lower(r.header("connection"));
        c.keepAlive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                            : connection.find("keep-alive") != std::string::npos;
        c.head = r.method == "HEAD";
        // Compared as a prefix, so "application/json; charset=utf-8" counts too.
        c.json = lower(r.header("content-type")).rfind("application/json", 0) == 0;

        // A body has one length: two kinds of it, or two lengths, could be read two ways.
        std::string length;
        int lengths = 0;
        for (const auto& [n, v] : r.headers) {
            if (n != "content-length") continue;
            // The same length given twice is let through; 5 and then 6 is refused.
            if (lengths++ > 0 && v != length) {
                refuse(c, 400, "the request has two lengths");
                return false;
            }
            length = v;
        }
        // One Host: two could be checked by one and routed by another.
        if (std::count_if(r.headers.begin(), r.headers.end(),
                          [](const auto& h) { return h.first == "host"; }) > 1) {
            refuse(c, 400, "the request names two hosts");
            return false;
        }
        // Codings in more headers than one are one list, read as a whole.
        std::string coding;
        for (const auto& [n, v] : r.headers)
            if (n == "transfer-encoding") coding += (coding.empty() ? "" : ", ") + lower(v);
        // Asks for the header rather than whether coding is empty: an empty value must be refused
        // below, not taken for a body without coding.
        if (r.has("transfer-encoding")) {
            if (lengths > 0) {
                refuse(c, 400, "the request has a length and is chunked");
                return false;
            }
            // With gzip in one header and chunked in the next, coding is "gzip, chunked" and is
            // refused here.
            if (coding != "chunked") {
                refuse(c, 501, "a body is sent as it is or chunked");
                return false;
            }
            // HTTP/1.0 has no chunks: whatever relayed it may have read it to another end.
            if (version == "HTTP/1.0") c.keepAlive = false;
            c.part = Part::ChunkSize;
        } else if (lengths > 0) {
            // Eighteen digits at most keep the number below 10^18, which fits 64 bits, so stoull
            // can't throw for range. The digit check rules out the signs and leading spaces that
            // stoull would accept.
            if (length.empty() || length.size() > 18 ||
                length.find_first_not_of("0123456789") != std::string::npos) {
                refuse(c, 400, "the request's length is not a number");
                return false;
            }
            c.remaining = std::stoull(length);
            if (c.remaining > limits.bodyBytes) {
                refuse(c, 413, "the request's body is too large");
                return false;
            }
            c.part = Part::Length;
        }
        // A stated length of 0 counts as no body, so the request is queued at once and no 100 is
        // sent for it.
        const bool body = c.part != Part::Head && !(c.part == Part::Length && c.remaining == 0);
        if (!body) {
            complete(c);
            return false;
        }
        // The client may hold its body back until told to go on; if some of it has come there is
        // no need. Writing straight to the socket can't cut into another answer, as a request is
        // read only once the previous answer is fully sent.
        if (lower(r.header("expect")) == "100-continue" && c.at == c.in.size()) {
            const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
            [[maybe_unused]] const ssize_t n =
                send(c.fd, go.data(), go.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return true;
    }

    void complete(Connection& c) {
        c.state = State::Handling;
        // Input is not waited for until the answer is sent: level-triggered, it would wake the
        // loop over and over for bytes nobody reads yet. So a live connection has at most one job
        // queued or running.
        want(c, 0);
        {
            std::lock_guard<std::mutex> lock(jobsLock);
            jobs.push_back({c.id, std::move(c.request), Clock::now()});
        }
        jobsReady.notify_one();
    }

    void answer(Connection& c, Response& res) {
        // HEAD of a stream: its head alone, as for any other answer.
        if (res.stream && res.status == 200 && !c.head) {
            // At the limit the stream is replaced by a plain 503, which the code after this block
            // writes like other answers.
            if (streams >= limits.streams) {
                res = Response{};
                res.status = 503;
                res.body = errorBody("too many event streams are open");
                c.keepAlive = false;
            } else {
                ++streams;
                c.state = State::Streaming;
                c.stream = std::move(res.stream);
                const int on = 1;
                // Without this the kernel may hold a small piece back until the one before it is
                // acknowledged.
                setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::string headText = "HTTP/1.1 200 OK\r\nContent-Type: " + res.type +
                                       "\r\nTransfer-Encoding: chunked\r\n";
                for (const auto& [n, v] : defaults) headText += n + ": " + v + "\r\n";
                for (const auto& [n, v] : res.headers) headText += n + ": " + v + "\r\n";
                c.out = headText + "\r\n";
                c.sent = 0;
                // The head is only queued so far; this adds the first piece and sends both
                // together.
                pull(c);
                return;
            }
        }
        std::string text = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                           "\r\nContent-Type: " + res.type +
                           "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
        for (const auto& [n, v] : defaults) text += n + ": " + v + "\r\n";
        for (const auto& [n, v] : res.headers) text += n + ": " + v + "\r\n";
        if (!c.keepAlive) text += "Connection: close\r\n";
        text += "\r\n";
        if (!c.head) text += res.body;
        c.out = std::move(text);
        c.sent = 0;
        c.closeAfter = !c.keepAlive;
        c.state = State::Writing;
        c.since = Clock::now();
        flush(c);
    }

    // Asks a stream for what is new and sends it; false when c is gone. Asked
    // only once what it had is sent: a page that does not read holds no more.
    bool pull(Connection& c) {
        ask(c);
        return flush(c);
    }
    // What a stream has that is new, added to what c sends.
    void ask(Connection& c) {
        std::string piece;
        // Runs on the server's thread, so a stream function that blocks holds up the whole server.
        const bool more = c.stream(piece);
        // An empty piece must not be written, as a chunk of size 0 would end the stream. A piece
        // of 26 bytes goes out as "1a", CRLF, the bytes, CRLF.
        if (!piece.empty()) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            c.out.append(size).append(piece).append("\r\n");
        }
        if (!more) {
            c.out += "0\r\n\r\n";
            // The stream isn't asked again: c.out isn't empty until this is sent, and then
            // afterSend() moves c to Lingering.
            c.closeAfter = true;
        }
    }

    // Sends what is waiting; false when c is gone.
    bool flush(Connection& c) { return afterSend(c, sendOut(c)); }

    enum class Sent { All, Blocked, Failed };
    // The sending alone: c's descriptor and what it sends, nothing else of
    // the server's, so streams can be sent to side by side.
    static Sent sendOut(Connection& c) {
        while (c.sent < c.out.size()) {
            // c.sent remembers how far it got, so a later call goes on from the middle of the
            // text. MSG_NOSIGNAL turns a broken connection into an error here, where SIGPIPE would
            // by default end the process.
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return Sent::Blocked;
            if (n <= 0) return Sent::Failed;
            c.sent += static_cast<std::size_t>(n);
        }
        return Sent::All;
    }

    // What follows a send, on the server's thread; false when c is gone.
    bool afterSend(Connection& c, Sent sent) {
        if (sent == Sent::Blocked) {
            // A stream keeps EPOLLIN as well, to notice when its page goes away. c.since is left
            // alone, so a client that takes a little at a time gains no time by it.
            want(c, c.state == State::Streaming ? EPOLLIN | EPOLLOUT : EPOLLOUT);
            return true;
        }
        if (sent == Sent::Failed) {
            drop(c);
            return false;
        }
        c.out.clear();
        c.sent = 0;
        if (c.closeAfter) {
            // Taken off the count before the state changes, as drop() would no longer see a stream
            // here.
            if (c.state == State::Streaming) --streams;
            // Tells the client that no more will come, while the reading side stays open for the
            // linger.
            shutdown(c.fd, SHUT_WR);
            c.state = State::Lingering;
            c.since = Clock::now();
            want(c, EPOLLIN);
            return true;
        }
        if (c.state == State::Streaming) {
            // Reached even when there was nothing to send, and streams are asked about once a
            // second at least, so this stays recent unless bytes are stuck in c.out.
            c.since = Clock::now();  // drained
            want(c, EPOLLIN);
            return true;
        }
        // Ready for the next request on this connection, which may have come already.
        c.state = State::Reading;
        c.part = Part::Head;
        c.request = Request{};
        // c.in and c.at are kept, as they may already hold the next request. keepAlive, head and
        // json are set again by parseHead().
        c.scanned = c.lines = c.headBytes = c.remaining = 0;
        c.depth = JsonDepth{};
        c.started = c.at < c.in.size();
        c.since = Clock::now();
        want(c, EPOLLIN);
        // These bytes have already left the socket, so epoll won't report them: they are parsed
        // now.
        if (c.started) return advance(c);
        return true;
    }

    // Deadlines: once about every 100 ms.
    void sweep() {
        // Handling has no deadline here: queueWait bounds the time in the queue, and after that
        // the handler takes as long as it takes.
        const Clock::time_point now = Clock::now();
        // Descriptors may have been freed by someone else than a connection.
        if (listenPaused) {
            watch(listenFd, EPOLLIN, EPOLL_CTL_MOD);
            listenPaused = false;
        }
        std::vector<uint64_t> ids;
        for (const auto& [id, c] : connections) ids.push_back(id);
        for (const uint64_t id : ids) {
            auto it = connections.find(id);
            if (it == connections.end()) continue;
            Connection& c = *it->second;
            if (c.dead) continue;
            const auto age = now - c.since;
            if (c.state == State::Reading && age > limits.arrival) {
                if (c.started) {
                    refuse(c, 408, "the request did not arrive in time");
                } else {
                    drop(c);  // idle
                }
            } else if (c.state == State::Writing && age > limits.arrival) {
                drop(c);  // its answer is not being read
            } else if (c.state == State::Lingering && age > kLinger) {
                drop(c);
            } else if (c.state == State::Streaming && !c.out.empty() && age > limits.arrival) {
                drop(c);  // the page stopped reading
            }
        }
    }

    // The loop calls this between its steps, when it holds no reference to a connection. Erasing
    // inside drop() would leave its callers with a freed one.
    void reap() {
        for (const uint64_t id : graveyard) connections.erase(id);
        graveyard.clear();
    }

    void pullAll(Fanout& fanout) {
        std::vector<Connection*> ready;
        // A stream with bytes still unsent is passed over; the loop asks it again once epoll
        // reports room and the rest has gone out.
        for (const auto& [id, c] : connections)
            if (c->state == State::Streaming && !c->dead && c->out.empty())
                ready.push_back(c.get());
        if (ready.size() < kFanoutFrom) {
            for (Connection* c : ready) pull(*c);
            return;
        }
        std::vector<Sent> sent(ready.size());
        // Three steps keep the helpers off shared state: streams are asked in turn on this thread,
        // sends run side by side with one connection and one result slot each, and what follows is
        // back on this thread. The pointers stay valid throughout, as a drop only marks its
        // connection.
        for (Connection* c : ready) ask(*c);
        fanout.run(ready.size(), [&](std::size_t i) { sent[i] = sendOut(*ready[i]); });
        for (std::size_t i = 0; i < ready.size(); ++i) afterSend(*ready[i], sent[i]);
    }

    void finish() {
        std::vector<Done> ready;
        {
            std::lock_guard<std::mutex> lock(doneLock);
            // Swapped out so that workers don't wait for the lock while answers are being sent.
            ready.swap(done);
        }
        for (Done& d : ready) {
            auto it = connections.find(d.id);
            if (it != connections.end() && !it->second->dead) answer(*it->second, d.response);
        }
    }

    void serve() {
        if (stopping) return;
        // The lowest free descriptor is the one given: one this high means as many are open.
        rlimit most{};
        // A limit of 1024 spares min(128, 256) = 128, for a ceiling of 896; one of 256 spares 64,
        // for a ceiling of 192. With no limit known the ceiling stays at the largest int.
        if (getrlimit(RLIMIT_NOFILE, &most) == 0 && most.rlim_cur != RLIM_INFINITY)
            fdCeiling =
                static_cast<int>(most.rlim_cur - std::min(kSpareDescriptors, most.rlim_cur / 4));
        // The pages wait on this thread, its workers and its senders (which
        // inherit it): with 64 runs on the CPU they are run first when they wake.
        wakePromptly();
        std::vector<std::thread> pool;
        for (std::size_t i = 0; i < limits.workers; ++i) pool.emplace_back([this] { work(); });
        Fanout fanout(kSenders);
        watch(listenFd, EPOLLIN, EPOLL_CTL_ADD);
        watch(wakeFd, EPOLLIN, EPOLL_CTL_ADD);
        Clock::time_point lastSweep = Clock::now(), lastPull = lastSweep;
        bool pullDue = false;  // woken for the streams, not yet asked
        epoll_event events[128];
        while (!stopping) {
            // With a pull due the wait is 1 ms, to be back soon after kPullEvery has passed;
            // otherwise 100 ms, which keeps sweep() going on a quiet server.
            const int n = epoll_wait(epollFd, events, 128, pullDue ? 1 : 100);
            for (int i = 0; i < n && !stopping; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listenFd) {
                    accept();
                } else if (fd == wakeFd) {
                    uint64_t count = 0;
                    // Reading sets the counter to 0; left unread, it would make epoll_wait return
                    // at once each time. It comes before the answers are looked at, so a poke made
                    // after it brings another wakeup.
                    [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
                    finish();
                    // Cleared before the streams are asked: news that comes after this pokes
                    // again, so none is lost between the two.
                    if (wakeStreams.exchange(false)) pullDue = true;
                } else if (auto it = byFd.find(fd); it != byFd.end()) {
                    // Looked up by descriptor for each event, as an earlier event in the same
                    // batch may have dropped the connection.
                    Connection& c = *it->second;
                    if ((events[i].events & EPOLLOUT) != 0 &&
                        (c.state == State::Writing || c.state == State::Streaming)) {
                        // A stream that has caught up takes what came while it was sent.
                        if (flush(c) && !c.dead && c.state == State::Streaming && c.out.empty())
                            pull(c);
                    }
                    // A hang-up or an error is handled by reading too: recv reports it, and
                    // readable() drops the connection.
                    if (!c.dead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                        readable(c);
                }
            }
            reap();
            const Clock::time_point now = Clock::now();
            if (now - lastSweep > std::chrono::milliseconds(100)) {
                sweep();
                lastSweep = now;
            }
            // The streams are asked at most every kPullEvery: a burst of
            // events goes to each page in one send, not one send an event.
            if ((pullDue && now - lastPull >= kPullEvery) ||
                now - lastPull > std::chrono::seconds(1)) {
                pullAll(fanout);
                lastPull = now;
                pullDue = false;
            }
            reap();
        }
        {
            std::lock_guard<std::mutex> lock(jobsLock);
            // Jobs not yet started are discarded; a handler already running is waited for by the
            // join, though its answer is no longer sent. Taking the lock also means no worker is
            // between its check of stopping and its sleep, so the notify below can't be missed.
            jobs.clear();
        }
        jobsReady.notify_all();
        for (std::thread& t : pool) t.join();
        // These are bare pointers to what connections owns, so they go first.
        byFd.clear();
        connections.clear();
        epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
        ::close(listenFd);
        // Keeps ~Impl() from closing the number again, which might by then belong to another file.
        listenFd = -1;
    }

    const Limits limits;
    const Headers defaults;
    const Handler handler;
    int listenFd = -1;
    int port = -1;
    int wakeFd = -1;
    int epollFd = -1;
    bool listenPaused = false;
    int fdCeiling = std::numeric_limits<int>::max();  // accepted at or above it: 503
    std::atomic<bool> stopping{false};
    std::atomic<bool> wakeStreams{false};

    // The server's thread only.
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    std::map<int, Connection*> byFd;
    std::vector<uint64_t> graveyard;
    // Counts up from 1 without reuse, so a late answer can't reach a later client.
    uint64_t lastId = 0;
    std::size_t streams = 0;

    // Guards jobs, as doneLock guards done. No code here holds both at once, so there is no
    // locking order to keep.
    std::mutex jobsLock;
    std::condition_variable jobsReady;
    std::deque<Job> jobs;
    std::mutex doneLock;
    std::vector<Done> done;
};

Server::Server(Limits limits, Headers headers, Handler handler)
    : mImpl(std::make_unique<Impl>(limits, std::move(headers), std::move(handler))) {}

Server::~Server() = default;

// Listens on the first of the host's addresses that works, and on that one alone. From then on
// clients can connect, and they wait in the kernel's queue until serve() accepts them.
base::Status Server::bind(const std::string& host, int port) {
    const std::string where =
        "cannot listen on " + base::HostPort{host, static_cast<uint16_t>(port)}.text();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int got = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (got != 0) return base::Status(base::ErrorKind::Link, where + ": " + gai_strerror(got));
    int error = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking is needed: Impl::accept() goes on until accept4 fails, and on a blocking
        // socket that last call would hang the server's thread.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int on = 1;
        // Lets a restarted server take its port back while old connections are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 512) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        mImpl->listenFd = fd;
        // Read from the socket rather than from the argument, since port 0 lets the kernel choose
        // one and port() must report the real one.
        mImpl->port =
            ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        break;
    }
    freeaddrinfo(found);
    if (mImpl->listenFd >= 0) return base::Status::ok();
    // close() and freeaddrinfo() may have changed errno, so the kept value is put back before
    // lastErrno() is called.
    errno = error;
    return error != 0 ? base::Status::lastErrno(base::ErrorKind::Link, where)
                      : base::Status(base::ErrorKind::Link, where);
}

int Server::port() const {
    return mImpl->port;
}

void Server::serve() {
    mImpl->serve();
}

void Server::stop() {
    // The flag comes first, so that whatever the notify or the poke wakes finds it set. It isn't
    // cleared again: a serve() called after this returns at once.
    mImpl->stopping = true;
    mImpl->jobsReady.notify_all();
    mImpl->poke();
}

// Have the news ready before calling: the streams are asked later, on the server's thread, and
// that may follow at any moment after the flag is set.
void Server::wake() {
    // Once until the server has looked: a burst of events costs one poke.
    if (!mImpl->wakeStreams.exchange(true)) mImpl->poke();
}

}  // namespace station::http
