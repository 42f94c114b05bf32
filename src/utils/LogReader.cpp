// Reading back the encrypted log files.
#include "vexa/LogReader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/Log.h"
#include "vexa/FileLogger.h"

namespace Vexa {

namespace {

// A power cut loses whole disk blocks: zeros that start inside a record,
// rather than at its start, cover a block boundary inside it.
constexpr uint64_t kDiskBlockLen = 512;

// Reads up to len bytes at offset, fewer only at the end of the file; -1
// with errno on an error.
ssize_t readAt(int fd, void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The smallest q in [from, size] such that the bytes [q, size) of fd are all
// zero (size when the last byte is not, or when they cannot be read).
uint64_t zeroRunStart(int fd, uint64_t from, uint64_t size) {
  unsigned char buf[4096];
  uint64_t q = size;
  while (q > from) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), q - from));
    if (readAt(fd, buf, want, q - want) != static_cast<ssize_t>(want)) return size;
    size_t zeros = 0;
    while (zeros < want && buf[want - 1 - zeros] == 0) ++zeros;
    q -= zeros;
    if (zeros < want) break;
  }
  return q;
}

}  // namespace

LogReader::LogReader(std::string privKeyPem)
    : mPrivKeyPem(std::move(privKeyPem)),
      mHasKey(false),
      mKeyLoaded(false),
      mLoadedKey{},
      mKeyRefused(false),
      mRefusedKey{},
      mCrypt(std::make_unique<Crypt>(RSA_KEY_CUSTOM, nullptr, mPrivKeyPem.c_str())) {
  EVP_PKEY* key = Crypt::createRSAWithStringKey(mPrivKeyPem.c_str(), 0);
  mHasKey = key != nullptr;
  EVP_PKEY_free(key);
}

LogReader::~LogReader() {
  mCrypt.reset();
  OPENSSL_cleanse(&mPrivKeyPem[0], mPrivKeyPem.size());
}

bool LogReader::hasKey() const { return mHasKey; }

LogReadResult LogReader::readFile(const std::string& path, const LineHandler& onLine) {
  LogReadResult result;
  std::FILE* fp = openLogFile(path, result);
  if (fp == nullptr) return result;
  result = readOpenFile(fp, 0, onLine);
  std::fclose(fp);
  return result;
}

std::FILE* LogReader::openLogFile(const std::string& path, LogReadResult& result) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its
  // type could be checked. Regular files ignore the flag.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    result.status = LogReadStatus::OPEN_FAILED;
    result.err = errno;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    result.status = LogReadStatus::OPEN_FAILED;
    result.err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    result.status = LogReadStatus::OPEN_FAILED;
    result.err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    result.status = LogReadStatus::NOT_REGULAR;
  } else if (std::FILE* fp = fdopen(fd, "rb")) {
    return fp;
  } else {
    result.status = LogReadStatus::OPEN_FAILED;
    result.err = errno;
  }
  close(fd);
  return nullptr;
}

LogReadResult LogReader::readOpenFile(std::FILE* fp, uint64_t offset, const LineHandler& onLine) {
  LogReadResult result;
  const int fd = fileno(fp);
  struct stat st;
  unsigned char wrapped[Crypt::kWrappedKeyLen];
  ssize_t got = 0;
  if (fstat(fd, &st) != 0) {
    result.status = LogReadStatus::READ_FAILED;
    result.err = errno;
  } else if ((result.size = static_cast<uint64_t>(st.st_size)) == 0) {
    result.status = LogReadStatus::EMPTY;
  } else if (zeroRunStart(fd, 0, result.size) == 0) {
    // The key is written in one piece: zeros from the start mean it never
    // reached the disk, which nothing after it can have done either.
    result.status = LogReadStatus::ZERO_TAIL;
  } else if ((got = readAt(fd, wrapped, sizeof(wrapped), 0)) != static_cast<ssize_t>(sizeof(wrapped))) {
    result.status = got < 0 ? LogReadStatus::READ_FAILED : LogReadStatus::SHORT_HEADER;
    result.err = got < 0 ? errno : 0;
  } else if (!useWrappedKey(wrapped)) {
    result.status = LogReadStatus::WRONG_KEY;
  } else {
    readRecords(fd, std::max<uint64_t>(offset, sizeof(wrapped)), result, onLine);
  }
  return result;
}

