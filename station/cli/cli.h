#pragma once
// What the subcommands share: how they tell the user, the phones and the
// store the options name, and the one plan that run and serve both follow.

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/cli/options.h"
#include "station/panel/plan_reload.h"
#include "station/run/admission.h"
#include "station/run/run.h"

namespace station::cli {

// "kolvane-station: WHY" and the pointer to --help; the usage exit. WHY is
// shown as given: what it quotes from the user is already printable.
int usageError(const std::string& why);
// A message on stderr, "kolvane-station: " before each of its lines, each
// line made printable (a store's message may run over several).
void tell(const std::string& message);
// Tells a failed Status and gives its exit: a usage error as usageError does,
// anything else through tell().
int fail(const base::Status& status);

// The phones the options name: --addr, --addr-file, else KOLVANE_STATION_ADDR,
// else the default address; --serial for the one phone. A Usage status when they cannot be.
base::Status choosePhones(const Options& o, std::vector<Phone>& phones);

// The results store the options name; an SQLite file named in a folder that
// does not exist is a usage error (only the default folder is made).
base::Status chooseStore(const Options& o, std::string& target);

// A sequence ready to run on this many phones: the plan refers to sequence.
base::Status makePlan(const Options& o, const std::string& path, std::size_t phones,
                      Sequence& sequence, RunPlan& plan);

// serve's plan read again for each Start: o.sequence's files whole, on this
// many phones; the current plan's checks, uploader and options kept. o outlives it.
PlanReader planReader(const Options& o, std::size_t phones);

// The plan's one admission, as the options ask: its serial's pattern
// (required when serialRequired or a pattern was given), the retest limit,
// the line system's check; and the uploader (null without --upload), set as
// the plan's, queued beside target's journal: it must outlive every run.
base::Status makeAdmission(const Options& o, bool serialRequired, const std::string& target,
                           RunPlan& plan, std::unique_ptr<Uploader>& uploader);

// Where a run's results go, said before it starts; what an earlier run could not write goes first.
void announceStore(Recorder& recorder, const std::string& target);

int doCommand(const Options& o);   // a catalogued command, or raw
int doTransfer(const Options& o);  // push, pull
int doRun(const Options& o);       // run
int doServe(const Options& o);     // serve
int doHistory(const Options& o);   // history, report
int doYield(const Options& o);     // yield, export
int doFlush(const Options& o);
int doCheck(const Options& o);
int doPorts(const Options& o);

}  // namespace station::cli
