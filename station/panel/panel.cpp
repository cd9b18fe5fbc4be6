#include "station/panel/panel.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <tuple>

#include "base/address.h"
#include "station/core/rules.h"
#include "station/panel/board.h"
#include "station/panel/events.h"
#include "station/panel/panel_assets.h"
#include "station/panel/yield_cache.h"
#include "station/report/report.h"
#include "station/run/hooks.h"
#include "station/store/run_json.h"
#include "station/store/uploads.h"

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
    // Empty: the tile's own serial, or none.
    return serial.empty() || isId(serial) ? "" : std::string("a serial is ") + kIdRule;
}

std::string checkToken(const std::string& token) {
    if (token.size() < 16)
        return "the panel's token is " + std::to_string(token.size()) +
               " bytes: it needs at least 16, as a guess must not find it";
    for (const char c : token) {
        if (c < 0x21 || c > 0x7e)
            return "the panel's token holds a byte that is no visible ASCII character (a space, "
                   "a control byte or beyond ASCII), which a client cannot send as it is";
    }
    return "";
}

namespace {

constexpr const char* kSecurity =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
    "'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kStoreBusy = "the results store is busy: ask again";
// Where a browser cannot add a header (an event stream, a download link) the
// page asks for a ticket with its token and puts it in the address: never a
// cookie, which the browser would send to every port of the host.
constexpr std::chrono::seconds kStreamTicketLife{30};
constexpr std::chrono::seconds kReportTicketLife{300};
constexpr std::size_t kMostTickets = 1024;

using http::Request;
using http::Response;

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

void reply(Response& res, int status, const json& body) {
    res.status = status;
    res.type = "application/json";
    res.body = dump(body);
}

void refuse(Response& res, int status, const std::string& why) {
    reply(res, status, {{"error", why}});
}

bool isRunId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A host as it goes in a URL: an IPv6 address in brackets.
std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A random text of n bytes' worth of hex, from the kernel's generator.
std::string randomHex(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = getrandom(bytes.data() + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) throw std::runtime_error("no random bytes");
        got += static_cast<std::size_t>(k);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The name in a Host header, an IPv6 address without brackets; empty when the
// value is not exactly one authority (a name or address and an optional port).
std::string hostName(const std::string& host) {
    std::string name, rest;
    if (!host.empty() && host[0] == '[') {
        const std::size_t end = host.find(']');
        if (end == std::string::npos) return "";
        name = host.substr(1, end - 1);
        rest = host.substr(end + 1);
        in6_addr a6{};
        if (inet_pton(AF_INET6, name.c_str(), &a6) != 1) return "";
    } else {
        const std::size_t colon = host.find(':');
        name = host.substr(0, colon);
        rest = colon == std::string::npos ? "" : host.substr(colon);
        if (name.empty() ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789.-_") != std::string::npos)
            return "";
    }
    if (!rest.empty() && (rest[0] != ':' || rest.size() > 6 ||
                          rest.find_first_not_of("0123456789", 1) != std::string::npos))
        return "";
    return lower(name);
}

// This machine's own addresses, as inet_ntop writes them.
std::vector<std::string> ownAddresses() {
    std::vector<std::string> out;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return out;
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                      sizeof text);
        else
            continue;
        out.push_back(lower(text));
    }
    freeifaddrs(all);
    return out;
}

// An address written as inet_ntop would: "0:0::1" and "::1" have one form to compare.
std::string canonical(const std::string& name) {
    in6_addr a6{};
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, name.c_str(), &a6) == 1 &&
        inet_ntop(AF_INET6, &a6, text, sizeof text) != nullptr)
        return text;
    return name;
}

bool isAddress(const std::string& name) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, name.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

bool isWildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::";
}

// A phone's number as a start or stop gives it, for the error text.
std::string phoneText(const json& id) {
    return id.is_number_integer() ? std::to_string(id.get<int64_t>()) : "of that id (a number)";
}

}  // namespace

// The HTTP routes: what a page or a script asks of the board, checked first.
class PanelServer {
  public:
    PanelServer(const PanelOptions& panelOptions, Board& panelBoard, EventLog& panelEvents)
        : options(panelOptions),
          board(panelBoard),
          events(panelEvents),
          yields(options.target, options.plan.station, board, options.yieldLifeMs),
          server(options.limits,
                 {{"Content-Security-Policy", kSecurity},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"},
                  {"Cache-Control", "no-store"}},
                 [this](const Request& req, Response& res) { handleAll(req, res); }) {
        for (const Route& r : kRoutes) patterns.emplace_back(r.path);
        events.onChange([this] { server.wake(); });
        board.recorder().onRunsStored(
            [this](const std::vector<std::string>& ids) { yields.stored(ids); });
    }
    ~PanelServer() {
        board.recorder().onRunsStored(nullptr);
        events.onChange(nullptr);
    }

