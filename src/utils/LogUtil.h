// Helpers shared by the log manager, the sinks and the client logger.
#pragma once

#include <tracechan.h>

#include <cstddef>
#include <cstdint>

namespace Vexa {

// The kernel thread id of the calling thread, asked once per thread.
int cachedTid();

// The part of path after its last '/' (the whole text when there is none).
const char* baseName(const char* path);

// Removes one trailing newline from the len-character text in buf.
void stripNewline(char* buf, size_t len);

// Writes the line "%c %12s %u %s [%s:%u]\n" of the arguments into buf the
// way snprintf would (at most size - 1 characters and a terminator) and
// returns the length of the whole line. Null texts print as empty.
size_t formatLogLine(char* buf, size_t size, char letter, const char* timestamp, unsigned int tid,
                     const char* message, const char* file, unsigned int line);

// Diagnostic-channel subsystem id and line format used by every message.
constexpr uint16_t kDiagSubsystemId = 65;
constexpr char kDiagFormat[] = "%u %s [%s:%u]";
// Diagnostic importance mask of a level 0..4: V and L low, M medium, H high, E error.
constexpr uint32_t kDiagMask[5] = {1, 1, 2, 4, 8};

// The diagnostic-channel descriptors, one per level 0..4, of the messages
// one source file emits.
struct DiagDescs {
  DiagMsgDesc level[5];
};
constexpr DiagDescs diagDescs(const char* file, uint16_t line) {
  DiagDescs d{};
  for (int i = 0; i < 5; ++i) d.level[i] = {line, kDiagSubsystemId, kDiagMask[i], kDiagFormat, file};
  return d;
}

}  // namespace Vexa
