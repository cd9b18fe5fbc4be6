// The panel's HTTP face on arbitrary bytes, through its server library: a
// panel with a token on every address takes each input as what one client
// sends on one connection (routes, bodies, tokens, tickets, Host names) and
// answers it, or ends the connection; whatever comes, it goes on answering.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "station/panel/panel.h"
#include "testkit/net.h"
#include "testkit/temp_dir.h"

namespace {

constexpr const char* kToken = "fuzz-panel-token-0123";

struct Served {
    Served() {
        std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume expect value==15\n";
        if (!station::loadSequence(dir.path() + "/check.seq", sequence)) std::abort();
        station::PanelOptions o;
        o.host = "0.0.0.0";
        o.port = 0;
        o.token = kToken;
        o.allowHosts = {"station.line"};
        // A phone nobody answers for: a start begins and fails, nothing waits on it.
        station::Phone phone;
        phone.address.port = 1;
        o.phones.push_back(phone);
        o.plan.sequence = &sequence;
        o.plan.sequenceName = "check.seq";
        o.plan.station = "fuzz";
        o.plan.timeoutMs = 200;
        o.plan.retries = 0;
        o.probeEveryMs = 0;
        o.out = dir.path() + "/out";
        o.target = dir.path() + "/results.db";
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
        panel = std::make_unique<station::Panel>(o);
        if (!panel->bind()) std::abort();
        serving = std::thread([this] { panel->serve(); });
    }
    testkit::TempDir dir{"kolvane-panel-fuzz"};
    station::Sequence sequence;
    std::unique_ptr<station::Panel> panel;
    std::thread serving;
};

// Whether text holds a whole answer of known length after its first one.
bool whole(const std::string& text) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t at = text.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > end) return false;
    return text.size() >= end + 4 + std::strtoull(text.c_str() + at + 18, nullptr, 10);
}

// The first answer on fd: until it is whole, the connection closed, or 3 s passed.
std::string answer(int fd) {
    std::string got;
    char buf[16384];
    while (!whole(got) && testkit::readable(fd, 3000)) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Left running as the process ends: its threads are the library's.
    static Served* served = new Served;
    const int port = served->panel->port();
    const int fd = testkit::connectLoopback(port);
    if (fd < 0) __builtin_trap();
    testkit::sendAll(fd, data, size);
    shutdown(fd, SHUT_WR);
    const std::string got = answer(fd);
    close(fd);
    // Whatever was answered is HTTP from its first byte.
    if (!got.empty() && got.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
    // And the panel still answers a plain request.
    const int probe = testkit::connectLoopback(port);
    const std::string ask = "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    testkit::sendAll(probe, reinterpret_cast<const uint8_t*>(ask.data()), ask.size());
    shutdown(probe, SHUT_WR);
    const std::string plain = answer(probe);
    close(probe);
    if (plain.rfind("HTTP/1.1 200", 0) != 0) __builtin_trap();
    return 0;
}
