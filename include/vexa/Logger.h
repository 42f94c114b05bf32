// Log sinks. A Logger writes finished lines to one destination; LogMgr
// drives the sinks it owns. IOLogger (standard output), DiagLogger (the
// diagnostic channel) and AdbLogger (the Android log) write on the caller's
// thread and are safe to call from several threads at once. FileLogger
// (FileLogger.h) is written only from the logging thread.
#pragma once

#include <atomic>
#include <cstddef>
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
// message, file, line). Each line goes to descriptor 1 with one write
// before doLog returns, whatever the descriptor is (a terminal, a pipe, a
// file), past the C library's buffer: a supervisor sees every line as it is
// logged, and a crash loses none. Lines of different threads never mix.
// A line longer than kMaxLineLen - 1 bytes (only from a direct caller: the
// manager cuts messages at 511) is cut to that length, its newline kept.
class VEXA_EXPORT IOLogger : public Logger {
 public:
  static constexpr size_t kMaxLineLen = 4096;  // PIPE_BUF: one write a pipe never splits

  void doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
             const char* timestamp) override;
  // Lines that descriptor 1 refused (closed, full and non-blocking, a
  // write error), in the whole process.
  static uint64_t lostLines() { return sLostLines.load(std::memory_order_relaxed); }

 private:
  friend class LogMgr;  // makes its lines in place and writes them here

  // Writes the line of len bytes made in text, a buffer of kMaxLineLen
  // bytes, with one write; a longer line is cut to kMaxLineLen - 1 bytes,
  // its newline kept. A line the descriptor refuses is counted.
  static void writeLine(char* text, size_t len);

  static std::atomic<uint64_t> sLostLines;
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
