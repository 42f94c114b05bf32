// The process-wide log manager and its logging thread.
#include "vexa/LogMgr.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "utils/LineQueue.h"
#include "utils/LogUtil.h"
#include "utils/MessageFormat.h"
#include "vexa/FileLogger.h"

namespace Vexa {

thread_local char LogMgr::logBuf[512];
const char LogMgr::l2c[5] = {'V', 'L', 'M', 'H', 'E'};
uint32_t LogMgr::queueLimit = 5000;
uint8_t LogMgr::numLogFiles = 0;
uint32_t LogMgr::logFileSize = 0;
std::string LogMgr::processName;
std::atomic<LogMgr*> LogMgr::sInstance{nullptr};

namespace {
constexpr int kNoLevel = LOG_ERROR + 1;  // a gate no level passes
constexpr size_t kStdoutEntry = 0;        // mSinks' standard-output sink, whose lines are made here
constexpr size_t kTimeTextSize = 25;      // room for any time text and its terminator

// Writes the time text of tv, "HH:MM:SS.mmm", into buf and returns its
// length. The time of day changes once a second: each thread keeps its last.
size_t timeText(char (&buf)[kTimeTextSize], const timeval& tv, ThreadLogState& state) {
  if (!state.timeValid || state.second != tv.tv_sec) {
    time_t seconds = tv.tv_sec;
    tm local;
    localtime_r(&seconds, &local);
    size_t n = strftime(state.hms, sizeof(state.hms), "%T", &local);
    if (n == 0) state.hms[0] = '\0';
    state.hmsLen = static_cast<uint8_t>(n);
    state.second = seconds;
    state.timeValid = true;
  }
  unsigned int ms = static_cast<unsigned int>(tv.tv_usec / 1000);
  if (ms > 999 || state.hmsLen != 8) {
    int n = snprintf(buf, sizeof(buf), "%8s.%03u", state.hms, ms);
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(buf) - 1);
  }
  memcpy(buf, state.hms, 8);
  buf[8] = '.';
  buf[9] = static_cast<char>('0' + ms / 100);
  buf[10] = static_cast<char>('0' + ms / 10 % 10);
  buf[11] = static_cast<char>('0' + ms % 10);
  buf[12] = '\0';
  return 12;
}

// Makes state's standard-output line start at tv, unless it holds that
// millisecond's already, and returns its length. The thread id in it is the
// state's own, which never changes.
size_t linePrefix(ThreadLogState& state, const timeval& tv) {
  unsigned int ms = static_cast<unsigned int>(tv.tv_usec / 1000);
  if (state.prefixLen != 0 && state.prefixMs == ms && state.prefixSecond == tv.tv_sec) return state.prefixLen;
  char timestamp[kTimeTextSize];
  size_t timeLen = timeText(timestamp, tv, state);
  LineWriter out(state.prefix, sizeof(state.prefix));
  putLinePrefix(out, 'X', timestamp, timeLen, static_cast<unsigned int>(cachedTid(state)));
  state.prefixLen = static_cast<uint8_t>(std::min(out.finish(), sizeof(state.prefix) - 1));
  state.prefixMs = ms;
  state.prefixSecond = tv.tv_sec;
  return state.prefixLen;
}
}  // namespace

LogEvent::LogEvent(log_level level, const char* file, unsigned int line, const char* msg)
    : Event(kId, 0), mLevel(level), mMsg(msg != nullptr ? msg : ""), mTid(0), mTime{}, mFile(file), mLine(line) {
  gettimeofday(&mTime, nullptr);
}

LogEvent::~LogEvent() = default;

LogMgr* LogMgr::createInstance() {
  static LogMgr* const instance = [] {
    // Exit handlers run in reverse order of registration. OpenSSL registers
    // its clean-up on first use; making that happen here puts it after the
    // handler below, which may still encrypt queued lines. (A call without
    // options returns before registering anything.)
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    auto* mgr = new LogMgr();
    atexit(&LogMgr::exitHandler);
    sInstance.store(mgr, std::memory_order_release);
    return mgr;
  }();
  return instance;
}

LogMgr::LogMgr()
    : mLogLevel(LOG_LOW),
      mGate(kNoLevel),
      mLogCtx(nullptr),
      mQueue(nullptr),
      mSinks{},
      mFileSink(new FileLogger()),
      mLoggingPid(0) {
  Logger* io = new IOLogger();
  Logger* diag = new DiagLogger();
  mLoggers.emplace(LOG_TYPE_IO, io);
  mLoggers.emplace(LOG_TYPE_FILE, mFileSink);
  mLoggers.emplace(LOG_TYPE_DIAG, diag);
  mSinks[kStdoutEntry] = {io, io->useLoggingThread()};
  mSinks[1] = {mFileSink, mFileSink->useLoggingThread()};
  mSinks[2] = {diag, diag->useLoggingThread()};
}

