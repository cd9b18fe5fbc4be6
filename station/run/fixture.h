#pragma once
// A line's fixture programs (a power supply, an RF tester, a shield box),
// run by a sequence's exec steps. A program is a file of the fixtures folder
// named by its bare name, run directly (never through a shell) with the
// step's arguments, in a process group of its own that is killed, group and
// all, at its timeout or a stop. It gets a clean environment, only:
//   PATH                /usr/local/bin:/usr/bin:/bin
//   KOLVANE_SERIAL      the unit's serial (empty when not known)
//   KOLVANE_PHONE       the phone's diag address
//   KOLVANE_POSITION    the phone's place among the station's phones, from 1
//   KOLVANE_RUN_ID      the run
//   KOLVANE_FIXTURE     the position's fixture address, when it has one
// Its stdin is /dev/null and its folder the run's. It prints one JSON object
// on stdout, each member a field: a number, a text, or {"value": V, "unit": U}.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "station/core/files.h"
#include "station/core/model.h"

namespace station {

// What is read of a program's stdout: one object, never megabytes. More is a
// failure, and the program is killed.
constexpr std::size_t kFixtureOutputBound = 1024 * 1024;
// What is kept of its stderr, for its first line.
constexpr std::size_t kFixtureErrorBound = 64 * 1024;
// How long its stdout may stay open once it has exited: longer, something it
// left running holds it, and that group is killed.
constexpr int kFixtureHeldOutputMs = 500;
constexpr int kDefaultFixtureTimeoutMs = 10000;

// Where a unit stands, as its fixture programs are told.
struct FixturePosition {
    std::string serial;
    std::string phone;
    int position = 0;
    std::string runId;
    std::string fixture;  // the position's fixture address, or empty
};

// The fields of a program's output: one JSON object, after which only
// spaces. Empty, or why it is not one, naming the member at fault.
std::string fixtureFields(const std::string& out, std::vector<Value>& fields);

// Runs program with args; its fields, or a failure (Cause::Failed) that says
// what went wrong and the first line of its stderr; Cause::Link when stop (or
// an interrupt) ended it.
// err, when given, gets that first line of stderr whatever the outcome.
Outcome runFixture(const std::string& program, const std::vector<std::string>& args,
                   const FixturePosition& at, const std::string& folder, int timeoutMs,
                   const std::atomic<bool>* stop, std::string* err = nullptr);

}  // namespace station