  private:
    // Who may use a route: a page anyone who reaches the panel; a read
    // anyone on loopback, elsewhere the token's holder; a change only this
    // panel's own page or a script, with the token when there is one.
    enum class Access { Page, Read, Change };
    struct Route {
        const char* method;
        const char* path;  // a regular expression over the whole path; its groups go to matches
        Access access;
        void (PanelServer::*handle)(const Request&, Response&);
    };
    static const std::vector<Route> kRoutes;

  public:
    void handle(const Request& req, Response& res) {
        if (!req.has("host")) {
            refuse(res, 400, "the request names no Host");
            return;
        }
        if (!allowedHost(hostName(req.header("host")))) {
            // Any other name may be another site's, pointed here by its DNS.
            refuse(res, 421, "this panel is not reached by that name (serve --allow-host NAME)");
            return;
        }
        const bool get = req.method == "GET" || req.method == "HEAD";
        if (get) {
            for (std::size_t i = 0; i < kPanelAssetCount; ++i) {
                const Asset& a = kPanelAssets[i];
                if (req.path != a.path) continue;
                res.type = a.type;
                res.body.assign(a.body, a.size);
                return;
            }
        }
        for (std::size_t i = 0; i < kRoutes.size(); ++i) {
            const Route& r = kRoutes[i];
            std::smatch m;
            if (!(req.method == r.method || (get && std::string(r.method) == "GET")) ||
                !std::regex_match(req.path, m, patterns[i]))
                continue;
            if (r.access == Access::Read && !mayRead(req, res)) return;
            if (r.access == Access::Change && !allowed(req, res)) return;
            Request routed = req;
            for (std::size_t g = 1; g < m.size(); ++g) routed.matches.push_back(m[g]);
            (this->*r.handle)(routed, res);
            return;
        }
        refuse(res, 404, "no such page");
    }

    // Whoever does not hold the token has a connection for one request: its
    // connections are few (the server's count per client) and never idle.
    // The holder's are kept, before any other when the connections run out.
    void handleAll(const Request& req, Response& res) {
        handle(req, res);
        res.holder = !options.token.empty() && hasToken(req);
        if (!res.holder) res.close = true;
    }

    bool allowedHost(const std::string& name) const {
        if (name.empty()) return false;
        if (name == lower(options.host)) return true;
        for (const std::string& allowed : options.allowHosts)
            if (name == lower(allowed)) return true;
        // On every address: this machine's own, and localhost. Another
        // address may be a relay's, a name another site's.
        if (isWildcard(options.host)) {
            if (name == "localhost") return true;
            if (!isAddress(name)) return false;
            const std::string address = canonical(name);
            if (isLoopback(address)) return true;
            const std::vector<std::string> own = ownAddresses();
            return std::find(own.begin(), own.end(), address) != own.end();
        }
        if (isLoopback(options.host))
            return name == "localhost" || (isAddress(name) && isLoopback(name));
        return false;
    }

    bool hasToken(const Request& req) const {
        return sameText(req.header("authorization"), "Bearer " + options.token);
    }

    // Off loopback everything under /api/ is the token holder's: serials, reports, phones.
    bool mayRead(const Request& req, Response& res) {
        if (options.token.empty() || isLoopback(options.host)) return true;
        if (hasToken(req)) return true;
        const std::string ticket = req.param("ticket");
        const Ticket::Kind kind =
            req.path == "/api/events" ? Ticket::Kind::Stream : Ticket::Kind::Reports;
        const bool reports = req.path.rfind("/api/runs/", 0) == 0;
        if (!ticket.empty() && (kind == Ticket::Kind::Stream || reports) && useTicket(ticket, kind))
            return true;
        refuse(res, 401, "this panel needs its token (Authorization: Bearer TOKEN)");
        return false;
    }

    // A ticket: a stream's is used once, within moments of its asking; the
    // history's report links use theirs for a few minutes.
    struct Ticket {
        enum class Kind { Stream, Reports };
        Kind kind;
        std::chrono::steady_clock::time_point until;
    };

