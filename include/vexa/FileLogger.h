// The encrypted rotating log-file sink. Files are named logFilePath plus a
// decimal index 0..numLogFiles-1 and used in turn. Each file starts with the
// sink's AES-256 key wrapped with RSA-OAEP under filePubKey (512 bytes);
// each line then becomes one record: a 4-byte native-order length N, the
// 12-byte GCM IV, the 16-byte GCM tag and N bytes of AES-256-GCM ciphertext
// of the line "%c %12s %u %s [%s:%u]\n". LogReader.h reads them back.
//
// Durability: after a write, once the sync interval has passed since the
// last sync, the file's data is synced (fdatasync); a write that comes
// sooner is synced when the interval ends, so no line stays in the page
// cache longer than the interval after it was written. A rotation syncs the
// finished file before the next is opened, and the new file's key and its
// directory entry before any record goes in; flush() of the log manager
// and close() sync what was written.
//
// Thread safety: LogMgr calls doLog, addLine and flush only from its logging
// thread; enable and disable come from the configuring thread, close from
// the exit handler. A lock of the sink's own keeps enable and the write path
// apart, so that no record reaches a file before its key.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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
  static constexpr unsigned int kBatchLen = 64 * 1024;  // records gathered for one write
  static constexpr std::chrono::milliseconds kDefaultSyncInterval{1000};
  // A sync interval that never syncs, not even at rotation or close.
  static constexpr std::chrono::milliseconds kNeverSync{-1};

  FileLogger();
  // Writes what addLine gathered and closes the file.
  ~FileLogger() override;

  // With no file open: makes a new key (Crypt in RSA_KEY_FILE mode), picks
  // the start index and opens that file. Stays disabled when no file could
  // be opened or the key could not be wrapped. With a file open: resumes in
  // it.
  void enable() override;
  // Stops accepting lines; the file stays open for the next enable.
  void disable() override;
  // Encrypts one line as a record and writes it at once (behind any lines
  // addLine gathered), rotating once the file reaches logFileSize.
  void doLog(log_level level, const char* message, const char* file, unsigned int line, int tid,
             const char* timestamp) override;
  // For the logging thread when several lines wait: encrypts one line into
  // the records gathered for the next flush. They are written earlier when
  // the gathering buffer is full or the line ends the file.
  void addLine(log_level level, const char* message, const char* file, unsigned int line, int tid,
               const char* timestamp);
  // Writes the gathered records with one system call. A record is either
  // whole in the file or not there: after a failed or short write the file
  // is cut back to the end of the last whole record, and the lines not
  // written count as dropped.
  void flush();
  // For process exit: releases the key, so that no line is encrypted any
  // more, and closes the file unless a write is in progress (a stalled
  // disk). Never waits for a write. Lines after it are dropped.
  void close();
  // Lines the sink was given but could not write (failed writes, failed
  // encryption, close).
  uint64_t droppedLines() const { return mDropped.load(std::memory_order_relaxed); }

  // Longest time a written line waits for its sync; 0 syncs after every
  // write, kNeverSync (any negative value) never.
  void setSyncInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds syncInterval() const;
  // For the logging thread: when the next sync falls due (the end of the
  // interval after the last sync), or time_point::max() when everything
  // written is synced.
  std::chrono::steady_clock::time_point syncDeadline();
  // Syncs what was written when its deadline has come (logging thread).
  void syncIfDue();
  // Syncs what was written, now.
  void sync();
  // Syncs that failed (an I/O error: their lines may be lost in a power cut).
  uint64_t failedSyncs() const { return mFailedSyncs.load(std::memory_order_relaxed); }

  // The steps of enable and doLog; not locked, so not for use while another
  // thread may log through the sink.
  // Picks the first missing index, else the one after the newest file by
  // full modification time; among files of equal time the newest is the
  // last of them in rotation order.
  void setStartingFileSeq();
  // Closes the current file and opens (truncating) the next in the
  // rotation, mode 0640, writing the wrapped key at its head.
  void openNextLogFile();
  // Writes the 512-byte wrapped key to the current file.
  void writeRsaEncryptedAesKey();

 private:
  // Formats and encrypts one line onto the gathered records; mLock held.
  void appendRecord(log_level level, const char* message, const char* file, unsigned int line, int tid,
                    const char* timestamp);
  // Writes the gathered records (flush without the lock); mLock held.
  void writeGathered();
  // Cuts the current file back to length after a failed write; mLock held.
  // Closes the file when even that fails.
  void cutBackTo(off_t length);
  // After a write: syncs at once when the interval has passed; mLock held.
  void wrote();
  // Syncs the written data of the current file; mLock held.
  void syncLocked();
  // Syncs the directory of the files (a new file's entry); mLock held.
  void syncDirectory();
  // fdatasync (dataOnly) or fsync of fd, path naming it in the error line;
  // mLock held.
  void syncDescriptor(int fd, bool dataOnly, const std::string& path);
  // Counts a failed sync and logs the first of a run; mLock held.
  void syncFailed(const char* call, const std::string& path, int err);
  // Syncs and closes the current file; mLock held.
  void closeFile();

  // serialises enable and the write path: guards the fields below but mCrypt.
  // On a cache line of its own: the logging thread takes it for every line,
  // while every logging thread reads the sink's enabled flag above it.
  alignas(64) std::mutex mLock;
  FILE* mFp;  // writes go to its descriptor, one per flush
  std::string mFileName;  // the name mFp was opened with
  std::string mBasePath;
  uint32_t mBytesWritten;  // whole bytes in the current file, header included
  uint8_t mFileSeq;        // index of the next file to open
  bool mHasKey;            // mWrappedKey holds this life's wrapped key
  unsigned char mWrappedKey[Crypt::kWrappedKeyLen];
  char mLineBuf[kMaxLineLen + 1];
  std::unique_ptr<unsigned char[]> mBatch;  // gathered records, kBatchLen bytes
  uint32_t mBatchLen;                       // bytes gathered
  uint32_t mBatchRecords;                   // records gathered
  std::string mDirPath;                     // the directory of the files, for syncing their entries
  bool mUnsynced;                           // written since the last sync
  std::chrono::steady_clock::time_point mLastSync;
  bool mSyncFailing;  // the last sync failed (it was logged)
  std::atomic<int64_t> mSyncIntervalMs;
  std::atomic<uint64_t> mFailedSyncs;

  std::mutex mCryptLock;  // guards mCrypt and mClosed; held only while encrypting, never over a write
  std::unique_ptr<Crypt> mCrypt;
  bool mClosed;

  std::atomic<uint64_t> mDropped;
};

}  // namespace Vexa
