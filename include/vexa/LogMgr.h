// The process-wide log manager. doLog filters by level, formats once into a
// per-thread buffer, writes at once to every enabled direct sink and hands a
// copy (a LogEvent) to the logging thread for sinks that run there (the
// encrypted file sink).
//
// Thread safety: doLog may be called from any number of threads at once and
// takes no lock. The static settings are meant to be set at start-up, before
// enableLog.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vexa/Context.h"
#include "vexa/Export.h"
#include "vexa/LogTypes.h"
#include "vexa/Logger.h"

namespace Vexa {

// One log line on its way to the logging thread (event id 6).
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
  static uint32_t queueLimit;            // logging context's queue limit (5000)
  static uint8_t numLogFiles;            // rotated log files, 0..32
  static uint32_t logFileSize;           // bytes per log file
  static std::string processName;

  // The single instance, created on first use and destroyed at exit.
  static LogMgr* getInstance();

  // Logs one printf-style line at level from file:line. Lines below the
  // threshold or outside 0..4 are dropped; messages are cut at 511 bytes.
  void doLog(log_level level, const char* file, unsigned int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Switches a sink on; LOG_TYPE_FILE only in a "vexad" process with both
  // file settings made. Starts the logging thread for the file sink.
  void enableLog(log_type type);
  // Switches a sink off, or every sink for LOG_TYPE_ALL.
  void disableLog(log_type type);
  void setLogLevel(log_level level);
  // True when a line at level would reach a sink (within 0..4, at or above
  // the threshold, some sink enabled): lets callers skip formatting work.
  bool isLoggable(log_level level) const {
    return level >= mLogLevel.load(std::memory_order_relaxed) && level <= LOG_ERROR &&
           mAnySinkEnabled.load(std::memory_order_relaxed);
  }
  // Logging-thread callback: writes one LogEvent to the logging-thread sinks.
  void doLogEv(Event* ev);
  // Waits until the logging thread has handled every line queued before the
  // call, so that a program can end without losing lines for the file: true
  // then, or at once when there is no logging thread; false, without
  // waiting, when the queue is full. Not for use on the logging thread.
  bool flush();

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
  LogMgr();
  ~LogMgr();
  void updateAnySinkEnabled();  // caller holds mConfigMutex

  std::unordered_map<int, Logger*> mLoggers;  // fixed after construction; owned
  std::atomic<int> mLogLevel;
  std::atomic<bool> mAnySinkEnabled;  // some sink is enabled; kept by enableLog/disableLog
  std::atomic<Context*> mLogCtx;  // owned; published once fully constructed
  std::mutex mConfigMutex;        // serialises enableLog/disableLog
};

}  // namespace Vexa