    bool useTicket(const std::string& text, Ticket::Kind kind) {
        std::lock_guard<std::mutex> lock(ticketsLock);
        const auto now = std::chrono::steady_clock::now();
        // Compared in full against each, so the time says nothing of any.
        bool found = false;
        for (auto it = tickets.begin(); it != tickets.end();) {
            if (it->second.until < now) {
                it = tickets.erase(it);
                continue;
            }
            if (sameText(it->first, text) && it->second.kind == kind) {
                found = true;
                if (kind == Ticket::Kind::Stream) {
                    it = tickets.erase(it);
                    continue;
                }
            }
            ++it;
        }
        return found;
    }

    void ticket(const Request& req, Response& res) {
        json b;
        if (!body(req, res, b)) return;
        const std::string what = b.value("for", "");
        if (what != "events" && what != "reports") {
            refuse(res, 400, "\"for\" is \"events\" or \"reports\"");
            return;
        }
        const bool stream = what == "events";
        const std::chrono::seconds life = stream ? kStreamTicketLife : kReportTicketLife;
        const std::string text = randomHex(16);
        {
            std::lock_guard<std::mutex> lock(ticketsLock);
            // So many at most: the one ending first goes.
            while (tickets.size() >= kMostTickets) {
                tickets.erase(std::min_element(
                    tickets.begin(), tickets.end(),
                    [](const auto& x, const auto& y) { return x.second.until < y.second.until; }));
            }
            tickets[text] = {stream ? Ticket::Kind::Stream : Ticket::Kind::Reports,
                             std::chrono::steady_clock::now() + life};
        }
        reply(res, 200, {{"ticket", text}, {"seconds", life.count()}});
    }

    // A POST that starts or stops anything: same site only, and the token when one is set.
    bool allowed(const Request& req, Response& res) {
        const std::string site = req.header("sec-fetch-site");
        const std::string origin = req.header("origin");
        const std::string host = req.header("host");
        if ((!site.empty() && site != "same-origin" && site != "none") ||
            (req.has("origin") && (host.empty() || origin != "http://" + host))) {
            refuse(res, 403, "a request from another site is refused");
            return false;
        }
        if (!options.token.empty() && !hasToken(req)) {
            refuse(res, 401, "this panel needs its token (Authorization: Bearer TOKEN)");
            return false;
        }
        // A form from another page cannot send JSON.
        if (req.header("content-type").rfind("application/json", 0) != 0) {
            refuse(res, 415, "send the request as application/json");
            return false;
        }
        return true;
    }

    bool body(const Request& req, Response& res, json& out) {
        // The server has refused anything nested deeper than its JSON depth.
        out = json::parse(req.body, nullptr, false);
        if (out.is_discarded() || !out.is_object()) {
            refuse(res, 400, "the body is not a JSON object");
            return false;
        }
        return true;
    }