bool LogReader::useWrappedKey(const unsigned char* wrapped) {
  // The files of one writer's session share one wrapped key: unwrap it
  // once, and keep it when another file's key does not unwrap (that leaves
  // the Crypt's AES key as it was). A set written for another private key
  // shares its key too: try that once.
  if (mKeyLoaded && memcmp(wrapped, mLoadedKey, sizeof(mLoadedKey)) == 0) return true;
  if (mKeyRefused && memcmp(wrapped, mRefusedKey, sizeof(mRefusedKey)) == 0) return false;
  memcpy(mCrypt->mEncAesKey, wrapped, sizeof(mLoadedKey));
  if (mCrypt->unwrapAesKey() != 0) {
    memcpy(mRefusedKey, wrapped, sizeof(mRefusedKey));
    mKeyRefused = true;
    return false;
  }
  memcpy(mLoadedKey, wrapped, sizeof(mLoadedKey));
  mKeyLoaded = true;
  return true;
}

void LogReader::readRecords(int fd, uint64_t offset, LogReadResult& result, const LineHandler& onLine) {
  constexpr size_t kHeaderLen = FileLogger::kRecordHeaderLen;
  unsigned char record[kHeaderLen + FileLogger::kMaxLineLen];
  unsigned char plainText[FileLogger::kMaxLineLen];
  while (offset < result.size) {
    result.offset = offset;
    const uint64_t remaining = result.size - offset;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, sizeof(record)));
    const ssize_t got = readAt(fd, record, want, offset);
    if (got < 0) {
      result.status = LogReadStatus::READ_FAILED;
      result.err = errno;
      return;
    }
    // Fewer bytes than a header at the end of the file, or than measured
    // where the file shrank under us: cut short.
    const size_t have = static_cast<size_t>(got);
    if (have < kHeaderLen) {
      result.status = LogReadStatus::TRUNCATED;
      checkZeroTail(fd, result.size, result);
      return;
    }
    uint32_t len = 0;
    memcpy(&len, record, sizeof(len));
    // An impossible length is damage, wherever the file ends; a length of
    // 0 (no line is empty) may be the start of zeros that end the file.
    if (len > FileLogger::kMaxLineLen || len == 0) {
      result.status = LogReadStatus::BAD_LENGTH;
      result.length = len;
      if (len == 0) checkZeroTail(fd, offset + kHeaderLen, result);
      return;
    }
    if (len > have - kHeaderLen) {
      result.status = LogReadStatus::TRUNCATED;
      checkZeroTail(fd, result.size, result);
      return;
    }
    memcpy(mCrypt->mAesIv, record + 4, Crypt::kGcmIvLen);
    memcpy(mCrypt->mAesTag, record + 4 + Crypt::kGcmIvLen, Crypt::kTagLen);
    if (mCrypt->decryptDataWithAesGcm(record + kHeaderLen, len, plainText) != static_cast<int>(len)) {
      result.status = LogReadStatus::BAD_TAG;
      checkZeroTail(fd, offset + kHeaderLen + len, result);
      return;
    }
    if (onLine) onLine(reinterpret_cast<const char*>(plainText), len);
    ++result.lines;
    offset += kHeaderLen + len;
  }
  result.offset = offset;
}

void LogReader::checkZeroTail(int fd, uint64_t end, LogReadResult& result) {
  const uint64_t from = zeroRunStart(fd, result.offset, result.size);
  const uint64_t block = (from + kDiskBlockLen - 1) / kDiskBlockLen * kDiskBlockLen;
  if (from < result.size && (from == result.offset || block < std::min(end, result.size))) {
    result.status = LogReadStatus::ZERO_TAIL;
    result.zeroFrom = from;
  }
}