void LogMgr::exitHandler() {
  LogMgr* mgr = sInstance.load(std::memory_order_acquire);
  if (mgr != nullptr) mgr->shutdown();
}

void LogMgr::shutdown() {
  std::lock_guard<std::mutex> lock(mConfigMutex);
  LineQueue* queue = mQueue.load(std::memory_order_relaxed);
  // A forked child that exits has no logging thread, and the file and its
  // queued lines are its parent's.
  if (queue != nullptr && getpid() != mLoggingPid) return;
  if (queue != nullptr && queue->stop(kExitFlushLimit)) {
    // The logging thread has left its callback: joining it is immediate.
    delete mLogCtx.exchange(nullptr);
  }
  // Also when the logging thread is stalled in a write: from here on it
  // encrypts nothing, so OpenSSL's clean-up may follow.
  mFileSink->close();
  updateGate();
}

void LogMgr::logLine(log_level level, const char* file, unsigned int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlogLine(level, file, line, format, ap);
  va_end(ap);
}

void LogMgr::vlogLine(log_level level, const char* file, unsigned int line, const char* format, va_list ap) {
  if (!isLoggable(level) || format == nullptr) return;
  constexpr size_t kSinks = sizeof(mSinks) / sizeof(mSinks[0]);
  bool enabled[kSinks];
  bool directSink = false;
  bool threadSink = false;
  for (size_t i = 0; i < kSinks; ++i) {
    enabled[i] = mSinks[i].sink->isEnabled();
    if (enabled[i]) (mSinks[i].onLoggingThread ? threadSink : directSink) = true;
  }
  LineQueue* queue = threadSink ? mQueue.load(std::memory_order_acquire) : nullptr;
  if (!directSink) {
    if (queue != nullptr) queueLine(*queue, level, file, line, format, ap);
    return;
  }
  ThreadLogState& state = threadLogState();
  int tid = cachedTid(state);
  const bool toStdout = enabled[kStdoutEntry];
  timeval now;
  if (toStdout || queue != nullptr) gettimeofday(&now, nullptr);
  // The message goes into the thread's buffer, which every sink gets; the
  // standard-output line is made here around it.
  int n = formatMessage(logBuf, sizeof(logBuf), format, ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof(logBuf) ? static_cast<size_t>(n) : sizeof(logBuf) - 1;
  stripNewline(logBuf, len);
  len = strnlen(logBuf, len);  // what every sink prints: up to a zero the arguments put in
  logBuf[len] = '\0';
  file = baseName(file);

  if (toStdout) {
    char text[IOLogger::kMaxLineLen];
    size_t start = linePrefix(state, now);
    memcpy(text, state.prefix, sizeof(state.prefix));  // whole: a copy of fixed size takes a few moves
    text[0] = l2c[level];
    LineWriter out(text, sizeof(text));
    out.wrote(start);
    out.put(logBuf, len);
    putLineSuffix(out, file, line);
    IOLogger::writeLine(text, out.finish());
  }
  for (size_t i = 0; i < kSinks; ++i) {
    if (i != kStdoutEntry && enabled[i] && !mSinks[i].onLoggingThread) {
      mSinks[i].sink->doLog(level, logBuf, file, line, tid, nullptr);
    }
  }
  if (queue == nullptr) return;
  // A full queue refuses the line at once: it is lost for the file only.
  queue->push(level, file, line, tid, now, logBuf, len);
}

void LogMgr::queueLine(LineQueue& queue, log_level level, const char* file, unsigned int line, const char* format,
                       va_list ap) {
  // The slot is taken before the line is made in it, so that a full queue
  // drops the line before any work is spent on it, and a line made is
  // never dropped.
  LineQueue::Reservation reservation;
  if (!queue.reserve(&reservation)) return;
  QueuedLine& slot = *reservation.slot;
  int n = formatMessage(slot.msg, sizeof(slot.msg), format, ap);
  if (n < 0) {
    slot.withdrawn = true;
  } else {
    stripNewline(slot.msg, static_cast<size_t>(n) < sizeof(slot.msg) ? static_cast<size_t>(n) : sizeof(slot.msg) - 1);
    slot.level = level;
    slot.tid = cachedTid();
    slot.line = line;
    slot.file = baseName(file);
    gettimeofday(&slot.time, nullptr);
  }
  queue.publish(reservation);
}

void LogMgr::writeQueuedLines(LineQueue& queue) {
  char timestamp[25];
  for (;;) {
    // Idle with lines not yet synced: wakes up to sync them in time.
    LineQueue::Wake wake = queue.waitForLine(mFileSink->syncDeadline());
    if (wake == LineQueue::Wake::kStopped) break;
    if (wake == LineQueue::Wake::kDeadline) {
      mFileSink->syncIfDue();
      continue;
    }
    queue.takeReady([&](const QueuedLine& queued) {
      timeval time = queued.time;
      getTimestamp(timestamp, sizeof(timestamp), &time);
      for (const SinkEntry& entry : mSinks) {
        if (!entry.onLoggingThread || !entry.sink->isEnabled()) continue;
        if (entry.sink == mFileSink) {
          mFileSink->addLine(queued.level, queued.msg, queued.file, queued.line, queued.tid, timestamp);
        } else {
          entry.sink->doLog(queued.level, queued.msg, queued.file, queued.line, queued.tid, timestamp);
        }
      }
    });
    // Nothing waits any more: what was gathered goes to the file now.
    mFileSink->flush();
    queue.markWritten();
  }
  queue.finish();
}

void LogMgr::doLogEv(Event* ev) {
  if (ev == nullptr || ev->getId() != LogEvent::kId) return;
  auto* line = dynamic_cast<LogEvent*>(ev);
  if (line == nullptr) return;
  char timestamp[25];
  getTimestamp(timestamp, sizeof(timestamp), &line->mTime);
  for (const SinkEntry& entry : mSinks) {
    if (!entry.onLoggingThread || !entry.sink->isEnabled()) continue;
    entry.sink->doLog(line->mLevel, line->mMsg.c_str(), line->mFile, line->mLine, line->mTid, timestamp);
  }
}

bool LogMgr::flush() {
  LineQueue* queue = mQueue.load(std::memory_order_acquire);
  if (queue == nullptr) return true;
  if (!queue->waitWritten(kExitFlushLimit)) return false;
  mFileSink->sync();
  return true;
}

void LogMgr::setSyncInterval(std::chrono::milliseconds interval) { mFileSink->setSyncInterval(interval); }

std::chrono::milliseconds LogMgr::syncInterval() const { return mFileSink->syncInterval(); }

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
    startLoggingThread();
  }
  updateGate();
}

