#include "station/panel/panel.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/address.h"
#include "station/panel/board.h"
#include "station/panel/events.h"
#include "station/panel/panel_assets.h"
#include "station/report/report.h"
#include "station/store/run_json.h"

namespace station {

using nlohmann::json;

bool parseListen(const std::string& text, std::string& host, int& port) {
    const std::optional<base::HostPort> hostPort = base::parseHostPort(text, 0);
    if (!hostPort) return false;
    host = hostPort->host;
    port = hostPort->port;
    return true;
}

bool isLoopback(const std::string& host) {
    return base::isLoopbackHost(host);
}

std::string checkSerial(const std::string& serial) {
    if (serial.size() > 128) return "a serial is at most 128 bytes";
    if (printable(serial) != serial) {
        // printable() leaves exactly the texts that need no escape.
        return "a serial is printable UTF-8 without control characters or backslashes";
    }
    return "";
}

namespace {

constexpr const char* kSecurity =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
    "'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool sameText(const std::string& a, const std::string& b) {
    // Compared in full whatever matches, so the time says nothing of the token.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
    reply(res, status, {{"error", why}});
}

bool isRunId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A host as it goes in a URL: an IPv6 address in brackets.
std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// The HTTP routes: what a page or a script asks of the board, checked first.
class PanelServer {
  public:
    PanelServer(const PanelOptions& panelOptions, Board& panelBoard, EventLog& panelEvents)
        : options(panelOptions), board(panelBoard), events(panelEvents) {
        routes();
    }

    httplib::Server server;

  private:
    // A POST that starts or stops anything: same site only, and the token when one is set.
    bool allowed(const httplib::Request& req, httplib::Response& res) {
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        const std::string origin = req.get_header_value("Origin");
        const std::string host = req.get_header_value("Host");
        if ((!site.empty() && site != "same-origin" && site != "none") ||
            (req.has_header("Origin") && (host.empty() || origin != "http://" + host))) {
            refuse(res, 403, "a request from another site is refused");
            return false;
        }
        if (!options.token.empty()) {
            const std::string given = req.get_header_value("Authorization");
            if (!sameText(given, "Bearer " + options.token)) {
                refuse(res, 401, "this panel needs its token (Authorization: Bearer TOKEN)");
                return false;
            }
        }
        // A form from another page cannot send JSON.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            refuse(res, 415, "send the request as application/json");
            return false;
        }
        return true;
    }

    bool body(const httplib::Request& req, httplib::Response& res, json& out) {
        out = json::parse(req.body, nullptr, false);
        if (out.is_discarded() || !out.is_object()) {
            refuse(res, 400, "the body is not a JSON object");
            return false;
        }
        return true;
    }

    void start(const httplib::Request& req, httplib::Response& res) {
        json b;
        if (!allowed(req, res) || !body(req, res, b)) return;
        // {"phone": ID, "serial": S} or {"all": true, "serials": {"ID": S, ...}}
        std::vector<Board::StartRequest> chosen;
        if (b.contains("all")) {
            if (b["all"] != true || b.contains("phone")) {
                refuse(res, 400, "give \"phone\": ID or \"all\": true");
                return;
            }
            const json serials = b.value("serials", json::object());
            if (!serials.is_object()) {
                refuse(res, 400, "\"serials\" maps phone ids to serials");
                return;
            }
            for (int id = 1; id <= board.phones(); ++id) {
                std::optional<std::string> s;
                const std::string key = std::to_string(id);
                if (serials.contains(key)) {
                    if (!serials[key].is_string()) {
                        refuse(res, 400, "the serial of phone " + key + " is not a text");
                        return;
                    }
                    s = serials[key].get<std::string>();
                }
                chosen.push_back({id, s});
            }
            for (auto it = serials.begin(); it != serials.end(); ++it) {
                if (find(json::parse(it.key(), nullptr, false)) == 0) {
                    refuse(res, 404, "no phone " + it.key());
                    return;
                }
            }
        } else if (b.contains("phone")) {
            const int id = find(b["phone"]);
            if (id == 0) {
                refuse(res, 404, "no phone " + dump(b["phone"]));
                return;
            }
            std::optional<std::string> s;
            if (b.contains("serial")) {
                if (!b["serial"].is_string()) {
                    refuse(res, 400, "\"serial\" is a text");
                    return;
                }
                s = b["serial"].get<std::string>();
            }
            chosen.push_back({id, s});
        } else {
            refuse(res, 400, "give \"phone\": ID or \"all\": true");
            return;
        }
        for (const Board::StartRequest& c : chosen) {
            if (!c.serial) continue;
            const std::string bad = checkSerial(*c.serial);
            if (!bad.empty()) {
                refuse(res, 400, "phone " + std::to_string(c.id) + ": " + bad);
                return;
            }
        }
        const Board::Started done = board.start(chosen);
        if (done.closing) {
            refuse(res, 503, "the panel is stopping");
            return;
        }
        json started = json::array(), refused = json::array();
        for (const int id : done.started) started.push_back(id);
        for (const auto& [id, why] : done.refused) refused.push_back({{"id", id}, {"why", why}});
        json answer = {{"started", started}, {"refused", refused}};
        if (started.empty()) answer["error"] = refused[0]["why"];
        reply(res, started.empty() ? 409 : 200, answer);
    }

