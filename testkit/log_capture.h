#pragma once

#include <string>
#include <vector>

namespace testkit {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

// Captures what the library logs through liblog while it is alive. One at a time.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The texts logged under one tag, in order.
    std::vector<std::string> texts(const std::string& tag = "TestNative") const;
    bool contains(const std::string& text, const std::string& tag = "TestNative") const;
    void clear();
    // Everything, one line each, for failure messages.
    std::string dump() const;
};

// Drops every line (benchmarks and soak runs).
void installDroppingLogger();

}  // namespace testkit
