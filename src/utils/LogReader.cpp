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

LogReader::LogReader(std::string privKeyPem)
    : mPrivKeyPem(std::move(privKeyPem)),
      mHasKey(false),
      mKeyLoaded(false),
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
  struct stat st;
  unsigned char wrapped[Crypt::kWrappedKeyLen];
  if (fstat(fileno(fp), &st) != 0) {
    result.status = LogReadStatus::READ_FAILED;
    result.err = errno;
  } else if ((result.size = static_cast<uint64_t>(st.st_size)) < sizeof(wrapped) || fseeko(fp, 0, SEEK_SET) != 0 ||
             std::fread(wrapped, 1, sizeof(wrapped), fp) != sizeof(wrapped)) {
    result.status = std::ferror(fp) ? LogReadStatus::READ_FAILED : LogReadStatus::SHORT_HEADER;
    result.err = std::ferror(fp) ? errno : 0;
  } else if (!useWrappedKey(wrapped)) {
    result.status = LogReadStatus::WRONG_KEY;
  } else {
    result.offset = std::max<uint64_t>(offset, sizeof(wrapped));
    if (fseeko(fp, static_cast<off_t>(result.offset), SEEK_SET) == 0) {
      readRecords(fp, result.offset, result, onLine);
    } else {
      result.status = LogReadStatus::READ_FAILED;
      result.err = errno;
    }
  }
  return result;
}

bool LogReader::useWrappedKey(const unsigned char* wrapped) {
  // The files of one writer's session share one wrapped key: unwrap it once.
  if (mKeyLoaded && memcmp(wrapped, mCrypt->mEncAesKey, Crypt::kWrappedKeyLen) == 0) return true;
  memcpy(mCrypt->mEncAesKey, wrapped, Crypt::kWrappedKeyLen);
  mKeyLoaded = mCrypt->unwrapAesKey() == 0;
  return mKeyLoaded;
}

void LogReader::readRecords(std::FILE* fp, uint64_t offset, LogReadResult& result, const LineHandler& onLine) {
  unsigned char header[FileLogger::kRecordHeaderLen];
  unsigned char cipherText[FileLogger::kMaxLineLen];
  unsigned char plainText[FileLogger::kMaxLineLen];
  while (offset < result.size) {
    result.offset = offset;
    uint64_t remaining = result.size - offset;
    if (remaining < sizeof(header)) {
      result.status = LogReadStatus::TRUNCATED;
      return;
    }
    uint32_t len = 0;
    size_t got = std::fread(header, 1, sizeof(header), fp);
    if (got == sizeof(header)) {
      memcpy(&len, header, sizeof(len));
      // An impossible length is damage, wherever the file ends.
      if (len > FileLogger::kMaxLineLen) {
        result.status = LogReadStatus::BAD_LENGTH;
        result.length = len;
        return;
      }
      if (len > remaining - sizeof(header)) {
        result.status = LogReadStatus::TRUNCATED;
        return;
      }
      got += std::fread(cipherText, 1, len, fp);
    }
    if (got != sizeof(header) + len) {
      // The file shrank or failed under us after it was measured.
      result.status = std::ferror(fp) ? LogReadStatus::READ_FAILED : LogReadStatus::TRUNCATED;
      result.err = errno;
      return;
    }
    memcpy(mCrypt->mAesIv, header + 4, Crypt::kGcmIvLen);
    memcpy(mCrypt->mAesTag, header + 4 + Crypt::kGcmIvLen, Crypt::kTagLen);
    if (mCrypt->decryptDataWithAesGcm(cipherText, len, plainText) != static_cast<int>(len)) {
      result.status = LogReadStatus::BAD_TAG;
      return;
    }
    if (onLine) onLine(reinterpret_cast<const char*>(plainText), len);
    ++result.lines;
    offset += sizeof(header) + len;
  }
  result.offset = offset;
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
      snprintf(text, sizeof(text), "record at offset %llu claims %u bytes, more than a line can have (corrupt)", offset,
               result.length);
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
  }
  return path + ": " + text;
}

}  // namespace Vexa
