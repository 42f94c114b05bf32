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

void stripNewline(char* buf, size_t len) {
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
}

ErrnoStr::ErrnoStr(int err) : mBuf{}, mStr(strerror_r(err, mBuf, sizeof(mBuf))) {}

}  // namespace Vexa