    void stopRuns(const httplib::Request& req, httplib::Response& res) {
        json b;
        if (!allowed(req, res) || !body(req, res, b)) return;
        if (b.contains("all") && b["all"] == true && !b.contains("phone")) {
            reply(res, 200, {{"stopping", board.stopAll()}});
        } else if (b.contains("phone") && !b.contains("all")) {
            const int id = find(b["phone"]);
            if (id == 0) {
                refuse(res, 404, "no phone " + dump(b["phone"]));
                return;
            }
            std::string why;
            if (!board.stop(id, why)) {
                refuse(res, 409, why);
                return;
            }
            reply(res, 200, {{"stopping", 1}});
        } else {
            refuse(res, 400, "give \"phone\": ID or \"all\": true");
        }
    }

    // The operator's answer to a tile's prompt: its first answer counts, any other is a 409.
    void answerPrompt(const httplib::Request& req, httplib::Response& res) {
        json b;
        if (!allowed(req, res) || !body(req, res, b)) return;
        AnswerRequest a;
        std::string why;
        if (!readAnswer(b, a, why)) return refuse(res, 400, why);
        const Board::Answered done = board.answer(a);
        switch (done.result) {
            case Board::Answered::Result::NoPhone:
                return refuse(res, 404, done.why);
            case Board::Answered::Result::NotWaiting:
                return refuse(res, 409, done.why);
            case Board::Answered::Result::Taken:
                break;
        }
        reply(res, 200,
              {{"prompt", a.prompt},
               {"verdict", a.pass ? "pass" : "fail"},
               {"by", done.answer.by},
               {"at_ms", done.answer.atMs}});
    }

    // A phone's number as a request gives it, or 0 when there is no such phone.
    int find(const json& id) const {
        if (!id.is_number_integer()) return 0;
        const int64_t n = id.get<int64_t>();
        return board.has(n) ? static_cast<int>(n) : 0;
    }

    // A run's report: from this panel's memory when it ran here, else the store.
    std::optional<PhoneReport> report(const std::string& id, std::string& error) {
        if (std::optional<PhoneReport> here = board.report(id)) return here;
        try {
            std::lock_guard<std::mutex> lock(readerLock);
            Store& s = reader();
            const std::optional<RunRecord> run = s.run(id);
            if (!run) return std::nullopt;
            return reportOf(*run, s.steps(id));
        } catch (const StoreError& e) {
            readerStore.reset();
            error = e.what();
            return std::nullopt;
        }
    }

    // Under readerLock.
    Store& reader() {
        if (!readerStore) {
            readerStore = openStore(options.target);
            readerStore->migrate();
        }
        return *readerStore;
    }

