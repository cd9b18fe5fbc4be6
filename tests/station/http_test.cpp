// The panel's HTTP server alone, against clients that mean it harm: every
// request is framed one way, nothing a client does wedges the server, makes
// it hold memory or descriptors without end, or runs a request it refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "station/panel/server.h"
#include "testkit/memory.h"
#include "testkit/net.h"

namespace station {
namespace {

using Clock = std::chrono::steady_clock;

using testkit::memoryKiB;

// The descriptors this process has open.
int openFds() {
    int n = 0;
    for (int fd = 0; fd < 65536; ++fd) n += fcntl(fd, F_GETFD) >= 0;
    return n;
}

bool sendText(int fd, const std::string& s) {
    return testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// What came on fd until it closed or ms passed.
std::string readAll(int fd, int ms) {
    std::string answer;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buf[16384];
    while (Clock::now() < end) {
        if (!testkit::readable(fd, 20)) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

// The statuses of the answers in text, in order (100 Continue included).
// Whether the server let go of a connection whose answers are not read, by
// the deadline: its reset or end is seen without reading (a read would let the
// server go on writing); once past the deadline, what it had sent is drained.
bool letGo(int fd, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) return true;
    }
    const auto drained = Clock::now() + std::chrono::seconds(3);
    char buf[65536];
    while (Clock::now() < drained) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        if (n < 0) testkit::readable(fd, 100);
    }
    return false;
}

// Opens n event streams on the server at port, each tried again while the
// server still counts streams already gone (a loaded machine may take a while
// to see them go) until the deadline; the ones it answered 200.
std::vector<int> openStreams(int port, std::size_t n, const std::string& ask,
                             Clock::time_point deadline) {
    std::vector<int> open;
    while (open.size() < n && Clock::now() < deadline) {
        const int fd = testkit::connectLoopback(port);
        sendText(fd, ask);
        char head[16] = {};
        // Within the deadline: a late answer is another try, not a wait past it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait =
            static_cast<int>(std::max<long long>(1, std::min<long long>(10000, left.count())));
        if (testkit::readable(fd, wait)) recv(fd, head, sizeof head - 1, 0);
        if (std::string(head).substr(0, 12) == "HTTP/1.1 200") {
            open.push_back(fd);
        } else {
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return open;
}

std::vector<int> statuses(const std::string& text) {
    std::vector<int> out;
    for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
        out.push_back(std::atoi(text.c_str() + at + 9));
    return out;
}

// A server whose handler notes each request it runs and answers its path;
// /big answers 64 KiB, /events a stream of whatever stream gives.
class HostileClients : public ::testing::Test {
  protected:
    void start() {
        server = std::make_unique<http::Server>(
            limits, http::Headers{}, [this](const http::Request& req, http::Response& res) {
                {
                    std::lock_guard<std::mutex> g(lock);
                    ran.push_back(req.method + " " + req.path + " " + req.body);
                }
                if (req.path == "/events" && stream) {
                    res.type = "text/event-stream";
                    res.stream = stream;
                    return;
                }
                res.body = req.path == "/big" ? std::string(64 * 1024, 'b') : req.path;
                // As the panel marks the token's holder.
                res.holder = req.has("x-holder");
            });
        ASSERT_TRUE(server->bind("127.0.0.1", 0));
        port = server->port();
        serving = std::thread([this] { server->serve(); });
    }
    void TearDown() override {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
        server.reset();
    }
    std::vector<std::string> runs() {
        std::lock_guard<std::mutex> g(lock);
        return ran;
    }
    // One connection: request sent whole, what came back until it closed or ms passed.
    std::string talk(const std::string& request, int ms = 3000) {
        const int fd = testkit::connectLoopback(port);
        if (fd < 0) return "";
        sendText(fd, request);
        std::string answer = readAll(fd, ms);
        close(fd);
        return answer;
    }
    // The panel still answers a plain request, at once.
    bool answers() {
        const std::string a = talk("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return a.rfind("HTTP/1.1 200", 0) == 0;
    }

    http::Limits limits;
    std::function<bool(std::string&)> stream;
    std::unique_ptr<http::Server> server;
    std::thread serving;
    int port = 0;
    std::mutex lock;
    std::vector<std::string> ran;
};

// A request that could be framed two ways, or names two hosts, is refused
// and never run; nothing of it is taken as a second request.
TEST_F(HostileClients, ARequestReadTwoWaysIsRefusedAndNeverRun) {
    limits.arrival = std::chrono::milliseconds(1000);
    start();
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;  // 0: no answer
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {"a length and chunks",
         post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         400,
         {}},
        {"chunks, then as it is",
         post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
         501,
         {}},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 501, {}},
        {"chunked in two headers, the second undoing it",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n" +
             smuggled,
         501,
         {}},
        {"two lengths",
         post + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n" + smuggled,
         400,
         {}},
        {"a length in two", post + "Content-Length: 0, 0\r\n\r\n" + smuggled, 400, {}},
        {"a continued header line",
         post + "Content-Length: 0\r\nX-A: b\r\n Transfer-Encoding: chunked\r\n\r\n" + smuggled,
         400,
         {}},
        {"a space before the colon",
         post + "Transfer-Encoding : chunked\r\n\r\n" + smuggled,
         400,
         {}},
        {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: evil\r\n\r\n", 400, {}},
        // An absolute target is taken, its authority as the Host the panel checks.
        {"an absolute target", "GET http://evil/a HTTP/1.1\r\nHost: x\r\n\r\n", 200, {"GET /a "}},
        // The library reads a target to its NUL: one way, the same for the routes.
        {"a NUL in the target",
         std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 50),
         200,
         {"GET /a "}},
        {"a bare LF in the target", "GET /a\nb HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}},
        {"a bare CR in the target", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}},
        {"a tab in the target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}},
        // So is a header's value: the Host checked is the one routed by.
        {"a NUL in a header",
         std::string("GET /a HTTP/1.1\r\nHost: x\0y\r\n\r\n", 31),
         200,
         {"GET /a "}},
        {"a bare CR in a header", "GET /a HTTP/1.1\r\nHost: x\rX-B: y\r\n\r\n", 400, {}},
        // A bare LF ends a line, as for most servers: two headers, read one way.
        {"a bare LF in a header", "GET /a HTTP/1.1\r\nX-A: b\nHost: y\r\n\r\n", 200, {"GET /a "}},
        // Extensions are skipped, bounded by the connection's memory.
        {"a chunk size line of 2 KiB, ended",
         post + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(2048, 'e') +
             "\r\nz\r\n0\r\n\r\n",
         200,
         {"POST /p z"}},
        {"a chunk's size then junk",
         post + "Transfer-Encoding: chunked\r\n\r\n1x\r\nz\r\n0\r\n\r\n",
         400,
         {}},
        {"trailers past the head's limit",
         post + "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n" +
             [] {
                 std::string t;
                 for (int i = 0; i < 200; ++i)
                     t += "X-T" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
                 return t;
             }() +
             "\r\n" + smuggled,
         431,
         {}},
        // Trailers are held to a header's rules once the body is whole.
        {"a control byte in a trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: a\001b\r\n\r\n",
         400,
         {}},
        {"a bare CR in a trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: a\rX-U: b\r\n\r\n",
         400,
         {}},
        {"a trailer's name that is no name",
         post + "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX(T): 1\r\n\r\n",
         400,
         {}},
        // The library ends a chunk's size line at a bare LF, as it ends a
        // header line there (no option refuses it, and the body is not ours
        // to see): read one way, the chunk's data after it.
        {"a bare LF ending a chunk's size line and its extension",
         post + "Transfer-Encoding: chunked\r\n\r\n2;a=b\nhi\r\n0\r\n\r\n",
         200,
         {"POST /p hi"}},
        // What is sound passes, and whole.
        {"chunks in HTTP/1.0, kept alive: run, and the connection ends",
         "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nhi\r\n0\r\n\r\n" +
             smuggled,
         200,
         {"POST /p hi"}},
        {"a short chunk extension and a trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n2;name=value\r\nhi\r\n0\r\nX-T: 1\r\n\r\n",
         200,
         {"POST /p hi"}},
        {"an empty line before the request",
         "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n",
         200,
         {"GET /a "}},
        {"an encoded path stays encoded",
         "GET /a/%2e%2e/b HTTP/1.1\r\nHost: x\r\n\r\n",
         200,
         {"GET /a/%2e%2e/b "}},
        {"a method of its own", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 200, {"BREW /pot "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(lock);
            ran.clear();
        }
        const std::string answer = talk(c.request, 1500);
        const std::vector<int> got = statuses(answer);
        ASSERT_FALSE(got.empty()) << answer;
        EXPECT_EQ(got[0], c.status) << answer.substr(0, 300);
        if (c.status >= 400 || c.request.find("HTTP/1.0") != std::string::npos) {
            // The library may send its refusal's head twice; never an answer to what followed.
            EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), static_cast<long>(got.size()))
                << "an answer to what followed the request";
            EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(runs(), c.ran);
    }
    // A trailer that is no header line and never ends: past the connection's
    // memory or its time it is let go (refused, or closed), never run.
    {
        std::lock_guard<std::mutex> g(lock);
        ran.clear();
    }
    const auto began = Clock::now();
    const std::string answer =
        talk(post + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(20000, 't'), 4000);
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(3500)) << "never let go";
    for (const int status : statuses(answer)) EXPECT_GE(status, 400) << answer;
    EXPECT_TRUE(runs().empty());
}

// Requests back to back on one connection are each run once, in order, and
// answered in order; HEAD gets the head alone.
TEST_F(HostileClients, PipelinedRequestsRunOnceEachInOrder) {
    start();
    std::string many;
    std::vector<std::string> want;
    for (int i = 0; i < 200; ++i) {
        const std::string path = "/r" + std::to_string(i);
        if (i % 3 == 1) {
            many += "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
            want.push_back("POST " + path + " ok");
        } else if (i % 3 == 2) {
            many += "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
            want.push_back("HEAD " + path + " ");
        } else {
            many += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
            want.push_back("GET " + path + " ");
        }
    }
    many += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    want.push_back("GET /last ");
    const std::string answer = talk(many, 5000);
    EXPECT_EQ(statuses(answer), std::vector<int>(201, 200));
    EXPECT_EQ(runs(), want);
    // Each GET's body is its path, each HEAD's nothing: "/r1" follows its head directly.
    EXPECT_NE(answer.find("\r\n\r\n/r0HTTP/1.1"), std::string::npos);
    EXPECT_NE(answer.find("Content-Length: 3\r\n\r\nHTTP/1.1"), std::string::npos);
}

// A client that sends many requests and reads none of the answers gets no
// more read than fits the sockets: memory stays, few run, the connection is
// let go, and the others are answered meanwhile.
TEST_F(HostileClients, AClientThatNeverReadsHoldsNoMoreThanOneAnswer) {
    limits.arrival = std::chrono::milliseconds(1000);
    start();
    const long before = memoryKiB();
    const std::string one = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += one;
    std::vector<int> fds;
    for (int k = 0; k < 8; ++k) {
        const int fd = testkit::connectLoopback(port);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        fds.push_back(fd);
    }
    // 8 x 30 MB asked for, sent while the panel will take them.
    const auto end = Clock::now() + std::chrono::milliseconds(700);
    while (Clock::now() < end) {
        for (const int fd : fds)
            [[maybe_unused]] ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(answers());
    EXPECT_LT(memoryKiB() - before, 32 * 1024) << "KiB more than before";
    EXPECT_LT(runs().size(), 8u * 200) << "answers made that no one reads";
    // Let go once its answer has waited past the time (1 s; a loaded machine
    // may take longer to get there, never for ever).
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    for (const int fd : fds) {
        EXPECT_TRUE(letGo(fd, deadline)) << "still open";
        close(fd);
    }
}

// Bytes that each cost the server a little must not cost it the square of
// their number: empty lines before a request, a body in 1-byte chunks.
TEST_F(HostileClients, CheapBytesCostTheServerLittle) {
    limits.arrival = std::chrono::milliseconds(60000);
    start();
    std::string chunks = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 60000; ++i) chunks += "1\r\nz\r\n";
    chunks += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* ends;  // what the answer ends with once all is read or refused
    };
    const Case cases[] = {
        // Past a few, empty lines are a request line too long: refused at once.
        {"4 MiB of empty lines",
         [] {
             std::string s;
             for (int i = 0; i < (2 << 20); ++i) s += "\r\n";
             return s + "GET /e HTTP/1.1\r\nHost: x\r\n\r\n";
         }(),
         "HTTP/1.1 414"},
        {"8 bodies of 60,000 1-byte chunks",
         [&] {
             std::string s;
             for (int i = 0; i < 8; ++i) s += chunks;
             return s;
         }(),
         "\r\n\r\n/end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = testkit::connectLoopback(port);
        const auto began = Clock::now();
        std::thread sender(
            [&] { sendText(fd, c.request + "GET /end HTTP/1.1\r\nHost: x\r\n\r\n"); });
        std::string answer;
        while (answer.find(c.ends) == std::string::npos &&
               Clock::now() - began < std::chrono::seconds(30)) {
            const std::string more = readAll(fd, 50);
            answer += more;
        }
        const auto took = Clock::now() - began;
        sender.join();
        close(fd);
        EXPECT_NE(answer.find(c.ends), std::string::npos);
        EXPECT_LT(took, std::chrono::seconds(15))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

// Deadlines hold on a kept-alive connection and for a body promised and
// never sent; a client that ends its side still gets its answer.
TEST_F(HostileClients, DeadlinesHoldWhateverTheClientDoes) {
    limits.arrival = std::chrono::milliseconds(800);
    start();
    struct Case {
        const char* name;
        std::string first;                 // sent at once
        std::function<void(int fd)> then;  // what the client does next
        std::vector<int> statuses;
        std::vector<std::string> ran;
    };
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"a second request trickled after the first",
         get,
         [](int fd) {
             for (const char ch : std::string("GET /b HTTP/1.1\r\nHost: x\r\n")) {
                 if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         },
         {200, 408},
         {"GET /a "}},
        {"100-continue and never the body",
         "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         [](int) {},
         {100, 408},
         {}},
        {"its side shut after the request",
         get,
         [](int fd) { shutdown(fd, SHUT_WR); },
         {200},
         {"GET /a "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(lock);
            ran.clear();
        }
        const int fd = testkit::connectLoopback(port);
        sendText(fd, c.first);
        const auto began = Clock::now();
        std::thread client([&] { c.then(fd); });
        const std::string answer = readAll(fd, 30000);
        const auto took = Clock::now() - began;
        client.join();
        close(fd);
        EXPECT_EQ(statuses(answer), c.statuses) << answer;
        EXPECT_LT(took, std::chrono::seconds(15)) << "closed late, or never";
        EXPECT_EQ(runs(), c.ran);
    }
}

// Event streams whose page stops reading hold one piece at most and are
// dropped; streams opened and closed by the thousand leave the count right.
TEST_F(HostileClients, EventStreamsThatAreNotReadAreBoundedAndDropped) {
    limits.arrival = std::chrono::milliseconds(1000);
    limits.streams = 8;
    stream = [](std::string& out) {
        out.assign(256 * 1024, 'e');
        return true;
    };
    start();
    const long before = memoryKiB();
    const std::string ask = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> still;
    for (int i = 0; i < 8; ++i) {
        const int fd = testkit::connectLoopback(port);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sendText(fd, ask);
        still.push_back(fd);
    }
    for (int i = 0; i < 40; ++i) {
        server->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(memoryKiB() - before, 16 * 1024) << "KiB more than before";
    // Let go once its piece has waited past the time (1 s; a loaded machine may
    // take longer to get there, never for ever): the places are free again.
    const std::vector<int> after =
        openStreams(port, limits.streams, ask, Clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(after.size(), limits.streams) << "a stream not read stays open";
    for (const int fd : still) close(fd);
    for (const int fd : after) close(fd);
    // Churn: every one closed is counted out.
    stream = [](std::string& out) {
        out = ": hi\n\n";
        return true;
    };
    for (int i = 0; i < 300; ++i) {
        const int fd = testkit::connectLoopback(port);
        sendText(fd, ask);
        if (i % 2 == 0) {
            char head[16];
            testkit::readable(fd, 1000);
            [[maybe_unused]] const ssize_t n = recv(fd, head, sizeof head, 0);
        }
        close(fd);
    }
    const std::vector<int> open =
        openStreams(port, limits.streams, ask, Clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(open.size(), limits.streams) << "closed streams still counted";
    for (const int fd : open) close(fd);
}

// Many pages at once are sent to side by side: every page gets every piece,
// whole and in order, however the sends interleave.
TEST_F(HostileClients, ManyStreamsEachGetEveryPieceInOrder) {
    std::atomic<int> produced{0};
    stream = [&produced, next = 0](std::string& out) mutable {
        for (const int upTo = produced.load(); next < upTo; ++next)
            out += std::to_string(next) + ";";
        return true;
    };
    start();
    constexpr std::size_t kPages = 12;
    constexpr int kPieces = 3000;
    const std::vector<int> pages =
        openStreams(port, kPages, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n",
                    Clock::now() + std::chrono::seconds(30));
    ASSERT_EQ(pages.size(), kPages);
    std::thread feeder([&] {
        for (int i = 0; i < kPieces; i += 25) {
            produced = std::min(kPieces, i + 25);
            server->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string last = std::to_string(kPieces - 1) + ";";
    std::vector<std::string> got(kPages);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (std::size_t done = 0; done < kPages && Clock::now() < deadline;) {
        done = 0;
        for (std::size_t i = 0; i < kPages; ++i) {
            char buf[65536];
            const ssize_t n = recv(pages[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got[i].append(buf, static_cast<std::size_t>(n));
            if (got[i].find(last) != std::string::npos) ++done;
        }
        if (done < kPages) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    feeder.join();
    for (std::size_t i = 0; i < kPages; ++i) {
        // The pieces, with the chunks' size lines and the head left out.
        std::vector<int> numbers;
        std::size_t at = 0;
        for (std::size_t semi = got[i].find(';'); semi != std::string::npos;
             at = semi + 1, semi = got[i].find(';', at)) {
            std::size_t from = semi;
            while (from > at && std::isdigit(static_cast<unsigned char>(got[i][from - 1]))) --from;
            numbers.push_back(std::atoi(got[i].c_str() + from));
        }
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kPieces)) << "page " << i;
        for (int k = 0; k < kPieces; ++k)
            ASSERT_EQ(numbers[static_cast<std::size_t>(k)], k) << "page " << i;
    }
    for (const int fd : pages) close(fd);
}

// A stream's client that sends and sends is let go; HEAD of a stream is its
// head alone, and takes no place among the streams.
TEST_F(HostileClients, AStreamsClientGetsItsHeadOnlyAndCannotTalkForever) {
    limits.streams = 1;
    stream = [](std::string& out) {
        out = ": hi\n\n";
        return true;
    };
    start();
    const std::string head = talk(
        "HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statuses(head), (std::vector<int>{200, 200})) << head;
    EXPECT_EQ(head.find(": hi"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\n\r\n/after"), std::string::npos) << head;

    const int fd = testkit::connectLoopback(port);
    sendText(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testkit::readable(fd, 20000));
    std::thread reader([fd] { readAll(fd, 5000); });
    const std::string junk(64 * 1024, 'j');
    std::size_t sent = 0;
    while (sent < (64u << 20) &&
           testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(junk.data()), junk.size()))
        sent += junk.size();
    reader.join();
    close(fd);
    EXPECT_LT(sent, 64u << 20) << "64 MiB taken on an event stream";
    EXPECT_TRUE(answers());
}

// Connections past the panel's number, or past what leaves the process
// descriptors of its own, are closed at once (the library answers none) when
// all it has are holders'; else the oldest that is no holder's makes room.
// The listener goes on, and once they close the descriptors are back.
TEST_F(HostileClients, AConnectionFloodLeavesTheProcessItsDescriptors) {
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    const int base = openFds();
    struct Case {
        const char* name;
        std::size_t connections;  // the panel's number
        rlim_t descriptors;       // the process's, over what it has now
        std::size_t flood;
        bool holders;  // each connection's request holds the token
    };
    const Case cases[] = {
        {"past the panel's number", 50, 20000, 120, true},
        {"past the process's descriptors", 1024, 600, 500, true},
        {"past the panel's number, none a holder", 50, 20000, 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        rlimit low = was;
        low.rlim_cur = std::min<rlim_t>(was.rlim_max, static_cast<rlim_t>(base) + c.descriptors);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        limits.connections = c.connections;
        limits.perClient = c.connections + c.flood;  // one client here: the whole is tested
        limits.pendingPerClient = limits.perClient;
        start();
        const int fdsServing = openFds();
        std::vector<int> held;
        std::size_t ok = 0, busy = 0, silent = 0;
        for (std::size_t i = 0; i < c.flood; ++i) {
            const int fd = testkit::connectLoopback(port);
            if (fd < 0) {
                ADD_FAILURE() << "the process ran out of descriptors at connection " << i;
                break;
            }
            sendText(fd, std::string("GET /f HTTP/1.1\r\nHost: x\r\n") +
                             (c.holders ? "X-Holder: 1\r\n" : "") + "\r\n");
            if (!testkit::readable(fd, 1000)) {
                ++silent;
                held.push_back(fd);
                continue;
            }
            char head[16] = {};
            const ssize_t got = recv(fd, head, sizeof head - 1, 0);
            const int status = std::atoi(head + 9);
            ok += status == 200;
            busy += status == 503 || got <= 0;
            if (status == 200) {
                held.push_back(fd);
            } else {
                close(fd);
            }
            if (silent > 3) break;
        }
        EXPECT_EQ(silent, 0u) << "connections left unanswered";
        EXPECT_EQ(ok + busy, c.flood);
        if (c.holders) {
            EXPECT_GT(busy, 0u);
        } else {
            // Each answered; the oldest were put out (their end seen by the deadline).
            EXPECT_EQ(ok, c.flood);
            const auto by = Clock::now() + std::chrono::seconds(5);
            std::size_t open = held.size();
            while (Clock::now() < by) {
                open = 0;
                for (const int fd : held) {
                    pollfd p{fd, POLLRDHUP, 0};
                    open += poll(&p, 1, 0) == 0;
                }
                if (open <= c.connections) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_LE(open, c.connections);
        }
        // The process can still open a file while the flood holds.
        const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(file, 0) << "the flood took the process's last descriptors";
        if (file >= 0) close(file);
        for (const int fd : held) close(fd);
        // Once the server has seen them closed, which a loaded machine may delay.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        bool answered = false;
        while (!(answered = answers()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(answered);
        while (openFds() > fdsServing && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_LE(openFds(), fdsServing) << "descriptors not given back";

        TearDown();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    }
}

// One address's connections that hold no token are few: its newest puts out
// an idle one (the oldest the server counted), and a holder's is never put out for it.
TEST_F(HostileClients, AClientsConnectionsWithoutTheTokenAreFewAndItsOldestGoes) {
    start();
    // A holder's connection first, kept alive.
    const int holder = testkit::connectLoopback(port);
    sendText(holder, "GET /h HTTP/1.1\r\nHost: x\r\nX-Holder: 1\r\n\r\n");
    ASSERT_TRUE(testkit::readable(holder, 10000));
    char head[16] = {};
    ASSERT_GT(recv(holder, head, sizeof head - 1, 0), 0);
    std::vector<int> idle;
    for (std::size_t i = 0; i < limits.pendingPerClient; ++i)
        idle.push_back(testkit::connectLoopback(port));
    const auto ended = [](int fd, int ms) {
        pollfd p{fd, POLLRDHUP, 0};
        return poll(&p, 1, ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    // Each request after them is one more: the server's two threads may take a
    // request before they count the last of the eight, and each counts its own
    // in the order it takes them, so ask until one of the eight is put out.
    const auto putOut = [&] {
        std::size_t n = 0;
        for (const int fd : idle) n += ended(fd, 0) ? 1 : 0;
        return n;
    };
    const auto by = Clock::now() + std::chrono::seconds(10);
    while (putOut() == 0 && Clock::now() < by) {
        answers();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(putOut(), 1u) << "no idle connection made room";
    EXPECT_LE(putOut(), 2u) << "more made room than came";
    EXPECT_FALSE(ended(holder, 0)) << "the holder's connection was put out";
    sendText(holder, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    // What is left of the first answer, then the second's, within seconds.
    std::string again;
    const auto second = Clock::now() + std::chrono::seconds(20);
    while (again.find("/again") == std::string::npos && Clock::now() < second)
        again += readAll(holder, 200);
    EXPECT_NE(again.find("/again"), std::string::npos) << again;
    close(holder);
    for (const int fd : idle) close(fd);
}

// Out of descriptors with no connection of its own to close, the server
// takes connections again once descriptors free up, not never.
TEST_F(HostileClients, TheListenerComesBackAfterTheProcessRanOutOfDescriptors) {
    start();
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Every descriptor the process may have is taken before the server accepts.
    rlimit low = was;
    low.rlim_cur = static_cast<rlim_t>(fd) + 1;
    for (int f = fd + 1; f < 65536; ++f)
        if (fcntl(f, F_GETFD) >= 0) low.rlim_cur = static_cast<rlim_t>(f) + 1;
    std::vector<int> filler;
    for (int f = 0; f < static_cast<int>(low.rlim_cur); ++f)
        if (fcntl(f, F_GETFD) < 0) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sendText(fd, "GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    for (const int f : filler) close(f);
    const std::string answer = readAll(fd, 3000);
    close(fd);
    EXPECT_EQ(statuses(answer), std::vector<int>{200}) << answer;
}

}  // namespace
}  // namespace station
