#pragma once
// A checked sequence's steps on one phone.

#include <string>

#include "station/core/model.h"
#include "station/core/rules.h"
#include "station/plan/sequence.h"
#include "station/run/commands.h"
#include "station/run/fixture.h"
#include "station/run/operator.h"
#include "station/run/transfer.h"

namespace station {

struct SequenceOptions {
    bool continueOnFail = false;  // every step as if it said continue
    TransferOptions transfers;
    Operator* oper = nullptr;  // who answers prompts and sees notes; none fails a prompt
    int promptTimeoutMs = kDefaultPromptTimeoutMs;
    FixturePosition fixture;  // what exec steps' programs are told of the unit
    std::string folder;       // the run's folder, where exec steps' programs run (set per run)
};

// Runs every step on one phone; local files go to folder (made if missing).
PhoneReport runSequence(Link& link, const Sequence& sequence, const std::string& folder,
                        const SequenceOptions& options, const StepListener& onStep);

}  // namespace station
