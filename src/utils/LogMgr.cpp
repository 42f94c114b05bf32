// The process-wide log manager and its logging thread.
#include "vexa/LogMgr.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <future>

#include "utils/LogUtil.h"
#include "vexa/FileLogger.h"

namespace Vexa {

thread_local char LogMgr::logBuf[512];
const char LogMgr::l2c[5] = {'V', 'L', 'M', 'H', 'E'};
uint32_t LogMgr::queueLimit = 5000;
uint8_t LogMgr::numLogFiles = 0;
uint32_t LogMgr::logFileSize = 0;
std::string LogMgr::processName;

LogEvent::LogEvent(log_level level, const char* file, unsigned int line, const char* msg)
    : Event(kId, 0), mLevel(level), mMsg(msg != nullptr ? msg : ""), mTid(0), mTime{}, mFile(file), mLine(line) {
  gettimeofday(&mTime, nullptr);
}

LogEvent::~LogEvent() = default;

LogMgr* LogMgr::getInstance() {
  static LogMgr instance;
  return &instance;
}

LogMgr::LogMgr() : mLogLevel(LOG_LOW), mAnySinkEnabled(false), mLogCtx(nullptr) {
  mLoggers.emplace(LOG_TYPE_IO, new IOLogger());
  mLoggers.emplace(LOG_TYPE_FILE, new FileLogger());
  mLoggers.emplace(LOG_TYPE_DIAG, new DiagLogger());
}

LogMgr::~LogMgr() {
  // The logging thread goes first: it may be writing to a sink.
  delete mLogCtx.exchange(nullptr);
  for (auto& entry : mLoggers) {
    delete entry.second;
    entry.second = nullptr;
  }
}

void LogMgr::doLog(log_level level, const char* file, unsigned int line, const char* format, ...) {
  if (!isLoggable(level) || format == nullptr) return;
  int tid = cachedTid();

  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(logBuf, sizeof(logBuf), format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof(logBuf) ? static_cast<size_t>(n) : sizeof(logBuf) - 1;
  stripNewline(logBuf, len);
  file = baseName(file);

  bool threadSinkEnabled = false;
  for (const auto& entry : mLoggers) {
    Logger* sink = entry.second;
    if (sink == nullptr || !sink->isEnabled()) continue;
    if (sink->useLoggingThread()) {
      threadSinkEnabled = true;
      continue;
    }
    sink->doLog(level, logBuf, file, line, tid, nullptr);
  }

  if (!threadSinkEnabled) return;
  Context* ctx = mLogCtx.load(std::memory_order_acquire);
  if (ctx == nullptr) return;
  auto* ev = new LogEvent(level, file, line, logBuf);
  ev->mTid = tid;
  ev->setCallback([this](Event* e) { doLogEv(e); }, nullptr);
  // A full queue destroys the event: the line is lost for the file only.
  ctx->queueEvent(ev);
}

void LogMgr::doLogEv(Event* ev) {
  if (ev == nullptr || ev->getId() != LogEvent::kId) return;
  auto* line = dynamic_cast<LogEvent*>(ev);
  if (line == nullptr) return;
  char timestamp[25];
  getTimestamp(timestamp, sizeof(timestamp), &line->mTime);
  for (const auto& entry : mLoggers) {
    Logger* sink = entry.second;
    if (sink == nullptr || !sink->isEnabled() || !sink->useLoggingThread()) continue;
    sink->doLog(line->mLevel, line->mMsg.c_str(), line->mFile, line->mLine, line->mTid, timestamp);
  }
}

bool LogMgr::flush() {
  Context* ctx = mLogCtx.load(std::memory_order_acquire);
  if (ctx == nullptr) return true;
  // The queue is first in, first out: once this marker runs, every line
  // queued before it has been written.
  std::promise<void> done;
  auto* marker = new Event(0, 0);
  marker->setCallback([&done](Event*) { done.set_value(); }, nullptr);
  if (!ctx->queueEvent(marker)) return false;
  done.get_future().wait();
  return true;
}

void LogMgr::enableLog(log_type type) {
  if (type > LOG_TYPE_RESERVED) return;
  if (type == LOG_TYPE_FILE &&
      (processName.find("vexad") == std::string::npos || numLogFiles == 0 || logFileSize == 0)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mConfigMutex);
  auto it = mLoggers.find(type);
  if (it == mLoggers.end() || it->second == nullptr) return;
  Logger* sink = it->second;
  sink->enable();
  if (sink->isEnabled() && sink->useLoggingThread() && mLogCtx.load(std::memory_order_relaxed) == nullptr) {
    mLogCtx.store(new Context(queueLimit), std::memory_order_release);
  }
  updateAnySinkEnabled();
}

void LogMgr::disableLog(log_type type) {
  if (type > LOG_TYPE_ALL) return;
  std::lock_guard<std::mutex> lock(mConfigMutex);
  for (const auto& entry : mLoggers) {
    if (entry.second != nullptr && (type == LOG_TYPE_ALL || entry.first == type)) entry.second->disable();
  }
  updateAnySinkEnabled();
}

void LogMgr::updateAnySinkEnabled() {
  bool any = false;
  for (const auto& entry : mLoggers) any = any || (entry.second != nullptr && entry.second->isEnabled());
  mAnySinkEnabled.store(any, std::memory_order_relaxed);
}

void LogMgr::setLogLevel(log_level level) { mLogLevel.store(level, std::memory_order_relaxed); }

void LogMgr::getTimestamp(char* buf, unsigned int size, timeval* tv) {
  timeval now;
  if (tv == nullptr) {
    gettimeofday(&now, nullptr);
    tv = &now;
  }
  time_t seconds = tv->tv_sec;
  tm local;
  localtime_r(&seconds, &local);
  char hms[10];
  strftime(hms, sizeof(hms), "%T", &local);
  snprintf(buf, size, "%8s.%03u", hms, static_cast<unsigned int>(tv->tv_usec / 1000));
}

void LogMgr::setNumLogFiles(int n) { numLogFiles = (n >= 0 && n <= 31) ? static_cast<uint8_t>(n) : 32; }

void LogMgr::setLogFileSize(int megabytes) {
  uint32_t mb = static_cast<uint32_t>(megabytes);
  logFileSize = (mb < 1024u ? mb : 1024u) << 20;
}

void LogMgr::setProcessName(std::string name) { processName = std::move(name); }

}  // namespace Vexa
