/*
 * Routes liblog's output into a process-wide list while a LogCapture exists, and into nothing
 * afterwards. The logger is a plain function without a context argument, so the list and its mutex
 * are globals. Queries work on a copy taken by lines().
 */
#include "testkit/log_capture.h"

#include <android/log.h>

#include <mutex>

namespace testkit {

namespace {

std::mutex gLock;
std::vector<LogLine>* gLines = nullptr;

// liblog of Android 10 (Debian's) hands a __android_logger_data; newer ones a
// __android_log_message. Only this function knows which.
void captureLogger(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> hold(gLock);
    // A thread may have entered this logger just before the destructor replaced it, and then finds
    // the list already gone.
    if (gLines == nullptr) return;
    gLines->push_back(LogLine{data->priority, data->tag != nullptr ? data->tag : "",
                              message != nullptr ? message : ""});
}

void dropLogger(const struct __android_logger_data*, const char*) {}

}  // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> hold(gLock);
        gLines = new std::vector<LogLine>();
    }
    __android_log_set_logger(captureLogger);
}

LogCapture::~LogCapture() {
    // The logger is replaced before the list is freed, so later lines go to dropLogger.
    __android_log_set_logger(dropLogger);
    std::lock_guard<std::mutex> hold(gLock);
    delete gLines;
    gLines = nullptr;
}

std::vector<LogLine> LogCapture::lines() const {
    // Copying under the lock lets callers go through the lines while other threads keep logging.
    std::lock_guard<std::mutex> hold(gLock);
    return *gLines;
}

std::vector<std::string> LogCapture::texts(const std::string& tag) const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) {
        if (l.tag == tag) out.push_back(l.text);
    }
    return out;
}

bool LogCapture::contains(const std::string& text, const std::string& tag) const {
    for (const std::string& t : texts(tag)) {
        // The whole text must match: "open" does not find "open failed".
        if (t == text) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(gLock);
    gLines->clear();
}

std::string LogCapture::dump() const {
    std::string out;
    for (const LogLine& l : lines()) {
        out += l.tag + " " + std::to_string(l.priority) + " " + l.text;
        if (out.empty() || out.back() != '\n') out += '\n';
    }
    return out;
}

void installDroppingLogger() {
    __android_log_set_logger(dropLogger);
}

}  // namespace testkit
