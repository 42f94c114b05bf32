#include "utils/LogUtil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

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
  size_t fit = n < mRoom - mLen ? n : mRoom - mLen;
  memcpy(mBuf + mLen, text, fit);
  mLen += fit;
  mCut += n - fit;
}

void LineWriter::put(unsigned int value) {
  // The count of digits by comparisons, which do not wait for each other
  // as a chain of divisions would.
  static constexpr unsigned int kPowers[] = {10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  char digits[10];
  size_t n = 1;
  while (n < sizeof(digits) && value >= kPowers[n - 1]) ++n;
  char* to = room() >= n ? next() : digits;
  for (size_t i = n; i-- > 0; value /= 10) to[i] = static_cast<char>('0' + value % 10);
  if (to == digits) {
    putBounded(digits, n);
  } else {
    mLen += n;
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
