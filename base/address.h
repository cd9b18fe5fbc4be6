#pragma once
// HOST:PORT as people type it, read in one place: an IPv4 address, a name, or
// an IPv6 address in brackets ([::1]:2500; a bare ::1 with no port part is
// not an address). The port is decimal, at most 65535.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace base {

struct HostPort {
    std::string host;  // without brackets
    uint16_t port = 0;
    // As it may be typed again: brackets around an IPv6 host.
    std::string text() const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
    }
};

// minPort is 1 for an address to connect to, 0 for one to listen on (any free port).
inline std::optional<HostPort> parseHostPort(const std::string& text, uint16_t minPort = 1) {
    std::string host;
    std::string digits;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        if (host.find(':') == std::string::npos) return std::nullopt;
        digits = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        // An IPv6 host needs its brackets, or its last group would read as the port.
        if (host.find(':') != std::string::npos) return std::nullopt;
        digits = text.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n[]") != std::string::npos) return std::nullopt;
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long port = std::stol(digits);
    if (port < minPort || port > 65535) return std::nullopt;
    return HostPort{host, static_cast<uint16_t>(port)};
}

// Whether only this machine can reach a host: 127.0.0.0/8, ::1, localhost.
inline bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return false;
    return a == 127 && b <= 255 && c <= 255 && d <= 255;
}

}  // namespace base
