#pragma once
// The command handlers, one per code of the command table, called only by the
// diag service on its own thread.

#include <cstdint>

#define DIAG_HANDLER(name) void* name(void* request, uint16_t length);
#include "diag/handler_names.inc"
#undef DIAG_HANDLER
