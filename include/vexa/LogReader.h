// Reading back the encrypted log files that FileLogger writes: unwraps each
// file's AES key with the RSA private key that matches filePubKey, checks
// every record's GCM tag and hands the plaintext lines over in order. A file
// is read only up to its size when opened, and never past its end; reading
// stops at the first bad record, since the framing after it cannot be
// trusted.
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
  BAD_LENGTH,    // a record claims more than the longest line
  BAD_TAG,       // a record fails its authentication tag
  READ_FAILED,   // an I/O error (error number in err)
};

struct LogReadResult {
  LogReadStatus status = LogReadStatus::OK;
  uint64_t offset = 0;  // where the problem starts: the bad record's first byte
  uint64_t size = 0;    // file size when opened
  size_t lines = 0;     // good lines handed over before stopping
  uint32_t length = 0;  // the length field of a BAD_LENGTH record
  int err = 0;          // error number for OPEN_FAILED and READ_FAILED
};

class VEXA_EXPORT LogReader {
 public:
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

  // The existing files basePath0 .. basePath31, oldest first by
  // modification time (equal times keep index order).
  static std::vector<std::string> listLogFiles(const std::string& basePath);
  // One line of text for a result of readFile on path; empty for OK.
  static std::string describe(const std::string& path, const LogReadResult& result);

 private:
  // Reads the records of an open file after its header into onLine.
  void readRecords(std::FILE* fp, LogReadResult& result, const LineHandler& onLine);

  std::string mPrivKeyPem;  // declared before mCrypt, which points into it
  bool mHasKey;
  std::unique_ptr<Crypt> mCrypt;
};

}  // namespace Vexa
