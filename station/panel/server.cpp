#include "station/panel/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/address.h"
#include "station/core/text.h"

namespace station::http {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors left to the rest of the process (its runs, their files, the
// store) however many clients come.
constexpr rlim_t kSpareDescriptors = 128;
// A stream's piece handed to the library at a time.
constexpr std::size_t kStreamBlock = 16 * 1024;
// How often the deadlines are looked at, and idle streams asked.
constexpr std::chrono::milliseconds kTick{100};
constexpr std::chrono::milliseconds kStreamTick{1000};
// Each wake costs every stream a resume, a send and a suspend: on four
// cores, 60 pages made Start all 1.30-1.39 times slower at 1 ms, and
// 0.98-1.20 at 4 ms, each event then 2.3 ms late at the median.
constexpr std::chrono::milliseconds kWakeEvery{4};
// Connections the library may hold past the panel's number before it stops
// accepting: those closed by the accept check, and those put out to make
// room until the library has seen them go (a flood from 250 addresses on
// three cores had 62 on their way out at once).
constexpr std::size_t kAcceptMargin = 256;
constexpr std::size_t kMostParameters = 256;

int fromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
                if (++depth > most) return false;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
        }
        return true;
    }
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

// A byte no header value holds (a tab aside, where tab), or a space where not tab.
bool hasControl(const std::string& text, bool tab) {
    return std::any_of(text.begin(), text.end(), [tab](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && !(tab && c == '\t')) || c == 0x7f || (!tab && c == ' ');
    });
}

std::string errorBody(const char* why) {
    return std::string("{\"error\":\"") + why + "\"}";
}

// An answer sent by hand, the connection shut after it.
std::string closingAnswer(int status, const char* phrase, const char* why) {
    const std::string body = errorBody(why);
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string addressText(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a == nullptr) return "";
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                  sizeof text);
    return text;
}

}  // namespace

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

struct Server::Impl {
    // A connection, for its deadline: the library knows only idle time.
    struct Call;
    struct Connection {
        int fd = -1;
        Call* call = nullptr;     // its request's, until the library is done with it
        Clock::time_point since;  // of the connection, or of its last answer
        bool busy = false;        // a request is whole: its answer is being made or sent
        bool cut = false;         // its time was up: answered 408 and shut
        bool answered = false;    // refused by hand: what comes is dropped until its time
        std::string client;
        bool holder = false;   // a request on it had the token
        bool pending = true;   // counted in its client's pending (no holder's, no stream)
        bool sending = false;  // a whole answer (no stream) is being sent
        bool doomed = false;   // put out to make room: the library has yet to see it go
    };
    // One request, from its target's arrival to its answer.
    struct Call {
        Impl* impl = nullptr;
        Request request;
        bool seen = false;  // its head handed over
        bool closeAfter = false;
        bool json = false;
        JsonDepth depth;
        Response refusal;  // set when refused while it came
        bool refused = false;
        // An answer made later(): ready once a worker filled it.
        bool waiting = false;
        bool ready = false;
        Response answer;
        Clock::time_point queued;
        MHD_Connection* connection = nullptr;
    };
    struct Stream {
        Impl* impl = nullptr;
        MHD_Connection* connection = nullptr;
        std::string client;
        std::function<bool(std::string&)> pull;
        std::string pending;
        std::size_t at = 0;
        bool more = true;
        int fd = -1;
        bool suspended = false;  // under streamsLock
        bool woken = false;      // under streamsLock
        bool gone = false;       // its page left while it was suspended
    };

    Impl(Limits l, Headers h, Handler f)
        : limits(l), defaults(std::move(h)), handler(std::move(f)) {}
    ~Impl() {
        finish();
        if (listenFd >= 0) ::close(listenFd);
    }

    // --- the library's callbacks

