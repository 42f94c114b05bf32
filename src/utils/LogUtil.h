// Helpers shared by the log manager, the sinks and the client logger.
#pragma once

#include <tracechan.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "utils/ShortCopy.h"

namespace Vexa {

// What the log lines of one thread share, kept per thread: its kernel id
// (asked on its first line), the time-of-day text of the second its last
// line was stamped in, and the standard-output line's start for the
// millisecond of its last line (thousands of lines share one in a burst).
struct ThreadLogState {
  int tid;  // 0 until asked
  bool timeValid;
  uint8_t hmsLen;
  char hms[10];  // "%T" of second in local time
  time_t second;
  // "X HH:MM:SS.mmm TID ": "%c %12s %u " with a placeholder for the level
  // letter, made for prefixSecond + prefixMs; prefixLen is 0 until made.
  uint8_t prefixLen;
  unsigned int prefixMs;
  time_t prefixSecond;
  char prefix[48];
};

// The calling thread's state; its id is filled in by cachedTid.
ThreadLogState& threadLogState();

// The kernel thread id of the calling thread (whose state is given),
// asked once per thread.
int cachedTid(ThreadLogState& state);
inline int cachedTid() { return cachedTid(threadLogState()); }

// The part of path after its last '/' (the whole text when there is none).
const char* baseName(const char* path);

// Removes one trailing newline from the len-character text in buf.
void stripNewline(char* buf, size_t len);

// Appends to a bounded buffer the way snprintf writes (at most size - 1
// characters and a terminator), counting what did not fit as well.
class LineWriter {
 public:
  LineWriter(char* buf, size_t size) : mBuf(buf), mRoom(size > 0 ? size - 1 : 0), mLen(0), mCut(0), mSize(size) {}
  void put(const char* text, size_t n) {
    if (n <= mRoom - mLen) {
      copyShort(mBuf + mLen, text, n);
      mLen += n;
    } else {
      putBounded(text, n);
    }
  }
  void put(char c) {
    if (mLen < mRoom) {
      mBuf[mLen++] = c;
    } else {
      ++mCut;
    }
  }
  void put(unsigned int value);
  void pad(size_t n);
  // Where the next character goes, and how many still fit: a text made
  // there in place is taken in by wrote(n).
  char* next() const { return mBuf + mLen; }
  size_t room() const { return mRoom - mLen; }
  void wrote(size_t n) { mLen += n; }
  // Terminates the text; returns the length it would have had unbounded.
  size_t finish() {
    if (mSize > 0) mBuf[mLen] = '\0';
    return mLen + mCut;
  }

 private:
  void putBounded(const char* text, size_t n);  // as much as fits

  char* mBuf;
  size_t mRoom;  // characters the buffer holds before its terminator
  size_t mLen;   // characters written
  size_t mCut;   // characters that did not fit
  size_t mSize;
};

// The parts of the line "%c %12s %u %s [%s:%u]\n" around its message:
// "%c %12s %u " (level letter, time text, tid) and " [%s:%u]\n"
// (file, line).
inline void putLinePrefix(LineWriter& out, char letter, const char* timestamp, size_t timeLen, unsigned int tid) {
  constexpr size_t kTimeWidth = 12;
  out.put(letter);
  out.put(' ');
  if (timeLen < kTimeWidth) out.pad(kTimeWidth - timeLen);
  out.put(timestamp, timeLen);
  out.put(' ');
  out.put(tid);
  out.put(' ');
}

inline void putLineSuffix(LineWriter& out, const char* file, unsigned int line) {
  out.put(" [", 2);
  if (file != nullptr) out.put(file, strlen(file));
  out.put(':');
  out.put(line);
  out.put("]\n", 2);
}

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
