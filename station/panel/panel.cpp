#include "station/panel/panel.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "station/core/json.h"
#include "station/panel/panel_assets.h"
#include "station/report/report.h"
#include "station/store/run_json.h"

namespace station {

namespace fs = std::filesystem;
using nlohmann::json;

bool parseListen(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int n = std::stoi(digits);
    if (n > 65535) return false;
    host = text.substr(0, colon);
    port = n;
    return true;
}

bool isLoopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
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

constexpr std::size_t kKeptEvents = 8192;
constexpr const char* kSecurity =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
    "'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Tile {
    int id = 0;
    Phone phone;
    std::string name;
    TileState state = TileState::Idle;
    std::string current;  // the step running now
    int done = 0;
    int64_t startedMs = 0;
    int64_t endedMs = 0;
    std::string message;  // why the run did not pass
    std::string runId;
    std::string folder;
    uint64_t event = 0;  // the last event that changed the tile
    std::atomic<bool> stop{false};
    bool stopAsked = false;
    std::optional<PhoneReport> last;
    std::thread thread;
};

struct Event {
    uint64_t n;
    std::string data;
};

bool sameText(const std::string& a, const std::string& b) {
    // Compared in full whatever matches, so the time says nothing of the token.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

json stepJson(const StepReport& s, int64_t endedUs) {
    json step = station::stepJson(s);  // the report's keys, and when it ended
    step["ended_us"] = endedUs;
    return step;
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

}  // namespace

struct Panel::Impl {
    explicit Impl(PanelOptions o)
        : options(std::move(o)), recorder(options.target, spoolPathFor(options.target)) {
        std::random_device random;
        epoch = std::to_string(random() % 1000000000u);
        int id = 1;
        for (const Phone& p : options.phones) {
            auto t = std::make_unique<Tile>();
            t->id = id;
            t->name = "Phone " + std::to_string(id);
            t->phone = p;
            tiles.push_back(std::move(t));
            ++id;
        }
        routes();
    }

    ~Impl() {
        stop();
        for (auto& t : tiles) t->stop = true;
        for (auto& t : tiles)
            if (t->thread.joinable()) t->thread.join();
        recorder.drain();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        changed.notify_all();
        server.stop();
    }

    int total() const { return static_cast<int>(options.plan.sequence->steps.size()); }

    // Under mutex.
    json tileJson(const Tile& t) const {
        int64_t elapsed = 0;
        if (t.startedMs != 0) elapsed = (t.endedMs != 0 ? t.endedMs : nowMs()) - t.startedMs;
        return {{"id", t.id},
                {"name", t.name},
                {"address", t.phone.address.text()},
                {"serial", t.phone.serial},
                {"state", toText(t.state)},
                {"step", t.current},
                {"done", t.done},
                {"total", total()},
                {"started_ms", t.startedMs},
                {"ended_ms", t.endedMs},
                {"elapsed_ms", elapsed},
                {"message", t.message},
                {"run", t.runId},
                {"folder", t.folder},
                {"event", t.event}};
    }

    // Under mutex: the tile as it is now goes to every page.
    void publish(Tile& t, const json* step = nullptr) {
        t.event = ++lastEvent;
        json e = {{"phone", tileJson(t)}};
        if (step != nullptr) e["step"] = *step;
        events.push_back(Event{t.event, dump(e)});
        if (events.size() > kKeptEvents) events.pop_front();
        changed.notify_all();
    }

    Tile* find(const json& id) {
        if (!id.is_number_integer()) return nullptr;
        const int64_t n = id.get<int64_t>();
        if (n < 1 || n > static_cast<int64_t>(tiles.size())) return nullptr;
        return tiles[static_cast<std::size_t>(n - 1)].get();
    }

    // Under mutex: starts a run on an idle tile, in its own folder under batch.
    void begin(Tile& t, const std::string& batch) {
        if (t.thread.joinable()) t.thread.join();  // its last run has ended
        t.state = TileState::Running;
        t.done = 0;
        t.current = total() > 0 ? options.plan.sequence->steps[0].text : "";
        t.startedMs = nowMs();
        t.endedMs = 0;
        t.message.clear();
        t.runId = newRunId();
        t.folder = (fs::path(batch) / folderName(t.phone)).string();
        t.stop = false;
        t.stopAsked = false;
        t.last.reset();  // the report of the run before is not this run's
        publish(t);
        Tile* tile = &t;
        const Phone phone = t.phone;
        const std::string folder = t.folder, runId = t.runId;
        t.thread = std::thread([this, tile, phone, folder, runId] {
            auto onStep = [&](const StepReport& s) {
                const int64_t endedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
                const json step = stepJson(s, endedUs);
                std::lock_guard<std::mutex> lock(mutex);
                ++tile->done;
                tile->current =
                    tile->done < total() ? options.plan.sequence->steps[tile->done].text : "";
                publish(*tile, &step);
            };
            PhoneReport r =
                runPhone(options.plan, phone, folder, runId, recorder, &tile->stop, onStep);
            // Stored before it is shown: a page that sees it end finds it in the history.
            recorder.drain();
            std::lock_guard<std::mutex> lock(mutex);
            tile->endedMs = nowMs();
            tile->current.clear();
            // As the store has it: only a run the stop ended counts as stopped.
            tile->state = r.exit == kLinkFailure && tile->stopAsked
                              ? TileState::Stopped
                              : tileStateOf(outcomeOf(r.exit));
            for (const StepReport& s : r.steps) {
                if (s.status == StepStatus::Pass) continue;
                tile->message = "line " + std::to_string(s.line) + ": " + s.text +
                                (s.message.empty() ? "" : " -- " + s.message);
                break;
            }
            tile->last = std::move(r);
            publish(*tile);
        });
    }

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
        std::vector<std::pair<Tile*, std::optional<std::string>>> chosen;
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
            for (auto& t : tiles) {
                std::optional<std::string> s;
                const std::string key = std::to_string(t->id);
                if (serials.contains(key)) {
                    if (!serials[key].is_string()) {
                        refuse(res, 400, "the serial of phone " + key + " is not a text");
                        return;
                    }
                    s = serials[key].get<std::string>();
                }
                chosen.emplace_back(t.get(), s);
            }
            for (auto it = serials.begin(); it != serials.end(); ++it) {
                if (find(json::parse(it.key(), nullptr, false)) == nullptr) {
                    refuse(res, 404, "no phone " + it.key());
                    return;
                }
            }
        } else if (b.contains("phone")) {
            Tile* t = find(b["phone"]);
            if (t == nullptr) {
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
            chosen.emplace_back(t, s);
        } else {
            refuse(res, 400, "give \"phone\": ID or \"all\": true");
            return;
        }
        for (const auto& c : chosen) {
            if (!c.second) continue;
            const std::string bad = checkSerial(*c.second);
            if (!bad.empty()) {
                refuse(res, 400, "phone " + std::to_string(c.first->id) + ": " + bad);
                return;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) {
            refuse(res, 503, "the panel is stopping");
            return;
        }
        const std::string batch =
            (fs::path(options.out) /
             (timeStamp() + "-" + std::to_string(getpid()) + "-" + std::to_string(++batches)))
                .string();
        json started = json::array(), refused = json::array();
        for (const auto& [t, serial] : chosen) {
            if (t->state == TileState::Running) {
                refused.push_back({{"id", t->id}, {"why", t->name + " is already running"}});
                continue;
            }
            if (serial) t->phone.serial = *serial;
            begin(*t, batch);
            started.push_back(t->id);
        }
        json answer = {{"started", started}, {"refused", refused}};
        if (started.empty()) answer["error"] = refused[0]["why"];
        reply(res, started.empty() ? 409 : 200, answer);
    }

    void stopRuns(const httplib::Request& req, httplib::Response& res) {
        json b;
        if (!allowed(req, res) || !body(req, res, b)) return;
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Tile*> chosen;
        if (b.contains("all") && b["all"] == true && !b.contains("phone")) {
            for (auto& t : tiles)
                if (t->state == TileState::Running) chosen.push_back(t.get());
            reply(res, 200, {{"stopping", chosen.size()}});
        } else if (b.contains("phone") && !b.contains("all")) {
            Tile* t = find(b["phone"]);
            if (t == nullptr) {
                refuse(res, 404, "no phone " + dump(b["phone"]));
                return;
            }
            if (t->state != TileState::Running) {
                refuse(res, 409, t->name + " is not running");
                return;
            }
            chosen.push_back(t);
            reply(res, 200, {{"stopping", 1}});
        } else {
            refuse(res, 400, "give \"phone\": ID or \"all\": true");
            return;
        }
        for (Tile* t : chosen) {
            t->stopAsked = true;
            t->stop = true;
        }
    }

    // A run's report: from this panel's memory when it ran here, else the store.
    std::optional<PhoneReport> report(const std::string& id, std::string& error) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& t : tiles)
                if (t->runId == id && t->last) return t->last;
        }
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
            std::lock_guard<std::mutex> lock(mutex);
            json phones = json::array();
            for (auto& t : tiles) phones.push_back(tileJson(*t));
            reply(res, 200,
                  {{"phones", phones},
                   {"sequence", options.plan.sequenceName},
                   {"steps", total()},
                   {"token_required", !options.token.empty()},
                   {"epoch", epoch},
                   {"event", lastEvent}});
        });
        server.Post("/api/start", [this](const httplib::Request& req, httplib::Response& res) {
            start(req, res);
        });
        server.Post("/api/stop", [this](const httplib::Request& req, httplib::Response& res) {
            stopRuns(req, res);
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
        uint64_t from = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            from = lastEvent;
            const std::string seen = req.get_header_value("Last-Event-ID");
            const std::size_t dash = seen.find('-');
            if (dash != std::string::npos && seen.substr(0, dash) == epoch) {
                int64_t n = 0;
                if (parseNumber(seen.substr(dash + 1), 0, INT64_MAX, n) &&
                    static_cast<uint64_t>(n) <= lastEvent)
                    from = static_cast<uint64_t>(n);
            }
        }
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, from, first = true](std::size_t, httplib::DataSink& sink) mutable {
                std::string chunk;
                if (first) {
                    chunk = "retry: 1000\n\n";
                    first = false;
                }
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return closing || lastEvent > from; });
                    if (closing) {
                        sink.done();
                        return true;
                    }
                    if (!events.empty() && events.front().n > from + 1 && lastEvent > from) {
                        // Fell behind what is kept: the page reads the tiles afresh.
                        chunk += "event: reset\ndata: {}\n\n";
                        from = events.front().n - 1;
                    }
                    for (const Event& e : events) {
                        if (e.n <= from) continue;
                        chunk += "id: " + epoch + "-" + std::to_string(e.n) + "\ndata: " + e.data +
                                 "\n\n";
                        from = e.n;
                    }
                }
                if (chunk.empty()) chunk = ": waiting\n\n";
                return sink.write(chunk.data(), chunk.size());
            });
    }

    PanelOptions options;
    Recorder recorder;
    httplib::Server server;
    std::string epoch;

    std::mutex mutex;  // tiles, events
    std::condition_variable changed;
    std::vector<std::unique_ptr<Tile>> tiles;
    std::deque<Event> events;
    uint64_t lastEvent = 0;
    unsigned batches = 0;
    bool closing = false;

    std::mutex readerLock;
    std::unique_ptr<Store> readerStore;
};

Panel::Panel(PanelOptions options) : m(std::make_unique<Impl>(std::move(options))) {}
Panel::~Panel() = default;

int Panel::bind(std::string& error) {
    const int port =
        m->options.port == 0
            ? m->server.bind_to_any_port(m->options.host)
            : (m->server.bind_to_port(m->options.host, m->options.port) ? m->options.port : -1);
    if (port < 0) {
        error = "cannot listen on " + m->options.host + ":" + std::to_string(m->options.port);
    }
    return port;
}

void Panel::serve() {
    m->server.listen_after_bind();
}

void Panel::stop() {
    m->stop();
}

Recorder& Panel::recorder() {
    return m->recorder;
}

}  // namespace station
