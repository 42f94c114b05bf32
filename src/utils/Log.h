// Internal logging helpers. Each source file that logs defines
//   namespace { constexpr char kLogFile[] = "utils/Name"; }
// and then logs with VEXA_LOG(level, format, ...).
#pragma once

#include <cstddef>

#include "vexa/LogMgr.h"

#define VEXA_LOG(level, ...) ::Vexa::LogMgr::getInstance()->doLog((level), kLogFile, __LINE__, __VA_ARGS__)

namespace Vexa {

// The system's text for an error number, for "[%d - %s]" lines:
//   VEXA_LOG(LOG_ERROR, "%s(): bind failed [%d - %s]", __func__, err, ErrnoStr(err).c_str());
class ErrnoStr {
 public:
  explicit ErrnoStr(int err);
  const char* c_str() const { return mStr; }

 private:
  char mBuf[128];
  const char* mStr;
};

}  // namespace Vexa
