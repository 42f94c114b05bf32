// Client-side logging straight to the diagnostic channel, without the log
// manager: no threshold, no sinks, no logging thread. Safe from any thread.
#pragma once

#include "vexa/Export.h"
#include "vexa/LogTypes.h"

// Prefixes of messenger log lines: "[Client] " and "[Server] ".
extern VEXA_EXPORT const char* const clt_tag;
extern VEXA_EXPORT const char* const server_tag;

namespace Vexa {

// Writes "%u %s [%s:%u]" (tid, message, file name, line) to the channel under
// subsystem 65 with the level's mask; levels outside 0..4 write nothing.
VEXA_EXPORT void vexa_client_logger(log_level level, const char* file, unsigned int line,
                                    const char* format, ...) __attribute__((format(printf, 4, 5)));

}  // namespace Vexa
