// Log sinks. A Logger writes finished lines to one destination; LogMgr
// drives the sinks it owns. IOLogger (standard output), DiagLogger (the
// diagnostic channel) and AdbLogger (the Android log) write on the caller's
// thread and are safe to call from several threads at once. FileLogger
// (FileLogger.h) is written only from the logging thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "vexa/Export.h"
#include "vexa/LogTypes.h"

namespace Vexa {

class VEXA_EXPORT Logger {
 public:
  Logger();
  virtual ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  virtual void enable();
  virtual void disable();
  virtual bool isEnabled();
  virtual bool useLoggingThread();
  // Writes one line. timestamp is the 12-character time text for lines from
  // the logging thread, or null: a sink that prints a time then reads the
  // clock itself.
  virtual void doLog(log_level level, const char* message, const char* file, unsigned int line,
                     int tid, const char* timestamp) = 0;

 protected:
  std::atomic<uint8_t> mEnabled;          // the sink accepts lines
  std::atomic<uint8_t> mUseLoggingThread;  // written only from the logging thread
};

// Standard output: "%c %12s %u %s [%s:%u]\n" (level letter, time, tid,
// message, file, line). Standard output is not flushed.
class VEXA_EXPORT IOLogger : public Logger {
 public:
  void doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
             const char* timestamp) override;
};

// The platform diagnostic channel: "%u %s [%s:%u]" under subsystem 65 with
// the level as importance mask. enable() attaches the process to the
// channel first and stays disabled when that fails.
class VEXA_EXPORT DiagLogger : public Logger {
 public:
  DiagLogger();
  ~DiagLogger() override;
  void enable() override;
  void disable() override;
  void doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
             const char* timestamp) override;

 private:
  std::atomic<uint8_t> mDiagReady;  // attached to the channel
};

// The Android log, tag "VEXA", "(%u) %s [%s:%u]"; levels 1..4 only.
class VEXA_EXPORT AdbLogger : public Logger {
 public:
  void doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
             const char* timestamp) override;
};

}  // namespace Vexa
