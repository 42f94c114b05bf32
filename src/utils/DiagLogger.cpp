// The diagnostic-channel sink.
#include <tracechan.h>

#include "utils/LogUtil.h"
#include "vexa/Logger.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/DiagLogger";

constexpr DiagDescs kDesc = diagDescs(kLogFile, __LINE__);
}  // namespace

DiagLogger::DiagLogger() : mDiagReady(0) {}

DiagLogger::~DiagLogger() {
  // Closes the channel only if enable managed to open it; disable leaves it open.
  if (mDiagReady.load(std::memory_order_relaxed) != 0) TraceChan_DeInit();
}

void DiagLogger::enable() {
  // A failed start leaves mDiagReady at 0, so a later enable tries again, while a successful one
  // is not repeated. The sink is switched on only once the channel is ready.
  if (mDiagReady.load(std::memory_order_relaxed) == 0) {
    mDiagReady.store(TraceChan_Init(nullptr) != 0 ? 1 : 0, std::memory_order_relaxed);
  }
  if (mDiagReady.load(std::memory_order_relaxed) != 0) mEnabled.store(1, std::memory_order_relaxed);
}

void DiagLogger::disable() { mEnabled.store(0, std::memory_order_relaxed); }

void DiagLogger::doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
                       const char*) {
  // As unsigned, a negative level also exceeds LOG_ERROR, which keeps the descriptor index in
  // range.
  if (static_cast<unsigned int>(level) > LOG_ERROR) return;
  tracechan_sprintf(&kDesc.level[level], static_cast<unsigned int>(tid), message, file, line);
}

}  // namespace Vexa