void LogMgr::startLoggingThread() {
  auto* queue = new LineQueue(queueLimit);
  auto* ctx = new Context(queueLimit);
  auto* run = new Event(0, 0);
  run->setCallback([this, queue](Event*) { writeQueuedLines(*queue); }, nullptr);
  ctx->queueEvent(run);
  mLoggingPid = getpid();
  mQueue.store(queue, std::memory_order_release);
  mLogCtx.store(ctx, std::memory_order_release);
}

void LogMgr::disableLog(log_type type) {
  if (type > LOG_TYPE_ALL) return;
  std::lock_guard<std::mutex> lock(mConfigMutex);
  for (const auto& entry : mLoggers) {
    if (entry.second != nullptr && (type == LOG_TYPE_ALL || entry.first == type)) entry.second->disable();
  }
  updateGate();
}

void LogMgr::setLogLevel(log_level level) {
  std::lock_guard<std::mutex> lock(mConfigMutex);
  mLogLevel.store(level, std::memory_order_relaxed);
  updateGate();
}

void LogMgr::updateGate() {
  bool any = false;
  for (const SinkEntry& entry : mSinks) any = any || entry.sink->isEnabled();
  int threshold = mLogLevel.load(std::memory_order_relaxed);
  mGate.store(any ? (threshold > 0 ? threshold : 0) : kNoLevel, std::memory_order_relaxed);
}

void LogMgr::getTimestamp(char* buf, unsigned int size, timeval* tv) {
  timeval now;
  if (tv == nullptr) {
    gettimeofday(&now, nullptr);
    tv = &now;
  }
  char text[kTimeTextSize];
  size_t len = timeText(text, *tv, threadLogState());
  if (size == 0) return;
  size_t n = size - 1 < len ? size - 1 : len;
  memcpy(buf, text, n);
  buf[n] = '\0';
}

void LogMgr::setNumLogFiles(int n) { numLogFiles = (n >= 0 && n <= 31) ? static_cast<uint8_t>(n) : 32; }

void LogMgr::setLogFileSize(int megabytes) {
  uint32_t mb = static_cast<uint32_t>(megabytes);
  logFileSize = (mb < 1024u ? mb : 1024u) << 20;
}

void LogMgr::setProcessName(std::string name) { processName = std::move(name); }

}  // namespace Vexa