    void start(const Request& req, Response& res) {
        json b;
        if (!body(req, res, b)) return;
        // {"phone": ID, "serial": S, "fixture": F} or {"all": true, "serials":
        // {"ID": S, ...}, "fixtures": {"ID": F, ...}}, either with "operator": ID.
        std::vector<Board::StartRequest> chosen;
        std::string operatorId;
        if (b.contains("operator")) {
            const json& by = b["operator"];
            if (!by.is_string() || !isId(by.get<std::string>())) {
                refuse(res, 400, std::string("\"operator\" is ") + kIdRule);
                return;
            }
            operatorId = by.get<std::string>();
        }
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
            const json fixtures = b.value("fixtures", json::object());
            if (!fixtures.is_object()) {
                refuse(res, 400, "\"fixtures\" maps phone ids to fixture addresses");
                return;
            }
            for (int id = 1; id <= board.phones(); ++id) {
                std::optional<std::string> s, f;
                const std::string key = std::to_string(id);
                if (serials.contains(key)) {
                    if (!serials[key].is_string()) {
                        refuse(res, 400, "the serial of phone " + key + " is not a text");
                        return;
                    }
                    s = serials[key].get<std::string>();
                }
                if (fixtures.contains(key)) {
                    if (!fixtures[key].is_string()) {
                        refuse(res, 400, "the fixture address of phone " + key + " is not a text");
                        return;
                    }
                    f = fixtures[key].get<std::string>();
                }
                chosen.push_back({id, s, f});
            }
            for (const json* map : {&serials, &fixtures}) {
                for (auto it = map->begin(); it != map->end(); ++it) {
                    int64_t n = 0;
                    if (!parseNumber(it.key(), INT64_MIN, INT64_MAX, n)) {
                        refuse(res, 404, "no phone of that id (a number)");
                        return;
                    }
                    if (!board.has(n)) {
                        refuse(res, 404, "no phone " + std::to_string(n));
                        return;
                    }
                }
            }
        } else if (b.contains("phone")) {
            const int id = find(b["phone"]);
            if (id == 0) {
                refuse(res, 404, "no phone " + phoneText(b["phone"]));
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
            std::optional<std::string> f;
            if (b.contains("fixture")) {
                if (!b["fixture"].is_string()) {
                    refuse(res, 400, "\"fixture\" is a text");
                    return;
                }
                f = b["fixture"].get<std::string>();
            }
            chosen.push_back({id, s, f});
        } else {
            refuse(res, 400, "give \"phone\": ID or \"all\": true");
            return;
        }
        for (Board::StartRequest& c : chosen) {
            c.operatorId = operatorId;
            const std::string bad = c.serial ? checkSerial(*c.serial) : "";
            const std::string badFixture = c.fixture ? checkFixtureAddress(*c.fixture) : "";
            if (!bad.empty() || !badFixture.empty()) {
                refuse(res, 400,
                       "phone " + std::to_string(c.id) + ": " + (bad.empty() ? badFixture : bad));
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

    void stopRuns(const Request& req, Response& res) {
        json b;
        if (!body(req, res, b)) return;
        if (b.contains("all") && b["all"] == true && !b.contains("phone")) {
            reply(res, 200, {{"stopping", board.stopAll()}});
        } else if (b.contains("phone") && !b.contains("all")) {
            const int id = find(b["phone"]);
            if (id == 0) {
                refuse(res, 404, "no phone " + phoneText(b["phone"]));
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
    void answerPrompt(const Request& req, Response& res) {
        json b;
        if (!body(req, res, b)) return;
        AnswerRequest a;
        std::string why;
        if (!readAnswer(b, a, why)) return refuse(res, 400, why);
        const Board::Answered done = board.answer(a);
        switch (done.result) {
            case Board::Answered::Result::NoPhone:
                return refuse(res, 404, done.why);
            case Board::Answered::Result::NotWaiting:
                return refuse(res, 409, done.why);
            case Board::Answered::Result::Unfit:  // the ask waits on for a fitting value
                return refuse(res, 422, done.why);
            case Board::Answered::Result::Taken:
                break;
        }
        json answered = {{"prompt", a.prompt},
                         {"verdict", a.pass ? "pass" : "fail"},
                         {"by", done.answer.by},
                         {"at_ms", done.answer.atMs}};
        if (a.value) answered["value"] = *a.value;
        reply(res, 200, answered);
    }

    // A phone's number as a request gives it, or 0 when there is no such phone.
    int find(const json& id) const {
        if (!id.is_number_integer()) return 0;
        const int64_t n = id.get<int64_t>();
        return board.has(n) ? static_cast<int>(n) : 0;
    }

    void phones(const Request&, Response& res) {
        uint64_t lastEvent = 0;
        const json tiles = board.tiles(lastEvent);
        json answer = planJson();
        answer.update({{"phones", tiles},
                       {"token_required", !options.token.empty()},
                       {"epoch", events.epoch()},
                       {"event", lastEvent}});
        reply(res, 200, answer);
    }

    // The header's figures: the station and its plan, from memory.
    json planJson() {
        const Board::PlanShown plan = board.plan();
        // Whether the plan runs fixture programs: the tiles show their fixture field then.
        const auto& steps = plan.plan->sequence->steps;
        const bool exec = std::any_of(steps.begin(), steps.end(),
                                      [](const auto& s) { return s.kind == StepKind::Exec; });
        return {{"station", options.plan.station},
                {"sequence", plan.plan->sequenceName},
                {"plan_hash", plan.plan->planHash},
                {"steps", steps.size()},
                {"exec_steps", exec},
                {"loaded_ms", plan.loadedMs},
                {"plan_error", plan.error}};
    }

    // The same and what waits to be delivered (reports for the MES, records
    // for the store): read from their files on the server's workers, as the
    // store's routes are, since another process may hold them a moment.
    void status(const Request&, Response& res) {
        res.later = [this](Response& out) {
            json mes = nullptr;  // no --upload: nothing to wait for
            if (options.plan.uploader != nullptr) {
                std::vector<UploadQueue::Waiting> queued;
                std::string error;
                if (UploadQueue(options.plan.uploader->queuePath()).waiting(queued, error))
                    mes = queued.size();
            }
            json answer = planJson();
            answer["waiting"] = {{"mes", mes}, {"store", board.recorder().waiting()}};
            reply(out, 200, answer);
        };
    }

    // The store's routes are answered on the server's workers, never on a
    // connection's thread; a store another request is waiting on answers 503
    // at once rather than hold this one too.
    void runs(const Request& req, Response& res) {
        res.later = [this, req](Response& out) { runsNow(req, out); };
    }
    void runsNow(const Request& req, Response& res) {
        RunFilter filter;
        filter.serial = req.param("serial");
        filter.limit = 50;
        const std::string limit = req.param("limit");
        if (!limit.empty()) {
            int64_t n = 0;
            if (!parseNumber(limit, 1, 1000, n)) {
                refuse(res, 400, "limit is a whole number from 1 to 1000");
                return;
            }
            filter.limit = static_cast<int>(n);
        }
        try {
            std::unique_lock<std::mutex> lock(readerLock, std::try_to_lock);
            if (!lock) return refuse(res, 503, kStoreBusy);
            json list = json::array();
            for (const RunRecord& r : reader().runs(filter)) list.push_back(runJson(r));
            reply(res, 200, {{"runs", list}});
        } catch (const StoreError& e) {
            // Reopened by the next request; another worker may be using it until then.
            std::lock_guard<std::mutex> lock(readerLock);
            readerStore.reset();
            refuse(res, 503, e.what());
        }
    }

    // The Yield view's figures over the last ?hours=N (24), of this station's
    // runs or every station's with ?stations=all (a store a line shares): at
    // once from the figures at hand (yield_cache.h), on the connection's
    // thread; a span's first figures on a worker.
    void yieldView(const Request& req, Response& res) {
        YieldCache::Scope scope;
        const std::string asked = req.param("hours");
        if (!asked.empty() && !parseNumber(asked, 1, 24 * 366, scope.hours)) {
            refuse(res, 400, "hours is a whole number from 1 to 8784");
            return;
        }
        const std::string stations = req.param("stations");
        if (!stations.empty() && stations != "all" && stations != "this") {
            refuse(res, 400, "stations is all or this");
            return;
        }
        scope.all = stations == "all";
        if (std::optional<YieldCache::Answer> at = yields.now(scope)) {
            res.status = at->status;
            res.body = std::move(at->body);
            return;
        }
        res.later = [this, scope](Response& out) {
            YieldCache::Answer a = yields.wait(scope);
            out.status = a.status;
            out.body = std::move(a.body);
        };
    }

    // A run's steps: from this panel's memory while a tile shows it, else the store.
    void runSteps(const Request& req, Response& res) {
        const std::string id = req.matches[0];
        if (std::optional<json> here = board.runSteps(id)) {
            reply(res, 200, {{"run", id}, {"steps", std::move(*here)}});
            return;
        }
        res.later = [this, id](Response& out) {
            std::string error;
            const std::optional<PhoneReport> r = report(id, error);
            if (!r)
                return refuse(out, error.empty() ? 404 : 503,
                              error.empty() ? "no run " + id : error);
            json steps = json::array();
            for (const StepReport& s : r->steps) steps.push_back(stepJson(s));
            reply(out, 200, {{"run", id}, {"steps", steps}});
        };
    }

    void runReport(const Request& req, Response& res) {
        res.later = [this, req](Response& out) { runReportNow(req, out); };
    }
    void runReportNow(const Request& req, Response& res) {
        const std::string& id = req.matches[0];
        const bool junit = req.matches[1] == "junit.xml";
        std::string error;
        const std::optional<PhoneReport> r = isRunId(id) ? report(id, error) : std::nullopt;
        if (!r) {
            if (!error.empty()) {
                refuse(res, 503, error);
            } else {
                refuse(res, 404, isRunId(id) ? "no run " + id : "no such run");
            }
            return;
        }
        res.headers.emplace_back("Content-Disposition", "attachment; filename=\"kolvane-" + id +
                                                            (junit ? ".xml\"" : ".json\""));
        if (junit) {
            res.type = "application/xml";
            res.body = junitReport({*r});
        } else {
            res.type = "application/json";
            res.body = jsonReport({*r});
        }
    }

    // A run's report: from this panel's memory when it ran here, else the store.
    std::optional<PhoneReport> report(const std::string& id, std::string& error) {
        if (std::optional<PhoneReport> here = board.report(id)) return here;
        try {
            std::unique_lock<std::mutex> lock(readerLock, std::try_to_lock);
            if (!lock) {
                error = kStoreBusy;
                return std::nullopt;
            }
            Store& s = reader();
            const std::optional<RunRecord> run = s.run(id);
            if (!run) return std::nullopt;
            return reportOf(*run, s.steps(id));
        } catch (const StoreError& e) {
            std::lock_guard<std::mutex> lock(readerLock);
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

    // Server-sent events: each a tile as it is after a change, numbered
    // EPOCH-N. A page that comes back with an id of this server's gets what
    // it missed; after a restart it starts from now and reads the tiles afresh.
    // The stream holds no thread: the server asks it for more when the log changes.
    void stream(const Request& req, Response& res) {
        using Clock = std::chrono::steady_clock;
        res.type = "text/event-stream";
        res.stream = [this, from = events.resumeFrom(req.header("last-event-id")), first = true,
                      said = Clock::now()](std::string& chunk) mutable {
            if (first) {
                chunk = "retry: 1000\n\n";
                first = false;
            }
            const EventLog::Frames batch = events.read(from);
            if (batch.closed) return false;
            // Fell behind what is kept: the page reads the tiles afresh.
            if (batch.reset) chunk += "event: reset\ndata: {}\n\n";
            for (const auto& e : batch.events) chunk += e->frame;  // formatted once, by the log
            const Clock::time_point now = Clock::now();
            if (chunk.empty() && now - said >= std::chrono::seconds(5)) chunk = ": waiting\n\n";
            if (!chunk.empty()) said = now;
            return true;
        };
    }

    const PanelOptions& options;
    Board& board;
    EventLog& events;
    std::vector<std::regex> patterns;  // kRoutes' paths, compiled

    std::mutex readerLock;
    std::unique_ptr<Store> readerStore;

    YieldCache yields;

  public:
    uint64_t yieldsComputed() const { return yields.computed(); }

  private:
    std::mutex ticketsLock;
    std::map<std::string, Ticket> tickets;

  public:
    http::Server server;  // last: its threads end before the rest goes
};

// Every route of the panel's API. A new one: its handler (a member taking
// the request and filling the answer) and a row here.
const std::vector<PanelServer::Route> PanelServer::kRoutes = {
    {"GET", "/api/phones", Access::Read, &PanelServer::phones},
    {"GET", "/api/status", Access::Read, &PanelServer::status},
    {"POST", "/api/start", Access::Change, &PanelServer::start},
    {"POST", "/api/stop", Access::Change, &PanelServer::stopRuns},
    {"POST", "/api/answer", Access::Change, &PanelServer::answerPrompt},
    {"GET", "/api/runs", Access::Read, &PanelServer::runs},
    {"GET", "/api/runs/([0-9a-f]{32})", Access::Read, &PanelServer::runSteps},
    {"GET", "/api/runs/([^/]+)/(report\\.json|junit\\.xml)", Access::Read, &PanelServer::runReport},
    {"GET", "/api/events", Access::Read, &PanelServer::stream},
    {"GET", "/api/yield", Access::Read, &PanelServer::yieldView},
    {"POST", "/api/tickets", Access::Change, &PanelServer::ticket},
};

Panel::Panel(PanelOptions options)
    : mOptions(std::move(options)),
      mEvents(std::make_unique<EventLog>()),
      mBoard(std::make_unique<Board>(mOptions.phones, mOptions.plan, mOptions.out, mOptions.target,
                                     *mEvents, mOptions.probeEveryMs, mOptions.reread)),
      mServer(std::make_unique<PanelServer>(mOptions, *mBoard, *mEvents)) {}

Panel::~Panel() {
    stop();
    mServer.reset();
    mBoard.reset();  // its runs end and are recorded
}

base::Status Panel::bind() {
    base::Status bound = mServer->server.bind(mOptions.host, mOptions.port);
    if (bound) mPort = mServer->server.port();
    return bound;
}

int Panel::port() const {
    return mPort;
}

std::string Panel::url() const {
    return "http://" + urlHost(mOptions.host) + ":" + std::to_string(mPort) + "/";
}

void Panel::serve() {
    mServer->server.serve();
}

void Panel::stop() {
    mBoard->close();
    mEvents->close();
    mServer->server.stop();
}

uint64_t Panel::yieldsComputed() const {
    return mServer->yieldsComputed();
}

Recorder& Panel::recorder() {
    return mBoard->recorder();
}

}  // namespace station
