#pragma once
// A checked sequence's steps on one phone.

#include <string>

#include "station/core/model.h"
#include "station/plan/sequence.h"
#include "station/run/commands.h"
#include "station/run/transfer.h"

namespace station {

// Runs every step on one phone; local files go to folder (made if missing).
PhoneReport runSequence(Link& link, const Sequence& sequence, const std::string& folder,
                        bool continueOnFail, const TransferOptions& transfers,
                        const StepListener& onStep);

}  // namespace station
