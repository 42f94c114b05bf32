// Client-side logging straight to the diagnostic channel.
#include "vexa/ClientLogger.h"

#include <tracechan.h>

#include <cstdarg>
#include <cstdio>

#include "utils/LogUtil.h"

const char* const clt_tag = "[Client] ";
const char* const server_tag = "[Server] ";

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/ClientLogger";

constexpr DiagDescs kDesc = diagDescs(kLogFile, __LINE__);
}  // namespace

void vexa_client_logger(log_level level, const char* file, unsigned int line, const char* format, ...) {
  if (format == nullptr) return;
  int tid = cachedTid();
  char buf[512] = {};
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text needs, not what it stored: for 600 characters n is
  // 600 while buf holds 511, so the length is capped at 511.
  stripNewline(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
  // The unsigned cast turns a negative level into a huge value, so this one comparison guards both
  // ends of the index into kDesc.level.
  if (static_cast<unsigned int>(level) > LOG_ERROR) return;
  tracechan_sprintf(&kDesc.level[level], static_cast<unsigned int>(tid), buf, baseName(file), line);
}

}  // namespace Vexa
