#pragma once
// The panel's HTTP/1.1 server: one thread waits on every connection (epoll),
// a few workers run the handler. A request is read whole only when it fits
// the limits; what is over them is answered (408, 413, 431) without reading
// on. An event stream holds no worker while it waits: the server's thread
// asks it for more when wake() is called.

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
    // Set: the response is an event stream. Called on the server's thread,
    // never blocking, after wake() and about once a second: appends what is
    // new to out and returns false when the stream is done.
    std::function<bool(std::string& out)> stream;
};

struct Limits {
    std::size_t headerBytes = 16 * 1024;  // the request line and headers, together
    std::size_t headerLines = 100;
    std::size_t bodyBytes = 64 * 1024;  // after chunked decoding too
    std::size_t jsonDepth = 64;         // of a JSON body, counted as it arrives
    // From the first byte of a request to its last (408 after); an idle
    // connection is closed after as long.
    std::chrono::milliseconds arrival{10000};
    // How long a complete request may wait for a worker (503 after, not run).
    std::chrono::milliseconds queueWait{5000};
    std::size_t workers = 8;
    std::size_t connections = 1024;
    std::size_t streams = 256;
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

// The reason phrase of a status.
const char* reason(int status);

}  // namespace station::http
