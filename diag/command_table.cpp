// The command table registered under subsystem 201, in its fixed order.
#include <iterator>

#include "diag/automation.h"
#include "diag/handlers.h"
#include "protocol/commands.h"

namespace Kolvane {

namespace {

#define DIAG_COMMAND(handler, ...) \
    DiagCommandEntry{protocol::commands::handler.code, protocol::commands::handler.code, handler},
const DiagCommandEntry kEntries[] = {
#include "protocol/commands.inc"
};
#undef DIAG_COMMAND

}  // namespace

const DiagCommandTable kDiagCommandTable = {
    0, 0xFF, protocol::kSubsystem, static_cast<uint16_t>(std::size(kEntries)), 0, kEntries,
};

}  // namespace Kolvane
