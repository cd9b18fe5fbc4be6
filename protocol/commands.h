#pragma once
// The rows of commands.inc as constants, by name: protocol::commands::SetVolume
// and so on. Each is a Row (protocol/layout.h): name, code, answer bytes,
// retry, arguments, answer fields and the request's rule.

#include "protocol/files.h"
#include "protocol/layout.h"
#include "protocol/wire.h"

namespace protocol::commands {

using namespace layout;

#define DIAG_COMMAND(name, code, size, retry, req, answer) \
    constexpr auto name = row(#name, code, size, Retry::retry, req, answer);
#include "protocol/commands.inc"
#undef DIAG_COMMAND

static_assert(qvdiag_write_sdcard_file.rule.kind == Rule::Chunk &&
                  qvdiag_write_sdcard_file.rule.bytes == files::kWriteDataAt,
              "a write request's chunk starts where files.h says");

}  // namespace protocol::commands
