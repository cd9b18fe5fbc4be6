#pragma once
// The command handlers, one per code of the command table, called only by the
// diag service on its own thread.

#include <cstdint>

#define DIAG_COMMAND(handler, ...) void* handler(void* request, uint16_t length);
#include "protocol/commands.inc"
#undef DIAG_COMMAND
