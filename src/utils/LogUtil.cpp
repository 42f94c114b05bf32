/*
 * Builds a log line in a caller's buffer and holds small helpers for it. formatLogLine passes
 * prefix, message and suffix through one LineWriter, which goes on counting once the buffer is
 * full, so finish returns the uncut length. The thread id is kept in per-thread state, so these
 * functions need no lock.
 */
#include "utils/LogUtil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "utils/Decimal.h"
#include "utils/Log.h"

namespace Vexa {

ThreadLogState& threadLogState() {
  static thread_local ThreadLogState state{};
  return state;
}

int cachedTid(ThreadLogState& state) {
  if (state.tid == 0) state.tid = static_cast<int>(syscall(SYS_gettid));
  return state.tid;
}

const char* baseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void LineWriter::putBounded(const char* text, size_t n) {
  // With n = 5 and 3 characters of room, 3 are copied and 2 are added to mCut.
  size_t fit = n < mRoom - mLen ? n : mRoom - mLen;
  memcpy(mBuf + mLen, text, fit);
  mLen += fit;
  mCut += n - fit;
}

void LineWriter::put(unsigned int value) {
  size_t n = decimalLength(value);
  if (room() >= n) {
    writeDecimal(next(), value, n);
    mLen += n;
  } else {
    // Ten places hold the largest 32-bit value, 4294967295.
    char digits[10];
    writeDecimal(digits, value, n);
    putBounded(digits, n);
  }
}

void LineWriter::pad(size_t n) {
  while (n-- > 0) put(' ');
}

size_t formatLogLine(char* buf, size_t size, char letter, const char* timestamp, unsigned int tid,
                     const char* message, const char* file, unsigned int line) {
  if (timestamp == nullptr) timestamp = "";
  LineWriter out(buf, size);
  putLinePrefix(out, letter, timestamp, strlen(timestamp), tid);
  if (message != nullptr) out.put(message, strlen(message));
  putLineSuffix(out, file, line);
  return out.finish();
}

void stripNewline(char* buf, size_t len) {
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
}

ErrnoStr::ErrnoStr(int err) : mBuf{}, mStr(strerror_r(err, mBuf, sizeof(mBuf))) {}

}  // namespace Vexa
