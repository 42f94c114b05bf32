// The encrypted rotating log-file sink.
#include "vexa/FileLogger.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "vexa/LogMgr.h"

namespace Vexa {

namespace {
// A failed wrapping leaves the wrapped key all zero; records under such a
// key could never be read back.
bool hasWrappedKey(const Crypt& crypt) {
  const unsigned char* key = crypt.getEncryptedAESKey();
  return std::any_of(key, key + Crypt::kWrappedKeyLen, [](unsigned char b) { return b != 0; });
}
}  // namespace

const char* FileLogger::logFilePath = "/data/vendor/vexad/vexad.log";

FileLogger::FileLogger()
    : mFp(nullptr),
      mBasePath(logFilePath != nullptr ? logFilePath : ""),
      mBytesWritten(0),
      mFileSeq(0),
      mLineBuf{},
      mRecord{} {
  mUseLoggingThread.store(1, std::memory_order_relaxed);
  // OpenSSL cleans up at exit in a handler of its own. Started here (with an
  // option: a call without one may return before registering it), before
  // the log manager that holds this sink is complete, that handler runs after
  // the manager's destruction, so the logging thread never encrypts with a
  // library already torn down nor leaves its per-thread state behind.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
}

FileLogger::~FileLogger() {
  if (mFp != nullptr) fclose(mFp);
}

void FileLogger::enable() {
  std::lock_guard<std::mutex> lock(mLock);
  if (mFp == nullptr) {
    mCrypt = std::make_unique<Crypt>(RSA_KEY_FILE, nullptr, nullptr);
    if (!hasWrappedKey(*mCrypt)) return;
    setStartingFileSeq();
    openNextLogFile();
    if (mFp == nullptr) return;
  }
  Logger::enable();
}

void FileLogger::disable() { Logger::disable(); }

void FileLogger::setStartingFileSeq() {
  time_t bestTime = 0;
  int bestIndex = -1;
  for (int i = 0; i < LogMgr::numLogFiles; ++i) {
    struct stat st;
    if (stat((mBasePath + std::to_string(i)).c_str(), &st) != 0) {
      mFileSeq = static_cast<uint8_t>(i);
      return;
    }
    if (st.st_mtime > bestTime) {
      bestTime = st.st_mtime;
      bestIndex = i;
    }
  }
  int next = bestIndex + 1;
  mFileSeq = static_cast<uint8_t>(next < LogMgr::numLogFiles ? next : 0);
}

void FileLogger::openNextLogFile() {
  std::string name = mBasePath + std::to_string(mFileSeq);
  mFileSeq = static_cast<uint8_t>(mFileSeq + 1 < LogMgr::numLogFiles ? mFileSeq + 1 : 0);
  if (mFp != nullptr) fclose(mFp);
  mode_t previous = umask(027);
  mFp = fopen(name.c_str(), "w+e");
  umask(previous);
  mBytesWritten = 0;
  writeRsaEncryptedAesKey();
}

void FileLogger::writeRsaEncryptedAesKey() {
  if (mCrypt == nullptr || mFp == nullptr) return;
  mBytesWritten += static_cast<uint32_t>(fwrite(mCrypt->getEncryptedAESKey(), 1, Crypt::kWrappedKeyLen, mFp));
  fflush(mFp);
}

void FileLogger::doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
                       const char* timestamp) {
  if (static_cast<unsigned int>(level) > LOG_ERROR) return;
  std::lock_guard<std::mutex> lock(mLock);
  if (mFp == nullptr || mCrypt == nullptr) return;
  char now[25];
  if (timestamp == nullptr) {
    LogMgr::getTimestamp(now, sizeof(now), nullptr);
    timestamp = now;
  }
  int n = snprintf(mLineBuf, sizeof(mLineBuf), "%c %12s %u %s [%s:%u]\n", LogMgr::l2c[level], timestamp,
                   static_cast<unsigned int>(tid), message != nullptr ? message : "", file != nullptr ? file : "",
                   line);
  if (n < 0) return;
  unsigned int len = std::min(static_cast<unsigned int>(n), kMaxLineLen);

  unsigned char* cipherText = mRecord + kRecordHeaderLen;
  if (mCrypt->generateAesIV() != 0) return;
  int encrypted = mCrypt->encryptDataWithAesGcm(reinterpret_cast<unsigned char*>(mLineBuf), len, cipherText);
  if (encrypted < 0) return;

  uint32_t recordLen = static_cast<uint32_t>(encrypted);
  memcpy(mRecord, &recordLen, sizeof(recordLen));
  memcpy(mRecord + 4, mCrypt->mAesIv, Crypt::kGcmIvLen);
  memcpy(mRecord + 4 + Crypt::kGcmIvLen, mCrypt->mAesTag, Crypt::kTagLen);
  mBytesWritten += static_cast<uint32_t>(fwrite(mRecord, 1, kRecordHeaderLen, mFp));
  mBytesWritten += static_cast<uint32_t>(fwrite(cipherText, 1, recordLen, mFp));
  fflush(mFp);
  if (mBytesWritten >= LogMgr::logFileSize) openNextLogFile();
}

}  // namespace Vexa
