#pragma once
// The states the station reports, stores and shows, each with its text
// written once: the reports, the results store and the panel's API all read
// these tables, so a stored run reads back as it was written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace station {

// How a step ended; an error is the link's or the phone's protocol. A
// cleanup step the link could no longer carry is not reached.
enum class StepStatus { Pass, Fail, Error, NotReached };

// Which part of a sequence a step is in: the main steps, or the cleanup
// that runs after them whatever ended them.
enum class Section { Main, Cleanup };

// How a phone's run of a sequence ended: Incomplete from its start until it
// ends, and for good when the station died; Stopped by the operator;
// Refused when the unit was not let start (its serial, a line system's check,
// its retests) and nothing was sent to the phone.
enum class RunOutcome { Passed, Failed, LinkFailure, Stopped, Incomplete, Refused };

// A phone's tile on the panel: the unit's verdict (passed, failed), or why
// there is none (refused before anything was sent; a station fault, the
// station's own failure; its last run left incomplete when the station died).
enum class TileState {
    Idle,
    Running,
    Passed,
    Failed,
    LinkLost,
    Stopped,
    Refused,
    StationFault,
    Incomplete
};

// How an expectation compares a field with its value.
enum class Op { Eq, Ne, Ge, Le, Gt, Lt };

// Why a command, a transfer or a step did not pass. The exit and the step's
// status follow from it; a failure is told by its cause, never its message.
enum class Cause {
    None,         // it passed
    Usage,        // asked for something that cannot be done as asked
    Link,         // the phone could not be reached, or stopped answering
    Protocol,     // the phone answered something that is not an answer
    TooLarge,     // a pulled file is over --max-bytes
    Refused,      // the phone answered, and said no
    Expectation,  // an answer's field is not what the sequence expects
    Mismatch,     // two files differ (compare, push --verify)
    Io,           // a local file or folder cannot be read or written
    Failed,       // failed, for the reason its message gives (a local file, the phone's status)
};

template <typename E>
struct Named {
    E value;
    const char* text;
};

// Names<E>::table: every value of E with its text.
template <typename E>
struct Names;

template <>
struct Names<StepStatus> {
    static constexpr Named<StepStatus> table[] = {{StepStatus::Pass, "pass"},
                                                  {StepStatus::Fail, "fail"},
                                                  {StepStatus::Error, "error"},
                                                  {StepStatus::NotReached, "not reached"}};
};

template <>
struct Names<Section> {
    static constexpr Named<Section> table[] = {{Section::Main, "main"},
                                               {Section::Cleanup, "cleanup"}};
};

template <>
struct Names<RunOutcome> {
    static constexpr Named<RunOutcome> table[] = {{RunOutcome::Passed, "passed"},
                                                  {RunOutcome::Failed, "failed"},
                                                  {RunOutcome::LinkFailure, "link failure"},
                                                  {RunOutcome::Stopped, "stopped"},
                                                  {RunOutcome::Incomplete, "incomplete"},
                                                  {RunOutcome::Refused, "refused"}};
};

template <>
struct Names<TileState> {
    static constexpr Named<TileState> table[] = {{TileState::Idle, "idle"},
                                                 {TileState::Running, "running"},
                                                 {TileState::Passed, "passed"},
                                                 {TileState::Failed, "failed"},
                                                 {TileState::LinkLost, "link lost"},
                                                 {TileState::Stopped, "stopped"},
                                                 {TileState::Refused, "refused"},
                                                 {TileState::StationFault, "station fault"},
                                                 {TileState::Incomplete, "incomplete"}};
};

// In the order the usage message lists them.
template <>
struct Names<Op> {
    static constexpr Named<Op> table[] = {{Op::Eq, "=="}, {Op::Ne, "!="}, {Op::Ge, ">="},
                                          {Op::Le, "<="}, {Op::Gt, ">"},  {Op::Lt, "<"}};
};

template <>
struct Names<Cause> {
    static constexpr Named<Cause> table[] = {{Cause::None, "none"},
                                             {Cause::Usage, "usage"},
                                             {Cause::Link, "link"},
                                             {Cause::Protocol, "protocol"},
                                             {Cause::TooLarge, "too large"},
                                             {Cause::Refused, "refused"},
                                             {Cause::Expectation, "expectation"},
                                             {Cause::Mismatch, "mismatch"},
                                             {Cause::Io, "io"},
                                             {Cause::Failed, "failed"}};
};

template <typename E>
constexpr const char* toText(E value) {
    for (const Named<E>& n : Names<E>::table) {
        if (n.value == value) return n.text;
    }
    return "?";  // not reached: every value has its row
}

// The value a text names, exactly as toText writes it.
template <typename E>
std::optional<E> fromText(std::string_view text) {
    for (const Named<E>& n : Names<E>::table) {
        if (text == n.text) return n.value;
    }
    return std::nullopt;
}

template <typename E, std::size_t = sizeof(Names<E>)>
std::ostream& operator<<(std::ostream& out, E value) {
    return out << toText(value);
}

// What a cause means for the exit code and the step's status.
int exitOf(Cause cause);
StepStatus statusOf(Cause cause);
// The cause an exit code alone tells: the link, a usage error, or a failure.
Cause causeOf(int exit);

// How a run that ended with this exit is stored: passed, failed, link failure.
RunOutcome outcomeOf(int exit);
// The exit a stored outcome stands for; a run that never ended counts as a link failure.
int exitOf(RunOutcome outcome);
// How a tile shows a run that ended so (a run stored as incomplete: the
// station died during it).
TileState tileStateOf(RunOutcome outcome);

// Whether a value compares with another as op says.
bool compare(Op op, int64_t value, int64_t with);

}  // namespace station
