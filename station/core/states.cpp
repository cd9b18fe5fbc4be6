#include "station/core/states.h"

#include "station/core/exit.h"

namespace station {

int exitOf(Cause cause) {
    switch (cause) {
        case Cause::None:
            return kPassed;
        case Cause::Usage:
            return kUsage;
        case Cause::Link:
        case Cause::Protocol:
        case Cause::TooLarge:
            return kLinkFailure;
        case Cause::Refused:
        case Cause::Expectation:
        case Cause::Mismatch:
        case Cause::Io:
        case Cause::Failed:
            break;
    }
    return kFailed;
}

// Goes through exitOf, so the two agree: TooLarge gives kLinkFailure and so Error, while Usage has
// no case here and becomes Fail.
StepStatus statusOf(Cause cause) {
    switch (exitOf(cause)) {
        case kPassed:
            return StepStatus::Pass;
        case kLinkFailure:
            return StepStatus::Error;
        default:
            return StepStatus::Fail;
    }
}

// Gives the broadest cause an exit allows: Protocol goes out as kLinkFailure and comes back as
// Link.
Cause causeOf(int exit) {
    switch (exit) {
        case kPassed:
            return Cause::None;
        case kUsage:
            return Cause::Usage;
        case kLinkFailure:
            return Cause::Link;
        default:
            return Cause::Failed;
    }
}

RunOutcome outcomeOf(int exit) {
    switch (exit) {
        case kPassed:
            return RunOutcome::Passed;
        case kLinkFailure:
            return RunOutcome::LinkFailure;
        default:
            return RunOutcome::Failed;
    }
}

// Stopped and Incomplete share LinkFailure's exit, so outcomeOf cannot bring them back from it.
int exitOf(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Passed:
            return kPassed;
        case RunOutcome::Failed:
        case RunOutcome::Refused:
            return kFailed;
        case RunOutcome::LinkFailure:
        case RunOutcome::Stopped:
        case RunOutcome::Incomplete:
            break;
    }
    return kLinkFailure;
}

TileState tileStateOf(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Passed:
            return TileState::Passed;
        case RunOutcome::Failed:
            return TileState::Failed;
        case RunOutcome::Refused:
            return TileState::Refused;
        case RunOutcome::Stopped:
            return TileState::Stopped;
        case RunOutcome::Incomplete:
            return TileState::Incomplete;
        case RunOutcome::LinkFailure:
            break;
    }
    return TileState::LinkLost;
}

bool compare(Op op, int64_t value, int64_t with) {
    switch (op) {
        case Op::Eq:
            return value == with;
        case Op::Ne:
            return value != with;
        case Op::Ge:
            return value >= with;
        case Op::Le:
            return value <= with;
        case Op::Gt:
            return value > with;
        case Op::Lt:
            return value < with;
    }
    // Reached just by an op outside the enum's values.
    return false;
}

}  // namespace station
