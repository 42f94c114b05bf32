// The encrypted rotating log-file sink.
#include "vexa/FileLogger.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/Log.h"
#include "utils/LogUtil.h"
#include "vexa/Escape.h"
#include "vexa/LogMgr.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/FileLogger";

// The directory part of a file's path ("." for a bare name).
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
// A failed wrapping leaves the wrapped key all zero; records under such a
// key could never be read back.
bool hasWrappedKey(const Crypt& crypt) {
  const unsigned char* key = crypt.getEncryptedAESKey();
  return std::any_of(key, key + Crypt::kWrappedKeyLen, [](unsigned char b) { return b != 0; });
}

// Writes all len bytes to fd; *written tells how many made it.
bool writeAll(int fd, const unsigned char* buf, size_t len, size_t* written) {
  *written = 0;
  while (*written < len) {
    ssize_t n = write(fd, buf + *written, len - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *written += static_cast<size_t>(n);
  }
  return true;
}

// The bytes of the whole records at the head of batch that fit in limit.
size_t wholeRecords(const unsigned char* batch, size_t batchLen, size_t limit, uint32_t* count) {
  size_t end = 0;
  *count = 0;
  while (end < batchLen) {
    uint32_t cipherLen;
    memcpy(&cipherLen, batch + end, sizeof(cipherLen));
    size_t next = end + FileLogger::kRecordHeaderLen + cipherLen;
    if (next > limit) break;
    end = next;
    ++*count;
  }
  return end;
}

bool laterThan(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

constexpr int kMaxLogFiles = 32;
}  // namespace

const char* FileLogger::logFilePath = "/data/vendor/vexad/vexad.log";

FileLogger::FileLogger()
    : mFp(nullptr),
      mBasePath(logFilePath != nullptr ? logFilePath : ""),
      mBytesWritten(0),
      mFileSeq(0),
      mHasKey(false),
      mWrappedKey{},
      mLineBuf{},
      mBatch(new unsigned char[kBatchLen]),
      mBatchLen(0),
      mBatchRecords(0),
      mDirPath(directoryOf(mBasePath)),
      mUnsynced(false),
      mLastSync(),
      mSyncFailing(false),
      mSyncIntervalMs(kDefaultSyncInterval.count()),
      mFailedSyncs(0),
      mClosed(false),
      mDropped(0) {
  mUseLoggingThread.store(1, std::memory_order_relaxed);
  // OpenSSL cleans up at exit in a handler of its own. Started here (with an
  // option: a call without one may return before registering it), before
  // the log manager that holds this sink is complete, that handler runs after
  // the manager's destruction, so the logging thread never encrypts with a
  // library already torn down nor leaves its per-thread state behind.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
}

FileLogger::~FileLogger() {
  std::lock_guard<std::mutex> lock(mLock);
  writeGathered();
  closeFile();
}

void FileLogger::enable() {
  std::lock_guard<std::mutex> lock(mLock);
  if (mFp == nullptr) {
    {
      std::lock_guard<std::mutex> cryptLock(mCryptLock);
      if (mClosed) return;
      mCrypt = std::make_unique<Crypt>(RSA_KEY_FILE, nullptr, nullptr);
      mHasKey = hasWrappedKey(*mCrypt);
      if (!mHasKey) return;
      memcpy(mWrappedKey, mCrypt->getEncryptedAESKey(), Crypt::kWrappedKeyLen);
    }
    setStartingFileSeq();
    openNextLogFile();
    if (mFp == nullptr) return;
  }
  Logger::enable();
}

void FileLogger::disable() { Logger::disable(); }

void FileLogger::close() {
  Logger::disable();
  {
    std::lock_guard<std::mutex> cryptLock(mCryptLock);
    mCrypt.reset();
    mClosed = true;
  }
  // A logging thread stalled in a write holds mLock: its file stays open.
  std::unique_lock<std::mutex> lock(mLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  writeGathered();
  closeFile();
}

void FileLogger::setStartingFileSeq() {
  const int count = std::min<int>(LogMgr::numLogFiles, kMaxLogFiles);
  struct stat st[kMaxLogFiles];
  for (int i = 0; i < count; ++i) {
    if (stat((mBasePath + std::to_string(i)).c_str(), &st[i]) != 0) {
      mFileSeq = static_cast<uint8_t>(i);
      return;
    }
  }
  timespec best{0, 0};
  for (int i = 0; i < count; ++i) {
    if (laterThan(st[i].st_mtim, best)) best = st[i].st_mtim;
  }
  mFileSeq = 0;
  if (best.tv_sec == 0 && best.tv_nsec == 0) return;
  // Files written within one clock tick share a time. Rotation writes them
  // in index order, so the newest of them is the one whose successor is
  // not among them; when all share it, the one still below the size limit
  // (the others were left when they reached it).
  auto newest = [&](int i) { return !laterThan(best, st[i].st_mtim); };
  int pick = -1;
  for (int i = 0; i < count && pick < 0; ++i) {
    if (newest(i) && !newest((i + 1) % count)) pick = i;
  }
  for (int i = 0; i < count && pick < 0; ++i) {
    if (static_cast<uint64_t>(st[i].st_size) < LogMgr::logFileSize) pick = i;
  }
  if (pick < 0) pick = count - 1;
  mFileSeq = static_cast<uint8_t>(pick + 1 < count ? pick + 1 : 0);
}

void FileLogger::openNextLogFile() {
  const std::string name = mBasePath + std::to_string(mFileSeq);
  mFileSeq = static_cast<uint8_t>(mFileSeq + 1 < LogMgr::numLogFiles ? mFileSeq + 1 : 0);
  // The finished file is on the disk before the next one (in a full
  // rotation the oldest, which may hold lines too) is truncated.
  closeFile();
  mode_t previous = umask(027);
  mFp = fopen(name.c_str(), "w+e");
  umask(previous);
  mFileName = name;
  mBytesWritten = 0;
  writeRsaEncryptedAesKey();
}

void FileLogger::writeRsaEncryptedAesKey() {
  if (!mHasKey || mFp == nullptr) return;
  size_t written = 0;
  if (writeAll(fileno(mFp), mWrappedKey, Crypt::kWrappedKeyLen, &written)) {
    mBytesWritten = Crypt::kWrappedKeyLen;
    // The key and the file's name are on the disk before any record.
    if (mSyncIntervalMs.load(std::memory_order_relaxed) >= 0) {
      syncLocked();
      syncDirectory();
    }
  } else {
    cutBackTo(0);  // the next flush writes the key again before its records
  }
}

void FileLogger::cutBackTo(off_t length) {
  int fd = fileno(mFp);
  if (ftruncate(fd, length) == 0 && lseek(fd, length, SEEK_SET) == length) {
    mBytesWritten = static_cast<uint32_t>(length);
    return;
  }
  // A file that cannot be cut back would keep a torn record: stop using it.
  closeFile();
  mBytesWritten = 0;
}

void FileLogger::closeFile() {
  if (mFp == nullptr) return;
  if (mUnsynced && mSyncIntervalMs.load(std::memory_order_relaxed) >= 0) syncLocked();
  fclose(mFp);
  mFp = nullptr;
  mUnsynced = false;
}

void FileLogger::setSyncInterval(std::chrono::milliseconds interval) {
  mSyncIntervalMs.store(interval.count() < 0 ? kNeverSync.count() : interval.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds FileLogger::syncInterval() const {
  return std::chrono::milliseconds(mSyncIntervalMs.load(std::memory_order_relaxed));
}

std::chrono::steady_clock::time_point FileLogger::syncDeadline() {
  const int64_t interval = mSyncIntervalMs.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mLock);
  if (!mUnsynced || interval < 0) return std::chrono::steady_clock::time_point::max();
  return mLastSync + std::chrono::milliseconds(interval);
}

void FileLogger::syncIfDue() {
  const int64_t interval = mSyncIntervalMs.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mLock);
  if (mUnsynced && interval >= 0 &&
      std::chrono::steady_clock::now() - mLastSync >= std::chrono::milliseconds(interval)) {
    syncLocked();
  }
}

void FileLogger::sync() {
  std::lock_guard<std::mutex> lock(mLock);
  if (mUnsynced && mSyncIntervalMs.load(std::memory_order_relaxed) >= 0) syncLocked();
}

void FileLogger::wrote() {
  mUnsynced = true;
  const int64_t interval = mSyncIntervalMs.load(std::memory_order_relaxed);
  if (interval == 0 ||
      (interval > 0 && std::chrono::steady_clock::now() - mLastSync >= std::chrono::milliseconds(interval))) {
    syncLocked();
  }
}

void FileLogger::syncLocked() {
  mLastSync = std::chrono::steady_clock::now();
  mUnsynced = false;
  if (mFp != nullptr) syncDescriptor(fileno(mFp), true, mFileName);
}

void FileLogger::syncDirectory() {
  int fd = open(mDirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    syncFailed("open", mDirPath, errno);
    return;
  }
  syncDescriptor(fd, false, mDirPath);
  ::close(fd);
}

void FileLogger::syncDescriptor(int fd, bool dataOnly, const std::string& path) {
  int rc;
  do {
    rc = dataOnly ? fdatasync(fd) : fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // A FIFO or a device that cannot be synced has nothing to lose in a power cut.
  if (rc != 0 && errno != EINVAL && errno != EROFS) {
    syncFailed(dataOnly ? "fdatasync" : "fsync", path, errno);
  } else {
    mSyncFailing = false;
  }
}

void FileLogger::syncFailed(const char* call, const std::string& path, int err) {
  mFailedSyncs.fetch_add(1, std::memory_order_relaxed);
  // Said once per run of failures; each one is counted.
  if (mSyncFailing) return;
  mSyncFailing = true;
  VEXA_LOG(LOG_ERROR, "sync(): %s of %s failed, lines written since the last sync may be lost [%d - %s]", call,
           escapeText(path).c_str(), err, ErrnoStr(err).c_str());
}

void FileLogger::flush() {
  std::lock_guard<std::mutex> lock(mLock);
  writeGathered();
}

void FileLogger::writeGathered() {
  if (mBatchLen == 0) return;
  const uint32_t records = mBatchRecords;
  const uint32_t len = mBatchLen;
  mBatchLen = 0;
  mBatchRecords = 0;
  if (mFp != nullptr && mBytesWritten == 0) writeRsaEncryptedAesKey();
  if (mFp == nullptr || mBytesWritten == 0) {
    mDropped.fetch_add(records, std::memory_order_relaxed);
    return;
  }
  size_t written = 0;
  if (writeAll(fileno(mFp), mBatch.get(), len, &written)) {
    mBytesWritten += len;
    wrote();
    return;
  }
  uint32_t whole = 0;
  size_t keep = wholeRecords(mBatch.get(), len, written, &whole);
  mDropped.fetch_add(records - whole, std::memory_order_relaxed);
  cutBackTo(static_cast<off_t>(mBytesWritten + keep));
  if (mFp != nullptr && keep > 0) wrote();
}

void FileLogger::appendRecord(log_level level, const char* message, const char* file, unsigned int line, int tid,
                              const char* timestamp) {
  char now[25];
  if (timestamp == nullptr) {
    LogMgr::getTimestamp(now, sizeof(now), nullptr);
    timestamp = now;
  }
  size_t n = formatLogLine(mLineBuf, sizeof(mLineBuf), LogMgr::l2c[level], timestamp, static_cast<unsigned int>(tid),
                           message, file, line);
  unsigned int len = static_cast<unsigned int>(std::min<size_t>(n, kMaxLineLen));
  if (mBatchLen + kRecordHeaderLen + len > kBatchLen) writeGathered();

  unsigned char* record = mBatch.get() + mBatchLen;
  int encrypted = -1;
  {
    std::lock_guard<std::mutex> cryptLock(mCryptLock);
    if (mCrypt != nullptr && mCrypt->generateAesIV() == 0) {
      encrypted = mCrypt->encryptDataWithAesGcm(reinterpret_cast<unsigned char*>(mLineBuf), len,
                                                record + kRecordHeaderLen);
      memcpy(record + 4, mCrypt->mAesIv, Crypt::kGcmIvLen);
      memcpy(record + 4 + Crypt::kGcmIvLen, mCrypt->mAesTag, Crypt::kTagLen);
    }
  }
  if (encrypted < 0) {
    mDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint32_t recordLen = static_cast<uint32_t>(encrypted);
  memcpy(record, &recordLen, sizeof(recordLen));
  mBatchLen += kRecordHeaderLen + recordLen;
  ++mBatchRecords;
  if (mBytesWritten + mBatchLen >= LogMgr::logFileSize) {
    writeGathered();
    if (mFp != nullptr && mBytesWritten >= LogMgr::logFileSize) openNextLogFile();
  }
}

void FileLogger::addLine(log_level level, const char* message, const char* file, unsigned int line, int tid,
                         const char* timestamp) {
  if (static_cast<unsigned int>(level) > LOG_ERROR) return;
  std::lock_guard<std::mutex> lock(mLock);
  if (mFp == nullptr) return;
  appendRecord(level, message, file, line, tid, timestamp);
}

void FileLogger::doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
                       const char* timestamp) {
  addLine(level, message, file, line, tid, timestamp);
  flush();
}

}  // namespace Vexa