    void routes() {
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server.set_payload_max_length(64 * 1024);
        server.set_default_headers({{"Content-Security-Policy", kSecurity},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Referrer-Policy", "no-referrer"},
                                    {"Cache-Control", "no-store"}});
        for (std::size_t i = 0; i < kPanelAssetCount; ++i) {
            const Asset& a = kPanelAssets[i];
            server.Get(a.path, [a](const httplib::Request&, httplib::Response& res) {
                res.set_content(a.body, a.size, a.type);
            });
        }
        server.Get("/api/phones", [this](const httplib::Request&, httplib::Response& res) {
            uint64_t lastEvent = 0;
            const json phones = board.tiles(lastEvent);
            reply(res, 200,
                  {{"phones", phones},
                   {"sequence", board.sequenceName()},
                   {"steps", board.steps()},
                   {"token_required", !options.token.empty()},
                   {"epoch", events.epoch()},
                   {"event", lastEvent}});
        });
        server.Post("/api/start", [this](const httplib::Request& req, httplib::Response& res) {
            start(req, res);
        });
        server.Post("/api/stop", [this](const httplib::Request& req, httplib::Response& res) {
            stopRuns(req, res);
        });
        server.Post("/api/answer", [this](const httplib::Request& req, httplib::Response& res) {
            answerPrompt(req, res);
        });
        server.Get("/api/runs", [this](const httplib::Request& req, httplib::Response& res) {
            RunFilter filter;
            filter.serial = req.get_param_value("serial");
            filter.limit = 50;
            const std::string limit = req.get_param_value("limit");
            if (!limit.empty()) {
                int64_t n = 0;
                if (!parseNumber(limit, 1, 1000, n)) {
                    refuse(res, 400, "limit is a whole number from 1 to 1000");
                    return;
                }
                filter.limit = static_cast<int>(n);
            }
            try {
                std::lock_guard<std::mutex> lock(readerLock);
                json runs = json::array();
                for (const RunRecord& r : reader().runs(filter)) runs.push_back(runJson(r));
                reply(res, 200, {{"runs", runs}});
            } catch (const StoreError& e) {
                readerStore.reset();
                refuse(res, 503, e.what());
            }
        });
        server.Get(
            R"(/api/runs/([^/]+)/(report\.json|junit\.xml))",
            [this](const httplib::Request& req, httplib::Response& res) {
                const std::string id = req.matches[1];
                const bool junit = req.matches[2] == "junit.xml";
                std::string error;
                const std::optional<PhoneReport> r = isRunId(id) ? report(id, error) : std::nullopt;
                if (!r) {
                    if (!error.empty()) {
                        refuse(res, 503, error);
                    } else {
                        refuse(res, 404, "no run " + id);
                    }
                    return;
                }
                res.set_header("Content-Disposition", "attachment; filename=\"kolvane-" + id +
                                                          (junit ? ".xml\"" : ".json\""));
                if (junit) {
                    res.set_content(junitReport({*r}), "application/xml");
                } else {
                    res.set_content(jsonReport({*r}), "application/json");
                }
            });
        server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            stream(req, res);
        });
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) refuse(res, res.status, "no such page");
        });
    }

    // Server-sent events: each a tile as it is after a change, numbered
    // EPOCH-N. A page that comes back with an id of this server's gets what
    // it missed; after a restart it starts from now and reads the tiles afresh.
    void stream(const httplib::Request& req, httplib::Response& res) {
        uint64_t from = events.resumeFrom(req.get_header_value("Last-Event-ID"));
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, from, first = true](std::size_t, httplib::DataSink& sink) mutable {
                std::string chunk;
                if (first) {
                    chunk = "retry: 1000\n\n";
                    first = false;
                }
                const EventLog::Batch batch = events.wait(from, std::chrono::seconds(5));
                if (batch.closed) {
                    sink.done();
                    return true;
                }
                // Fell behind what is kept: the page reads the tiles afresh.
                if (batch.reset) chunk += "event: reset\ndata: {}\n\n";
                for (const Event& e : batch.events) {
                    chunk += "id: " + events.epoch() + "-" + std::to_string(e.n) +
                             "\ndata: " + e.data + "\n\n";
                }
                if (chunk.empty()) chunk = ": waiting\n\n";
                return sink.write(chunk.data(), chunk.size());
            });
    }

    const PanelOptions& options;
    Board& board;
    EventLog& events;

    std::mutex readerLock;
    std::unique_ptr<Store> readerStore;
};

Panel::Panel(PanelOptions options)
    : mOptions(std::move(options)),
      mEvents(std::make_unique<EventLog>()),
      mBoard(std::make_unique<Board>(mOptions.phones, mOptions.plan, mOptions.out, mOptions.target,
                                     *mEvents, mOptions.probeEveryMs)),
      mServer(std::make_unique<PanelServer>(mOptions, *mBoard, *mEvents)) {}

Panel::~Panel() {
    stop();
    mServer.reset();
    mBoard.reset();  // its runs end and are recorded
}

base::Status Panel::bind() {
    errno = 0;
    mPort = mOptions.port == 0
                ? mServer->server.bind_to_any_port(mOptions.host)
                : (mServer->server.bind_to_port(mOptions.host, mOptions.port) ? mOptions.port : -1);
    if (mPort >= 0) return base::Status::ok();
    const std::string where =
        "cannot listen on " +
        base::HostPort{mOptions.host, static_cast<uint16_t>(mOptions.port)}.text();
    return errno != 0 ? base::Status::lastErrno(base::ErrorKind::Link, where)
                      : base::Status(base::ErrorKind::Link, where);
}

int Panel::port() const {
    return mPort;
}

std::string Panel::url() const {
    return "http://" + urlHost(mOptions.host) + ":" + std::to_string(mPort) + "/";
}

void Panel::serve() {
    mServer->server.listen_after_bind();
}

void Panel::stop() {
    mBoard->close();
    mEvents->close();
    mServer->server.stop();
}

Recorder& Panel::recorder() {
    return mBoard->recorder();
}

}  // namespace station
