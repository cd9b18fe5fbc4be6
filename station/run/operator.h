#pragma once
// The person at the station: a prompt waits for their pass or fail, a note
// is shown while the steps after it run. The command line answers from the
// terminal or a file, the panel from the phone's tile.

#include <atomic>
#include <string>

#include "station/core/model.h"

namespace station {

// How a prompt ended: the operator's pass or fail, its time up, or the run stopped.
enum class Verdict { Pass, Fail, TimedOut, Stopped };

template <>
struct Names<Verdict> {
    static constexpr Named<Verdict> table[] = {{Verdict::Pass, "pass"},
                                               {Verdict::Fail, "fail"},
                                               {Verdict::TimedOut, "timed out"},
                                               {Verdict::Stopped, "stopped"}};
};

struct Reply {
    Verdict verdict = Verdict::Fail;
    Answer answer;        // who answered and when (Pass, Fail)
    std::string message;  // why it failed when nobody chose Fail (answers ran out), else empty
    std::string value;    // an ask's typed value (Pass)
};

// The most a typed value may hold: a barcode or a meter's reading, never a page.
constexpr std::size_t kMaxTypedBytes = 256;

class Operator {
  public:
    virtual ~Operator() = default;
    // Shows text for phone's run and waits for a pass or fail: TimedOut
    // after timeoutMs, Stopped as soon as stop (when given) is set.
    virtual Reply ask(const std::string& phone, const std::string& text, int timeoutMs,
                      const std::atomic<bool>* stop) = 0;
    // Shows text and waits for a typed value (Pass with value: a whole
    // number when number, else a text, at most kMaxTypedBytes), as ask does:
    // a value that is not one is asked again. One that cannot take values
    // fails it (Fail with message), saying so.
    virtual Reply askValue(const std::string& phone, const std::string& text, bool number,
                           int timeoutMs, const std::atomic<bool>* stop) = 0;
    // Shows text until the next note or prompt; an empty text clears it.
    virtual void note(const std::string& phone, const std::string& text) = 0;
};

}  // namespace station
