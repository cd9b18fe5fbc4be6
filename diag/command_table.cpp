// The command table registered under subsystem 201, in its fixed order.
#include <iterator>

#include "diag/automation.h"
#include "diag/handlers.h"

namespace Kolvane {

namespace {

#define DIAG_COMMAND(handler, code, size, requestRule) DiagCommandEntry{code, code, handler},
const DiagCommandEntry kEntries[] = {
#include "diag/commands.inc"
};
#undef DIAG_COMMAND

}  // namespace

const DiagCommandTable kDiagCommandTable = {
    0, 0xFF, diag::kSubsysId, static_cast<uint16_t>(std::size(kEntries)), 0, kEntries,
};

}  // namespace Kolvane