std::vector<std::string> LogReader::listLogFiles(const std::string& basePath) {
  struct Found {
    timespec mtime;
    int index;
    std::string path;
  };
  std::vector<Found> found;
  for (int i = 0; i < kMaxLogFiles; ++i) {
    std::string path = basePath + std::to_string(i);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back({st.st_mtim, i, path});
  }
  auto sameTime = [](const Found& a, const Found& b) {
    return a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  };
  std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    if (!sameTime(a, b)) {
      return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    }
    return a.index < b.index;
  });
  // Files written within one clock tick share a time. The writer fills them
  // in rotation order, wrapping from the last index to 0, so such a run
  // starts after the widest gap between its indices, counted round the set.
  int setSize = 0;
  for (const Found& f : found) setSize = std::max(setSize, f.index + 1);
  for (auto run = found.begin(); run != found.end();) {
    auto end = std::find_if(run, found.end(), [&](const Found& f) { return !sameTime(f, *run); });
    int widest = static_cast<int>(run->index + setSize - (end - 1)->index);  // the gap across the wrap
    auto start = run;
    for (auto it = run; it + 1 != end; ++it) {
      if ((it + 1)->index - it->index > widest) {
        widest = (it + 1)->index - it->index;
        start = it + 1;
      }
    }
    std::rotate(run, start, end);
    run = end;
  }
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(std::move(f.path));
  return paths;
}

std::string LogReader::describe(const std::string& path, const LogReadResult& result) {
  return result.status == LogReadStatus::OK ? std::string() : path + ": " + explain(result);
}

std::string LogReader::explain(const LogReadResult& result) {
  char text[512];
  const auto offset = static_cast<unsigned long long>(result.offset);
  switch (result.status) {
    case LogReadStatus::OK:
      return std::string();
    case LogReadStatus::OPEN_FAILED:
      snprintf(text, sizeof(text), "cannot open: %s", ErrnoStr(result.err).c_str());
      break;
    case LogReadStatus::SHORT_HEADER:
      snprintf(text, sizeof(text), "%llu bytes, shorter than the %d-byte key header: not a log file",
               static_cast<unsigned long long>(result.size), Crypt::kWrappedKeyLen);
      break;
    case LogReadStatus::WRONG_KEY:
      snprintf(text, sizeof(text), "the private key does not unwrap this file's key (wrong key?)");
      break;
    case LogReadStatus::TRUNCATED:
      snprintf(text, sizeof(text), "record at offset %llu runs past the end of the file (write cut short)", offset);
      break;
    case LogReadStatus::BAD_LENGTH:
      snprintf(text, sizeof(text), "record at offset %llu claims %u bytes, %s (corrupt)", offset, result.length,
               result.length == 0 ? "no line is empty" : "more than a line can have");
      break;
    case LogReadStatus::BAD_TAG:
      snprintf(text, sizeof(text), "record at offset %llu fails its authentication tag (corrupt)", offset);
      break;
    case LogReadStatus::READ_FAILED:
      snprintf(text, sizeof(text), "read error at offset %llu: %s", offset, ErrnoStr(result.err).c_str());
      break;
    case LogReadStatus::NOT_REGULAR:
      snprintf(text, sizeof(text), "not a regular file");
      break;
    case LogReadStatus::EMPTY:
      snprintf(text, sizeof(text), "empty file, no key and no records (a crash right after a rotation opened it)");
      break;
    case LogReadStatus::ZERO_TAIL:
      snprintf(text, sizeof(text),
               "%s at offset %llu runs into zero bytes from offset %llu to the end of the file (write cut short: the "
               "size reached the disk before the data)",
               result.offset == 0 ? "key header" : "record", offset, static_cast<unsigned long long>(result.zeroFrom));
      break;
  }
  return text;
}

const char* LogReader::kindName(LogReadStatus status) {
  static const char* const kNames[] = {
      "ok",          "open_failed", "short_header", "wrong_key", "torn_end", "bad_length", "failed_authentication",
      "read_failed", "not_regular", "empty_file",   "zero_tail",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(LogReadStatus::ZERO_TAIL) + 1,
                "a name for every status, in their order");
  const auto index = static_cast<size_t>(status);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "unknown";
}

bool LogReader::failed(const LogReadResult& result) {
  return result.status != LogReadStatus::OK && result.status != LogReadStatus::EMPTY;
}

}  // namespace Vexa
