// Reading back the encrypted log files that FileLogger writes: unwraps each
// file's AES key with the RSA private key that matches filePubKey, checks
// every record's GCM tag and hands the plaintext lines over in order. A file
// is read only up to its size when measured, and never past its end;
// reading stops at the first bad record, since the framing after it cannot
// be trusted. A file still being written can be read in steps, each picking
// up the records completed since the last.
//
// A crash leaves two kinds of end that are not damage: an empty file (the
// rotation had opened it, its key had not reached the disk) and, after a
// power cut, zero bytes where the file's size reached the disk before its
// data did. The first is EMPTY, not a failure; the second ends the file at
// the record it reaches into, reported as cut short (ZERO_TAIL).
//
// Thread safety: a LogReader holds one Crypt and is used by one thread at a
// time; the static operations may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vexa/Crypt.h"
#include "vexa/Export.h"

namespace Vexa {

enum class LogReadStatus : int {
  OK = 0,        // every record read and authenticated
  OPEN_FAILED,   // the file could not be opened (error number in err)
  SHORT_HEADER,  // shorter than the 512-byte wrapped key
  WRONG_KEY,     // the private key does not unwrap the file's key
  TRUNCATED,     // a record runs past the end of the file (a write cut short)
  BAD_LENGTH,    // a record claims more than the longest line, or none
  BAD_TAG,       // a record fails its authentication tag
  READ_FAILED,   // an I/O error (error number in err)
  NOT_REGULAR,   // not a regular file (a FIFO, socket or device), refused unread
  EMPTY,         // 0 bytes: no key and no records; not a failure
  ZERO_TAIL,     // the key header or a record runs into zero bytes that last to the end (cut short)
};

struct LogReadResult {
  LogReadStatus status = LogReadStatus::OK;
  uint64_t offset = 0;    // where the problem starts: the bad record's first byte
  uint64_t size = 0;      // file size when measured, before reading
  size_t lines = 0;       // good lines handed over before stopping
  uint32_t length = 0;    // the length field of a BAD_LENGTH record
  int err = 0;            // error number for OPEN_FAILED and READ_FAILED
  uint64_t zeroFrom = 0;  // ZERO_TAIL: where the zero bytes start
};

class VEXA_EXPORT LogReader {
 public:
  static constexpr int kMaxLogFiles = 32;  // most files in a rotated set

  // Receives one decrypted line (its newline included, no terminator).
  using LineHandler = std::function<void(const char* line, size_t len)>;

  // privKeyPem: PEM text of the RSA private key (PKCS#1 or PKCS#8).
  explicit LogReader(std::string privKeyPem);
  // Wipes the key text.
  ~LogReader();

  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // False when the text given to the constructor holds no RSA private key.
  bool hasKey() const;
  // Decrypts one log file, calling onLine for each good record in order,
  // up to the first bad one (an empty onLine only counts them). The result
  // tells what stopped the reading.
  LogReadResult readFile(const std::string& path, const LineHandler& onLine);
  // Reads an open log file as readFile does, from offset (0 for the start,
  // else a record boundary such as the offset where an earlier call stopped)
  // up to the file's size now, through its descriptor at those offsets (the
  // stream's position and buffer are left alone). For a file still being
  // written, TRUNCATED, SHORT_HEADER, EMPTY or ZERO_TAIL may be an end not
  // yet written: a later call from result.offset picks it up.
  LogReadResult readOpenFile(std::FILE* fp, uint64_t offset, const LineHandler& onLine);

  // Opens path for reading, close-on-exec, without waiting on a FIFO. Null
  // when it cannot be opened (OPEN_FAILED) or is not a regular file
  // (NOT_REGULAR; a directory is OPEN_FAILED with EISDIR), with the reason
  // in result; else a stream the caller closes.
  static std::FILE* openLogFile(const std::string& path, LogReadResult& result);

  // The existing files basePath0 .. basePath31, oldest first by
  // modification time (equal times keep index order).
  static std::vector<std::string> listLogFiles(const std::string& basePath);
  // One line of text for a result of readFile on path: "PATH: " and what
  // explain says; empty for OK.
  static std::string describe(const std::string& path, const LogReadResult& result);
  // What a result means, with the offset where it applies; empty for OK.
  static std::string explain(const LogReadResult& result);
  // A short name for a status, for tools: "ok", "open_failed",
  // "short_header", "wrong_key", "torn_end", "bad_length",
  // "failed_authentication", "read_failed", "not_regular", "empty_file",
  // "zero_tail".
  static const char* kindName(LogReadStatus status);
  // Whether a result counts against the file: anything but OK and EMPTY.
  static bool failed(const LogReadResult& result);

 private:
  // Makes wrapped the key in use, unwrapping it unless it already is: false
  // when the private key does not unwrap it.
  bool useWrappedKey(const unsigned char* wrapped);
  // Reads the records of an open file from offset into onLine.
  void readRecords(int fd, uint64_t offset, LogReadResult& result, const LineHandler& onLine);
  // Makes the failed record at result.offset, which ends at end (or the
  // end of the file), ZERO_TAIL when zero bytes last to the end of the file
  // from its start or from a disk block boundary inside it.
  static void checkZeroTail(int fd, uint64_t end, LogReadResult& result);

  std::string mPrivKeyPem;  // declared before mCrypt, which points into it
  bool mHasKey;
  bool mKeyLoaded;  // mCrypt's AES key is the unwrapping of mLoadedKey
  unsigned char mLoadedKey[Crypt::kWrappedKeyLen];
  bool mKeyRefused;  // mRefusedKey is the last wrapped key that did not unwrap
  unsigned char mRefusedKey[Crypt::kWrappedKeyLen];
  std::unique_ptr<Crypt> mCrypt;
};

}  // namespace Vexa