    static void* onTarget(void* cls, const char* uri, MHD_Connection* connection) {
        Impl& self = *static_cast<Impl*>(cls);
        auto* call = new Call;
        call->impl = &self;
        call->connection = connection;
        const std::string target = uri == nullptr ? "" : uri;
        const std::size_t q = target.find('?');
        call->request.path = target.substr(0, q);
        call->request.query = q == std::string::npos ? "" : target.substr(q + 1);
        // A request the library refused itself is never completed: the next one, or the
        // connection's end, frees it.
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info != nullptr && info->socket_context != nullptr) {
            std::lock_guard<std::mutex> lock(self.connectionsLock);
            auto* c = static_cast<Connection*>(info->socket_context);
            delete c->call;
            c->call = call;
        }
        // The library would stall on a query of thousands of parameters: no page sends one.
        if (std::count(call->request.query.begin(), call->request.query.end(), '&') >=
            static_cast<long>(kMostParameters)) {
            Response refusal;
            refusal.status = 414;
            refusal.body = errorBody("the request's target has too many parameters");
            self.answerNow(connection, refusal);
        }
        return call;
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        Impl& self = *static_cast<Impl*>(cls);
        std::lock_guard<std::mutex> lock(self.connectionsLock);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* c = new Connection;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            c->fd = info != nullptr ? info->connect_fd : -1;
            const MHD_ConnectionInfo* peer =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            c->client = peer != nullptr ? addressText(peer->client_addr) : "";
            c->since = Clock::now();
            ++self.pending[c->client];
            self.connections.insert(c);
            *socketContext = c;
        } else {
            auto* c = static_cast<Connection*>(*socketContext);
            if (c == nullptr) return;
            self.settle(*c);
            if (c->doomed) --self.doomed;
            self.connections.erase(c);
            delete c->call;
            delete c;
            *socketContext = nullptr;
        }
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** context,
                            MHD_RequestTerminationCode) {
        Impl& self = *static_cast<Impl*>(cls);
        auto* call = static_cast<Call*>(*context);
        *context = nullptr;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) {
            delete call;
            return;
        }
        std::lock_guard<std::mutex> lock(self.connectionsLock);
        auto* c = static_cast<Connection*>(info->socket_context);
        if (c->call == call) c->call = nullptr;
        delete call;
        c->busy = false;
        c->sending = false;
        c->since = Clock::now();
    }

    // A client's connections that hold no token are few: past their number
    // the client's oldest makes room for its newest. Past the panel's number
    // one that holds no token is put out to make room, so that a flood from
    // many addresses never keeps the token's holder out. The library's own
    // limit, kept above it, would leave a connection waiting unanswered.
    static MHD_Result onAccept(void* cls, const sockaddr* address, socklen_t) {
        Impl& self = *static_cast<Impl*>(cls);
        // The lowest free descriptor is the next one given: one this high means
        // as many are open, and the rest are the process's.
        const int next = fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (next >= 0) ::close(next);
        if (next < 0 || next >= self.fdCeiling) return MHD_NO;
        const std::string client = addressText(address);
        std::lock_guard<std::mutex> lock(self.connectionsLock);
        const auto mine = self.pending.find(client);
        if (self.connections.size() + 1 >= self.limits.connections + kAcceptMargin) return MHD_NO;
        if (mine != self.pending.end() && mine->second >= self.limits.pendingPerClient)
            return self.putOut(&client) ? MHD_YES : MHD_NO;
        if (self.connections.size() - self.doomed < self.limits.connections) return MHD_YES;
        return self.putOut(nullptr) ? MHD_YES : MHD_NO;
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*,
                                const char* method, const char* version, const char* upload,
                                size_t* uploadSize, void** context) {
        Impl& self = *static_cast<Impl*>(cls);
        auto* call = static_cast<Call*>(*context);
        if (call == nullptr) return MHD_NO;
        if (self.wasCut(connection)) return MHD_NO;
        if (!call->seen) {
            call->seen = true;
            self.head(*call, connection, method);
            // HTTP/1.0 has no chunks: whatever relayed it may have read it to another end.
            call->closeAfter = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0 &&
                               call->request.has("transfer-encoding");
            if (call->refused) return self.send(connection, call->refusal, true);
            return MHD_YES;  // the body, if any, comes in the calls after
        }
        if (*uploadSize != 0) {
            const bool was = call->refused;
            if (!was) self.take(*call, upload, *uploadSize);
            *uploadSize = 0;
            // The library answers only once a body is whole: a refusal goes at once
            // by hand, and what still comes is read and dropped until the deadline.
            if (call->refused && !was) self.answerNow(connection, call->refusal);
            return MHD_YES;
        }
        if (call->refused) {
            if (self.wasAnswered(connection)) return MHD_NO;
            return self.send(connection, call->refusal, true);
        }
        // The trailers are read once the body is whole: held to a header's rules.
        if (!call->waiting && !self.trailersSound(connection)) {
            call->refusal.status = 400;
            call->refusal.body = errorBody("a trailer line is not NAME: VALUE");
            return self.send(connection, call->refusal, true);
        }
        if (call->waiting) {
            // Resumed: the worker has made the answer.
            if (!call->ready) return MHD_YES;
            return self.send(connection, call->answer, call->closeAfter);
        }
        self.markBusy(connection);
        Response res;
        try {
            self.handler(call->request, res);
        } catch (const std::exception&) {
            res = Response{};
            res.status = 500;
            res.body = errorBody("the panel failed to answer");
        }
        if (res.holder) self.markHolder(connection);
        if (res.later) return self.defer(*call, connection, std::move(res));
        if (res.stream && res.status == 200 && call->request.method != "HEAD")
            return self.openStream(connection, call->request.client, res);
        return self.send(connection, res, call->closeAfter);
    }

    static ssize_t onStreamRead(void* cls, uint64_t, char* buf, size_t max) {
        auto& s = *static_cast<Stream*>(cls);
        return s.impl->read(s, buf, max);
    }

    static void onStreamEnd(void* cls) {
        auto* s = static_cast<Stream*>(cls);
        Impl& self = *s->impl;
        {
            std::lock_guard<std::mutex> lock(self.streamsLock);
            self.streams.erase(s);
            if (--self.perClient[s->client] == 0) self.perClient.erase(s->client);
        }
        delete s;
    }

    // --- a request

    void head(Call& call, MHD_Connection* connection, const char* method) {
        Request& r = call.request;
        r.method = method;
        const MHD_ConnectionInfo* peer =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        r.client = peer != nullptr ? addressText(peer->client_addr) : "";
        // With their sizes: a NUL inside a value is seen, not cut at.
        MHD_get_connection_values_n(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
               size_t valueSize) -> MHD_Result {
                static_cast<Headers*>(cls)->emplace_back(
                    lower(std::string(key, keySize)),
                    value == nullptr ? "" : std::string(value, valueSize));
                return MHD_YES;
            },
            &r.headers);
        std::size_t bytes = r.method.size() + r.path.size() + r.query.size() + 12;
        for (const auto& [n, v] : r.headers) bytes += n.size() + v.size() + 4;
        const auto refuse = [&](int status, const char* why) {
            call.refused = true;
            call.refusal.status = status;
            call.refusal.body = errorBody(why);
        };
        if (r.headers.size() > limits.headerLines || bytes > limits.headerBytes) {
            refuse(431, "the request's headers are too large");
            return;
        }
        // What the library lets through and no client of ours sends: refused
        // here rather than read one way by us and another by a relay.
        const auto control = hasControl;
        if (control(r.path + r.query, false)) {
            refuse(400, "the request line is not METHOD TARGET VERSION");
            return;
        }
        for (const auto& [n, v] : r.headers) {
            if (!isToken(n)) {
                refuse(400, "a header line is not NAME: VALUE");
                return;
            }
            if (control(v, true)) {
                refuse(400, "a header's value has control characters");
                return;
            }
        }
        // An absolute target names the host it asks for: that is the Host
        // the panel checks, whatever the header says.
        if (lower(r.path.substr(0, 7)) == "http://") {
            const std::size_t slash = r.path.find('/', 7);
            const std::string authority = r.path.substr(7, slash - 7);
            r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
            r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                           [](const auto& h) { return h.first == "host"; }),
                            r.headers.end());
            r.headers.emplace_back("host", authority);
        } else if (r.path.empty() || r.path[0] != '/') {
            refuse(400, "the request line is not METHOD TARGET VERSION");
            return;
        }
        // One Host: two could be checked by one and routed by another.
        if (std::count_if(r.headers.begin(), r.headers.end(),
                          [](const auto& h) { return h.first == "host"; }) > 1) {
            refuse(400, "the request names two hosts");
            return;
        }
        // A body has one length: two kinds of it, or two lengths, could be read
        // two ways by whatever relays the request.
        std::string length, coding;
        int lengths = 0;
        for (const auto& [n, v] : r.headers) {
            if (n == "content-length") {
                if (lengths++ > 0 && v != length) {
                    refuse(400, "the request has two lengths");
                    return;
                }
                length = v;
            }
            if (n == "transfer-encoding") coding += (coding.empty() ? "" : ", ") + lower(v);
        }
        if (lengths > 0 && r.has("transfer-encoding")) {
            refuse(400, "the request has a length and is chunked");
            return;
        }
        if (r.has("transfer-encoding") && coding != "chunked") {
            refuse(501, "a body is sent as it is or chunked");
            return;
        }
        if (lengths > 0 && (length.empty() || length.size() > 18 ||
                            length.find_first_not_of("0123456789") != std::string::npos)) {
            refuse(400, "the request's length is not a number");
            return;
        }
        if (!length.empty() && std::stoull(length) > limits.bodyBytes) {
            refuse(413, "the request's body is too large");
            return;
        }
        call.json = lower(r.header("content-type")).rfind("application/json", 0) == 0;
    }

    static bool trailersSound(MHD_Connection* connection) {
        bool sound = true;
        MHD_get_connection_values_n(
            connection, MHD_FOOTER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
               size_t valueSize) -> MHD_Result {
                const bool bad =
                    !isToken(std::string(key, keySize)) ||
                    (value != nullptr && hasControl(std::string(value, valueSize), true));
                if (bad) *static_cast<bool*>(cls) = false;
                return bad ? MHD_NO : MHD_YES;
            },
            &sound);
        return sound;
    }

    void take(Call& call, const char* data, std::size_t n) {
        if (call.request.body.size() + n > limits.bodyBytes) {
            call.refused = true;
            call.refusal.status = 413;
            call.refusal.body = errorBody("the request's body is too large");
            return;
        }
        if (call.json && !call.depth.feed(data, n, limits.jsonDepth)) {
            call.refused = true;
            call.refusal.status = 400;
            call.refusal.body = errorBody("the JSON body is nested too deep");
            return;
        }
        call.request.body.append(data, n);
    }

    MHD_Result send(MHD_Connection* connection, const Response& res, bool close) {
        markBusy(connection, true);
        MHD_Response* r = MHD_create_response_from_buffer(
            res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
        if (r == nullptr) return MHD_NO;
        dress(r, res, close);
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned int>(res.status), r);
        MHD_destroy_response(r);
        return queued;
    }

    void dress(MHD_Response* r, const Response& res, bool close) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.type.c_str());
        for (const auto& [n, v] : defaults) MHD_add_response_header(r, n.c_str(), v.c_str());
        for (const auto& [n, v] : res.headers) MHD_add_response_header(r, n.c_str(), v.c_str());
        if (close || res.close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    }

    MHD_Result openStream(MHD_Connection* connection, const std::string& client, Response& res) {
        auto* s = new Stream;
        s->impl = this;
        s->connection = connection;
        s->client = client;
        s->pull = std::move(res.stream);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        s->fd = info != nullptr ? info->connect_fd : -1;
        {
            std::lock_guard<std::mutex> lock(streamsLock);
            std::size_t& mine = perClient[client];
            if (streams.size() >= limits.streams || mine >= limits.streamsPerClient) {
                if (mine == 0) perClient.erase(client);
                delete s;
                Response busy;
                busy.status = 503;
                busy.body = errorBody("too many event streams are open");
                return send(connection, busy, true);
            }
            ++mine;
            streams.insert(s);
        }
        // A stream has a count of its own.
        if (Connection* c = contextOf(connection)) {
            std::lock_guard<std::mutex> lock(connectionsLock);
            settle(*c);
        }
        MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                            onStreamRead, s, onStreamEnd);
        if (r == nullptr) {
            onStreamEnd(s);
            return MHD_NO;
        }
        dress(r, res, false);
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return queued;
    }

    // On the connection's thread when it may send.
    ssize_t read(Stream& s, char* buf, std::size_t max) {
        while (s.at == s.pending.size()) {
            s.pending.clear();
            s.at = 0;
            if (!s.more || stopping) return MHD_CONTENT_READER_END_OF_STREAM;
            {
                std::lock_guard<std::mutex> lock(streamsLock);
                if (s.gone) return MHD_CONTENT_READER_END_WITH_ERROR;
                s.woken = false;
            }
            s.more = s.pull(s.pending);
            if (!s.pending.empty()) break;
            if (!s.more) return MHD_CONTENT_READER_END_OF_STREAM;
            std::lock_guard<std::mutex> lock(streamsLock);
            // Woken while it was asked: ask again rather than sleep through it.
            if (s.woken) continue;
            s.suspended = true;
            MHD_suspend_connection(s.connection);
            return 0;
        }
        std::size_t n = std::min(max, s.pending.size() - s.at);
        // Whole events to a chunk where they fit: a reader that scans chunks
        // as they come never meets one cut by a chunk's size line.
        if (n < s.pending.size() - s.at) {
            const std::size_t end = s.pending.rfind("\n\n", s.at + n - 2);
            if (end != std::string::npos && end >= s.at) n = end + 2 - s.at;
        }
        std::memcpy(buf, s.pending.data() + s.at, n);
        s.at += n;
        return static_cast<ssize_t>(n);
    }

    // The library does not see a suspended stream's page leave: looked at here,
    // so that its place is free again at once rather than at its next send.
    void reapStreams() {
        std::lock_guard<std::mutex> lock(streamsLock);
        std::vector<pollfd> fds;
        std::vector<Stream*> of;
        for (Stream* s : streams) {
            if (!s->suspended || s->fd < 0) continue;
            fds.push_back({s->fd, POLLRDHUP, 0});
            of.push_back(s);
        }
        if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
            of[i]->gone = true;
            of[i]->suspended = false;
            MHD_resume_connection(of[i]->connection);
        }
    }

    void wakeStreams() {
        std::lock_guard<std::mutex> lock(streamsLock);
        for (Stream* s : streams) {
            s->woken = true;
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->connection);
            }
        }
    }

    // --- answers that wait

    MHD_Result defer(Call& call, MHD_Connection* connection, Response res) {
        call.waiting = true;
        call.answer = std::move(res);
        call.queued = Clock::now();
        MHD_suspend_connection(connection);
        {
            std::lock_guard<std::mutex> lock(jobsLock);
            jobs.push_back(&call);
        }
        jobsReady.notify_one();
        return MHD_YES;
    }

    void work() {
        for (;;) {
            Call* call = nullptr;
            {
                std::unique_lock<std::mutex> lock(jobsLock);
                jobsReady.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
                if (jobs.empty()) return;
                call = jobs.front();
                jobs.pop_front();
            }
            Response& res = call->answer;
            const std::function<void(Response&)> later = std::move(res.later);
            if (stopping || Clock::now() - call->queued > limits.queueWait) {
                // Answered, and never run: the client may already have given up on it.
                res = Response{};
                res.status = 503;
                res.body = errorBody("the panel is busy: ask again");
            } else {
                try {
                    later(res);
                } catch (const std::exception&) {
                    res = Response{};
                    res.status = 500;
                    res.body = errorBody("the panel failed to answer");
                }
            }
            res.later = nullptr;
            call->ready = true;
            MHD_resume_connection(call->connection);
        }
    }

    // A whole answer, sent on the connection by hand while the library only
    // reads from it; then the connection's sending side is shut.
    void answerNow(MHD_Connection* connection, const Response& res) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) return;
        const char* phrase = MHD_get_reason_phrase_for(static_cast<unsigned int>(res.status));
        std::string text = "HTTP/1.1 " + std::to_string(res.status) + " " + phrase +
                           "\r\nContent-Type: " + res.type +
                           "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
        for (const auto& [n, v] : defaults) text += n + ": " + v + "\r\n";
        text += "Connection: close\r\n\r\n" + res.body;
        std::lock_guard<std::mutex> lock(connectionsLock);
        auto* c = static_cast<Connection*>(info->socket_context);
        if (c->cut || c->answered) return;
        c->answered = true;
        c->busy = false;
        c->since = Clock::now();
        [[maybe_unused]] const ssize_t n =
            ::send(c->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(c->fd, SHUT_WR);
    }

    bool wasAnswered(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) return false;
        std::lock_guard<std::mutex> lock(connectionsLock);
        return static_cast<Connection*>(info->socket_context)->answered;
    }

    // --- deadlines

    static Connection* contextOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    void markBusy(MHD_Connection* connection, bool sending = false) {
        Connection* c = contextOf(connection);
        if (c == nullptr) return;
        std::lock_guard<std::mutex> lock(connectionsLock);
        c->busy = true;
        c->sending = c->sending || sending;
    }

    void markHolder(MHD_Connection* connection) {
        Connection* c = contextOf(connection);
        if (c == nullptr) return;
        std::lock_guard<std::mutex> lock(connectionsLock);
        c->holder = true;
        settle(*c);
    }

    // The connection no longer counts in its client's pending; under connectionsLock.
    void settle(Connection& c) {
        if (!c.pending) return;
        c.pending = false;
        const auto mine = pending.find(c.client);
        if (mine != pending.end() && --mine->second == 0) pending.erase(mine);
    }

    // Puts out one connection that holds no token, to make room for another:
    // one that has sent nothing first, then one whose request is still
    // coming, then one whose answer its client is slow to read; the oldest
    // of each. Never a token holder's, an event stream or an answer being
    // made; of client's alone when given. False when there is none. Under
    // connectionsLock.
    bool putOut(const std::string* client) {
        static const std::string full =
            closingAnswer(503, "Service Unavailable", "the panel is full: ask again");
        Connection* victim = nullptr;
        int rank = 3;
        for (Connection* c : connections) {
            if (c->holder || c->doomed || c->cut || c->fd < 0) continue;
            if (client != nullptr && c->client != *client) continue;
            int r = 3;
            if (!c->busy) {
                r = c->call == nullptr ? 0 : 1;
            } else if (c->sending) {
                r = 2;
            }
            if (r < rank || (r == rank && r < 3 && c->since < victim->since)) {
                victim = c;
                rank = r;
            }
        }
        if (victim == nullptr) return false;
        victim->doomed = true;
        victim->cut = true;
        ++doomed;
        settle(*victim);
        if (rank == 1 && !victim->answered) {
            [[maybe_unused]] const ssize_t n =
                ::send(victim->fd, full.data(), full.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        shutdown(victim->fd, SHUT_RDWR);
        return true;
    }

    bool wasCut(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) return false;
        std::lock_guard<std::mutex> lock(connectionsLock);
        return static_cast<Connection*>(info->socket_context)->cut;
    }

    // The library times a connection out only when nothing comes: one that
    // sends a byte now and then is answered 408 and shut once its time is up.
    void sweep() {
        static const std::string late =
            closingAnswer(408, "Request Timeout", "the request did not arrive in time");
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(connectionsLock);
        for (Connection* c : connections) {
            if (c->busy || c->cut || c->fd < 0 || now - c->since <= limits.arrival) continue;
            // Nothing of the library's is being sent while a request comes (a
            // connection idle this long may be told so too).
            c->cut = true;
            // A client that has ended its side waits for nothing more.
            pollfd ended{c->fd, POLLRDHUP, 0};
            const bool left = poll(&ended, 1, 0) > 0 && (ended.revents & POLLRDHUP) != 0;
            if (!c->answered && !left) {
                [[maybe_unused]] const ssize_t n =
                    ::send(c->fd, late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            shutdown(c->fd, SHUT_RDWR);
        }
    }

    // Right after the socket is bound: the connections are taken from then on.
    base::Status start() {
        rlimit fds{};
        if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY)
            fdCeiling =
                static_cast<int>(fds.rlim_cur - std::min(kSpareDescriptors, fds.rlim_cur / 4));
        const unsigned int idle = static_cast<unsigned int>(
            std::max<long long>(1, (limits.arrival.count() + 999) / 1000));
        daemon = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, &Impl::onAccept, this,
            &Impl::onRequest, this, MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_CONNECTION_LIMIT,
            static_cast<unsigned int>(limits.connections + kAcceptMargin),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(limits.perClient),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            static_cast<size_t>(std::max<std::size_t>(32 * 1024, limits.headerBytes * 2)),
            MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_STRICT_FOR_CLIENT, 1,
            MHD_OPTION_URI_LOG_CALLBACK, &Impl::onTarget, this, MHD_OPTION_NOTIFY_CONNECTION,
            &Impl::onConnection, this, MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, this,
            MHD_OPTION_LISTEN_BACKLOG_SIZE, 512u, MHD_OPTION_THREAD_POOL_SIZE,
            static_cast<unsigned int>(std::max<std::size_t>(1, limits.threads)), MHD_OPTION_END);
        if (daemon == nullptr)
            return base::Status(base::ErrorKind::Link, "the HTTP server did not start");
        listenFd = -1;  // the library's now
        for (std::size_t i = 0; i < limits.workers; ++i) pool.emplace_back([this] { work(); });
        ticker = std::thread([this] { tick(); });
        return base::Status::ok();
    }

    // The deadlines every kTick; the streams when woken, at most every
    // kWakeEvery: a burst of events wakes each page once, and whoever publishes
    // an event (a run's thread) never waits on the pages.
    void tick() {
        std::unique_lock<std::mutex> lock(stateLock);
        Clock::time_point lastSweep = Clock::now(), lastStreams = lastSweep;
        while (!stopping) {
            stateChanged.wait_until(lock, lastSweep + kTick,
                                    [&] { return stopping.load() || wakeDue.load(); });
            if (stopping) break;
            lock.unlock();
            const Clock::time_point now = Clock::now();
            if (wakeDue.exchange(false) || now - lastStreams >= kStreamTick) {
                // Idle streams are asked too: a comment now and then keeps their page's link.
                wakeStreams();
                lastStreams = now;
            }
            if (now - lastSweep >= kTick) {
                sweep();
                reapStreams();
                lastSweep = now;
            }
            std::this_thread::sleep_for(kWakeEvery);
            lock.lock();
        }
    }

    void wake() {
        if (wakeDue.exchange(true)) return;
        std::lock_guard<std::mutex> lock(stateLock);
        stateChanged.notify_all();
    }

    void serve() {
        std::unique_lock<std::mutex> lock(stateLock);
        stateChanged.wait(lock, [&] { return stopping.load(); });
        lock.unlock();
        finish();
    }

    void finish() {
        std::lock_guard<std::mutex> once(finishLock);
        if (daemon == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(stateLock);
            stopping = true;
        }
        stateChanged.notify_all();
        jobsReady.notify_all();
        if (ticker.joinable()) ticker.join();
        for (std::thread& t : pool) t.join();
        pool.clear();
        // The streams end once resumed; the library closes the rest.
        wakeStreams();
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }

    const Limits limits;
    const Headers defaults;
    const Handler handler;
    int listenFd = -1;
    int port = -1;
    MHD_Daemon* daemon = nullptr;
    int fdCeiling = std::numeric_limits<int>::max();  // accepted at or above it: closed
    std::atomic<bool> stopping{false};
    std::atomic<bool> wakeDue{false};
    std::mutex stateLock;
    std::condition_variable stateChanged;
    std::mutex finishLock;
    std::vector<std::thread> pool;
    std::thread ticker;

    std::mutex connectionsLock;
    std::set<Connection*> connections;
    std::map<std::string, std::size_t> pending;  // by client
    std::size_t doomed = 0;

    std::mutex streamsLock;
    std::set<Stream*> streams;
    std::map<std::string, std::size_t> perClient;

    std::mutex jobsLock;
    std::condition_variable jobsReady;
    std::deque<Call*> jobs;
};

Server::Server(Limits limits, Headers headers, Handler handler)
    : mImpl(std::make_unique<Impl>(limits, std::move(headers), std::move(handler))) {}

Server::~Server() {
    stop();
}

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
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int on = 1;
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
        mImpl->port =
            ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        break;
    }
    freeaddrinfo(found);
    if (mImpl->listenFd >= 0) return mImpl->start();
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
    {
        std::lock_guard<std::mutex> lock(mImpl->stateLock);
        mImpl->stopping = true;
    }
    mImpl->stateChanged.notify_all();
    mImpl->jobsReady.notify_all();
}

void Server::wake() {
    mImpl->wake();
}

}  // namespace station::http
