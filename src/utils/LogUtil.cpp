#include "utils/LogUtil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "utils/Log.h"

namespace Vexa {

int cachedTid() {
  static thread_local int tid = 0;
  if (tid == 0) tid = static_cast<int>(syscall(SYS_gettid));
  return tid;
}

const char* baseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

namespace {
// Appends to a bounded buffer, counting what did not fit as well.
class LineWriter {
 public:
  LineWriter(char* buf, size_t size) : mBuf(buf), mRoom(size > 0 ? size - 1 : 0), mLen(0) {}
  void put(const char* text, size_t n) {
    if (mLen < mRoom) memcpy(mBuf + mLen, text, n < mRoom - mLen ? n : mRoom - mLen);
    mLen += n;
  }
  void put(const char* text) { put(text, strlen(text)); }
  void put(char c) { put(&c, 1); }
  void pad(size_t n) {
    while (n-- > 0) put(' ');
  }
  void put(unsigned int value) {
    char digits[10];
    size_t n = 0;
    do {
      digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    put(digits + sizeof(digits) - n, n);
  }
  size_t finish(size_t size) {
    if (size > 0) mBuf[mLen < mRoom ? mLen : mRoom] = '\0';
    return mLen;
  }

 private:
  char* mBuf;
  size_t mRoom;
  size_t mLen;
};
}  // namespace

size_t formatLogLine(char* buf, size_t size, char letter, const char* timestamp, unsigned int tid,
                     const char* message, const char* file, unsigned int line) {
  constexpr size_t kTimeWidth = 12;
  if (timestamp == nullptr) timestamp = "";
  size_t timeLen = strlen(timestamp);
  LineWriter out(buf, size);
  out.put(letter);
  out.put(' ');
  if (timeLen < kTimeWidth) out.pad(kTimeWidth - timeLen);
  out.put(timestamp, timeLen);
  out.put(' ');
  out.put(tid);
  out.put(' ');
  out.put(message != nullptr ? message : "");
  out.put(" [", 2);
  out.put(file != nullptr ? file : "");
  out.put(':');
  out.put(line);
  out.put("]\n", 2);
  return out.finish(size);
}

void stripNewline(char* buf, size_t len) {
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
}

ErrnoStr::ErrnoStr(int err) : mBuf{}, mStr(strerror_r(err, mBuf, sizeof(mBuf))) {}

}  // namespace Vexa
