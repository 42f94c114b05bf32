// The sink base class and the standard-output and Android-log sinks.
#include "vexa/Logger.h"

#include <android/log.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "utils/LogUtil.h"
#include "vexa/LogMgr.h"

namespace Vexa {

Logger::Logger() : mEnabled(0), mUseLoggingThread(0) {}

Logger::~Logger() = default;

void Logger::enable() { mEnabled.store(1, std::memory_order_relaxed); }

void Logger::disable() { mEnabled.store(0, std::memory_order_relaxed); }

bool Logger::isEnabled() { return mEnabled.load(std::memory_order_relaxed) != 0; }

bool Logger::useLoggingThread() { return mUseLoggingThread.load(std::memory_order_relaxed) != 0; }

std::atomic<uint64_t> IOLogger::sLostLines{0};

void IOLogger::doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
                     const char* timestamp) {
  if (static_cast<unsigned int>(level) > LOG_ERROR) return;
  char now[25];
  if (timestamp == nullptr) {
    LogMgr::getTimestamp(now, sizeof(now), nullptr);
    timestamp = now;
  }
  char text[kMaxLineLen];
  writeLine(text, formatLogLine(text, sizeof(text), LogMgr::l2c[level], timestamp, static_cast<unsigned int>(tid),
                                message, file, line));
}

void IOLogger::writeLine(char* text, size_t len) {
  // One write, which a pipe takes whole (up to PIPE_BUF bytes) and a file
  // at its offset: lines of different threads never mix, and each is out
  // before the caller returns.
  if (len >= kMaxLineLen) {
    len = kMaxLineLen - 1;
    text[len - 1] = '\n';
  }
  size_t done = 0;
  while (done < len) {
    // The system call itself: the C library's write is a cancellation
    // point, which a log call should not be, and pays two atomic updates
    // for it on every line.
    ssize_t n = syscall(SYS_write, STDOUT_FILENO, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sLostLines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void AdbLogger::doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
                      const char*) {
  static constexpr int kPriority[5] = {0, ANDROID_LOG_DEBUG, ANDROID_LOG_INFO, ANDROID_LOG_INFO, ANDROID_LOG_ERROR};
  if (level < LOG_LOW || level > LOG_ERROR) return;
  __android_log_print(kPriority[level], "VEXA", "(%u) %s [%s:%u]", static_cast<unsigned int>(tid), message, file,
                      line);
}

}  // namespace Vexa
