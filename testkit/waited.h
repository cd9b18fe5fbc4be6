#pragma once
// The time a link's timeout message says it waited: "no answer from X in 304 ms".

#include <cstdlib>
#include <string>

namespace testkit {

// The milliseconds after "no answer from ... in ", -1 when the message has none.
inline long waitedMs(const std::string& message) {
    const std::size_t from = message.find("no answer from ");
    if (from == std::string::npos) return -1;
    const std::size_t in = message.find(" in ", from);
    if (in == std::string::npos) return -1;
    char* end = nullptr;
    const long ms = std::strtol(message.c_str() + in + 4, &end, 10);
    return end != nullptr && std::string(end).rfind(" ms", 0) == 0 ? ms : -1;
}

// The message with its waited time as N, for comparing the rest of it.
inline std::string withWaitAsN(const std::string& message) {
    const long ms = waitedMs(message);
    if (ms < 0) return message;
    const std::string figure = " in " + std::to_string(ms) + " ms";
    const std::size_t at = message.find(figure);
    return message.substr(0, at) + " in N ms" + message.substr(at + figure.size());
}

}  // namespace testkit
