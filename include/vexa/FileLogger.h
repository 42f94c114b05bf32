// The encrypted rotating log-file sink. Files are named logFilePath plus a
// decimal index 0..numLogFiles-1 and used in turn. Each file starts with the
// sink's AES-256 key wrapped with RSA-OAEP under filePubKey (512 bytes);
// each line then becomes one record: a 4-byte native-order length N, the
// 12-byte GCM IV, the 16-byte GCM tag and N bytes of AES-256-GCM ciphertext
// of the line "%c %12s %u %s [%s:%u]\n". LogReader.h reads them back.
//
// Thread safety: LogMgr calls doLog only from its logging thread; enable and
// disable come from the configuring thread. A lock of the sink's own keeps
// enable and doLog apart, so that no record reaches a file before its key.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "vexa/Crypt.h"
#include "vexa/Export.h"
#include "vexa/Logger.h"

namespace Vexa {

class VEXA_EXPORT FileLogger : public Logger {
 public:
  // Base path of the log files, read when the sink is constructed (set it
  // before the first LogMgr::getInstance()).
  static const char* logFilePath;

  static constexpr unsigned int kRecordHeaderLen = 32;  // length, IV, tag
  static constexpr unsigned int kMaxLineLen = 999;      // longer lines are cut

  FileLogger();
  // Closes the file.
  ~FileLogger() override;

  // With no file open: makes a new key (Crypt in RSA_KEY_FILE mode), picks
  // the start index and opens that file. Stays disabled when no file could
  // be opened or the key could not be wrapped. With a file open: resumes in
  // it.
  void enable() override;
  // Stops accepting lines; the file stays open for the next enable.
  void disable() override;
  // Encrypts one line as a record, writes and flushes it, and rotates once
  // the file reaches logFileSize. Lines are lost silently on failure.
  void doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
             const char* timestamp) override;

  // The steps of enable and doLog; not locked, so not for use while another
  // thread may log through the sink.
  // Picks the first missing index, else the one after the newest file.
  void setStartingFileSeq();
  // Closes the current file and opens (truncating) the next in the
  // rotation, mode 0640, writing the wrapped key at its head.
  void openNextLogFile();
  // Writes the 512-byte wrapped key to the current file and flushes.
  void writeRsaEncryptedAesKey();

 private:
  std::mutex mLock;  // serialises enable and doLog: guards every field below
  FILE* mFp;
  std::string mBasePath;
  uint32_t mBytesWritten;  // current file, header included
  uint8_t mFileSeq;        // index of the next file to open
  std::unique_ptr<Crypt> mCrypt;
  char mLineBuf[kMaxLineLen + 1];
  unsigned char mRecord[kRecordHeaderLen + 1008];
};

}  // namespace Vexa
