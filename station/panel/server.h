#pragma once
// The panel's HTTP face on libmicrohttpd: its parser, connection limits and
// epoll threads; what this adapter adds is the panel's limits (a request's
// whole time, its body and JSON depth, event streams per client) and a
// thread of its own for answers that wait on something slow (the store), so
// that the connections' threads never block. An event stream holds no
// thread while it waits: its connection is suspended until wake().

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace station::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // as sent: GET, POST, ...
    std::string path;    // without the query, not decoded
    std::string query;
    Headers headers;  // names in lower case
    std::string body;
    std::string client;                // the peer's address, as text
    std::vector<std::string> matches;  // the route's groups, set by whoever routes

    // The first header of that name (lower case), or empty.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
    // A query parameter, decoded, or empty.
    std::string param(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    Headers headers;
    // The connection ends after this answer.
    bool close = false;
    // The request proved its right (the panel's token): its connection is
    // kept, and kept before the others when the panel's connections run out.
    bool holder = false;
    // Set: the response is an event stream. Called on a connection's thread,
    // never blocking, after wake() and about once a second: appends what is
    // new to out and returns false when the stream is done.
    std::function<bool(std::string& out)> stream;
    // Set: the answer is made by later(), on one of the server's workers,
    // while the connection waits holding no thread (for what may block).
    std::function<void(Response&)> later;
};

struct Limits {
    std::size_t headerBytes = 16 * 1024;  // the request line and headers, together
    std::size_t headerLines = 100;
    std::size_t bodyBytes = 64 * 1024;  // after chunked decoding too
    std::size_t jsonDepth = 64;         // of a JSON body, counted as it arrives
    // From the end of the last answer (or the connection's start) to the
    // request's last byte: 408 and closed after.
    std::chrono::milliseconds arrival{10000};
    // How long an answer made later() may wait for a worker (503 after, not run).
    std::chrono::milliseconds queueWait{5000};
    // The library's threads, each waiting on its share of the connections:
    // with 60 pages one thread's sends to them held their events back.
    std::size_t threads = 2;
    std::size_t workers = 2;  // for later()
    std::size_t connections = 1024;
    std::size_t perClient = 32;  // connections from one address
    // Of them, not yet a token holder's nor an event stream (past it the
    // client's oldest goes): a browser opens six at most.
    std::size_t pendingPerClient = 8;
    std::size_t streams = 256;
    std::size_t streamsPerClient = 16;
};

using Handler = std::function<void(const Request&, Response&)>;

class Server {
  public:
    // headers go on every response.
    Server(Limits limits, Headers headers, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // port 0: any free one. The error names the address and the system's reason.
    base::Status bind(const std::string& host, int port);
    int port() const;
    // Serves until stop(); returns at once after it.
    void serve();
    // From any thread.
    void stop();
    // Asks every event stream for what is new; from any thread.
    void wake();

  private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace station::http
