// The process-wide log manager. doLog filters by level, formats once into a
// per-thread buffer, writes at once to every enabled direct sink and copies
// the line into the logging thread's bounded queue for sinks that run there
// (the encrypted file sink). A LogEvent carries one line to doLogEv, the
// logging thread's way of writing a single line.
//
// Thread safety: doLog may be called from any number of threads at once and
// takes no lock; a line below the threshold is dropped inline, before any
// call. The static settings are meant to be set at start-up, before
// enableLog.
//
// Exit: the manager lives to the end of the process. An exit handler,
// registered after OpenSSL's own (so it runs first), writes the lines still queued for the
// file (waiting at most kExitFlushLimit for them), syncs and closes the
// file, so a daemon's last lines reach it; lines logged after that reach
// the direct sinks only.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vexa/Context.h"
#include "vexa/Export.h"
#include "vexa/LogTypes.h"
#include "vexa/Logger.h"

namespace Vexa {

class FileLogger;
class LineQueue;

// One log line for doLogEv to write on the logging thread (event id 6).
class VEXA_EXPORT LogEvent : public Event {
 public:
  static constexpr unsigned int kId = 6;

  // file is not copied: it must outlive the event (callers pass literals).
  LogEvent(log_level level, const char* file, unsigned int line, const char* msg);
  ~LogEvent() override;

  log_level mLevel;
  std::string mMsg;
  int mTid;
  timeval mTime;  // time of construction
  const char* mFile;
  uint32_t mLine;
};

class VEXA_EXPORT LogMgr {
 public:
  static thread_local char logBuf[512];  // the calling thread's message buffer
  static const char l2c[5];              // "VLMHE", indexed by log_level
  static uint32_t queueLimit;            // most lines waiting for the logging thread (5000)
  static uint8_t numLogFiles;            // rotated log files, 0..32
  static uint32_t logFileSize;           // bytes per log file
  static std::string processName;

  // Longest time the exit handler waits for the queued lines to be written.
  static constexpr std::chrono::milliseconds kExitFlushLimit{2000};

  // The single instance, created on first use.
  static LogMgr* getInstance() {
    LogMgr* mgr = sInstance.load(std::memory_order_acquire);
    return mgr != nullptr ? mgr : createInstance();
  }

  // Logs one printf-style line at level from file:line. Lines below the
  // threshold or outside 0..4 are dropped; messages are cut at 511 bytes.
#if defined(__GNUC__) && !defined(__clang__)
  __attribute__((always_inline, format(printf, 5, 6))) void doLog(log_level level, const char* file,
                                                                  unsigned int line, const char* format, ...) {
    if (isLoggable(level)) logLine(level, file, line, format, __builtin_va_arg_pack());
  }
#else
  __attribute__((format(printf, 5, 6))) void doLog(log_level level, const char* file, unsigned int line,
                                                   const char* format, ...) {
    if (!isLoggable(level)) return;
    va_list ap;
    va_start(ap, format);
    vlogLine(level, file, line, format, ap);
    va_end(ap);
  }
#endif
  // doLog past its inline level check.
  void logLine(log_level level, const char* file, unsigned int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void vlogLine(log_level level, const char* file, unsigned int line, const char* format, va_list ap);

  // Switches a sink on; LOG_TYPE_FILE only in a "vexad" process with both
  // file settings made. Starts the logging thread for the file sink.
  void enableLog(log_type type);
  // Switches a sink off, or every sink for LOG_TYPE_ALL.
  void disableLog(log_type type);
  void setLogLevel(log_level level);
  // True when a line at level would reach a sink (within 0..4, at or above
  // the threshold, some sink enabled): lets callers skip formatting work.
  bool isLoggable(log_level level) const {
    return level >= mGate.load(std::memory_order_relaxed) && level <= LOG_ERROR;
  }
  // Writes one LogEvent to the logging-thread sinks (the logging thread's
  // way of writing a single line).
  void doLogEv(Event* ev);
  // Waits until the logging thread has written every line queued before the
  // call and syncs the file: true then, or at once when there is no logging
  // thread; false when the writing takes longer than kExitFlushLimit (a
  // stalled disk) or logging was shut down first. Not for use on the
  // logging thread.
  bool flush();
  // The file's sync window (default FileLogger::kDefaultSyncInterval, 1 s):
  // a line written to the file is synced to the disk (fdatasync) at most
  // this long after it was written, by the logging thread, never by the
  // threads that log. 0 syncs after every write; FileLogger::kNeverSync
  // leaves the file to the kernel's writeback. A new interval counts from
  // the next write.
  void setSyncInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds syncInterval() const;

  // Writes "HH:MM:SS.mmm" of tv (now when null) into buf, bounded by size.
  static void getTimestamp(char* buf, unsigned int size, timeval* tv);
  // numLogFiles = n for 0 <= n <= 31, else 32.
  static void setNumLogFiles(int n);
  // logFileSize = min(megabytes, 1024) MiB, megabytes taken as unsigned.
  static void setLogFileSize(int megabytes);
  static void setProcessName(std::string name);

  LogMgr(const LogMgr&) = delete;
  LogMgr& operator=(const LogMgr&) = delete;

 private:
  struct SinkEntry {
    Logger* sink;
    bool onLoggingThread;
  };

  LogMgr();
  ~LogMgr() = delete;  // lives to the end of the process
  static LogMgr* createInstance();
  static void exitHandler();
  // Writes what is queued for the file, stops the logging thread (bounded
  // by kExitFlushLimit) and closes the file.
  void shutdown();
  // Makes the line queue and the logging context; mConfigMutex held.
  void startLoggingThread();
  // A line only for the logging thread: made in a slot of queue, or dropped
  // at once when the queue is full.
  static void queueLine(LineQueue& queue, log_level level, const char* file, unsigned int line, const char* format,
                        va_list ap);
  // The logging thread's one long callback: writes queued lines until shutdown.
  void writeQueuedLines(LineQueue& queue);
  void updateGate();  // caller holds mConfigMutex

  static std::atomic<LogMgr*> sInstance;

  std::unordered_map<int, Logger*> mLoggers;  // fixed after construction; owned
  std::atomic<int> mLogLevel;
  std::atomic<int> mGate;         // lowest level written: the threshold, or 5 when no sink is enabled
  std::atomic<Context*> mLogCtx;  // owned; published once fully constructed
  std::atomic<LineQueue*> mQueue;  // lines for the logging thread; published before mLogCtx
  SinkEntry mSinks[3];            // mLoggers' sinks in a fixed order, for the logging path
  FileLogger* mFileSink;          // the file sink of mLoggers, which gathers lines for one write
  pid_t mLoggingPid;              // the process that started the logging thread
  std::mutex mConfigMutex;        // serialises enableLog, disableLog, setLogLevel and shutdown
};

}  // namespace Vexa
