// Following the rotated log files while the file sink writes them.
#include "LogFollower.h"

#include <algorithm>
#include <cerrno>
#include <utility>

using Vexa::LogReader;
using Vexa::LogReadResult;
using Vexa::LogReadStatus;

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What the end of a file looks like between two writes of the writer: a
// record, or the key header, not yet complete, or not yet there at all
// (zero bytes where a file system has grown the file ahead of its data).
bool incomplete(const LogReadResult& result) {
  switch (result.status) {
    case LogReadStatus::TRUNCATED:
    case LogReadStatus::SHORT_HEADER:
    case LogReadStatus::EMPTY:
    case LogReadStatus::ZERO_TAIL:
      return true;
    default:
      return false;
  }
}

}  // namespace

LogFollower::LogFollower(LogReader& reader, std::string basePath, RecordHandler onRecord, ProblemHandler onProblem)
    : mReader(reader),
      mBasePath(std::move(basePath)),
      mOnRecord(std::move(onRecord)),
      mOnProblem(std::move(onProblem)),
      mSeen(LogReader::kMaxLogFiles) {}

LogFollower::~LogFollower() {
  if (mLiveFp != nullptr) std::fclose(mLiveFp);
}

std::string LogFollower::path(int index) const { return mBasePath + std::to_string(index); }

std::vector<LogFollower::FileState> LogFollower::snapshot() const {
  std::vector<FileState> states(LogReader::kMaxLogFiles);
  for (int i = 0; i < LogReader::kMaxLogFiles; ++i) {
    struct stat st;
    if (stat(path(i).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      states[i] = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
  }
  return states;
}

void LogFollower::start() {
  mSeen = snapshot();
  std::vector<std::string> oldestFirst = LogReader::listLogFiles(mBasePath);
  for (size_t k = 0; k < oldestFirst.size(); ++k) {
    const int index = std::stoi(oldestFirst[k].substr(mBasePath.size()));
    if (k + 1 == oldestFirst.size()) {
      follow(index);
    } else {
      readWhole(index);
    }
  }
}

void LogFollower::poll() {
  readLive();
  // The files written since the last look, besides the followed one; that
  // one counts too when its name now leads to another file.
  std::vector<FileState> now = snapshot();
  std::vector<int> written;
  for (int i = 0; i < LogReader::kMaxLogFiles; ++i) {
    const FileState& was = mSeen[i];
    const FileState& is = now[i];
    if (!is.exists) continue;
    const bool changed = !was.exists || was.dev != is.dev || was.ino != is.ino || was.size != is.size ||
                         !sameTime(was.mtime, is.mtime) || !sameTime(was.ctime, is.ctime);
    const bool replaced = i == mLive && (is.dev != mLiveDev || is.ino != mLiveIno);
    if ((changed && i != mLive) || replaced) written.push_back(i);
  }
  mSeen = std::move(now);
  if (written.empty()) return;

  // The writer goes through the set in index order, wrapping to 0.
  const int from = std::max(mLive, 0);
  auto distance = [from](int index) { return (index - from + LogReader::kMaxLogFiles) % LogReader::kMaxLogFiles; };
  std::sort(written.begin(), written.end(), [&](int a, int b) { return distance(a) < distance(b); });
  leaveLive();
  for (size_t k = 0; k + 1 < written.size(); ++k) readWhole(written[k]);
  follow(written.back());
}

size_t LogFollower::filesRead() const { return mFilesRead; }

uint64_t LogFollower::bytesRead() const { return mBytesDone + (mLive >= 0 ? mLiveLast.size : 0); }

void LogFollower::readWhole(int index) {
  const std::string file = path(index);
  size_t record = 0;
  LogReadResult result =
      mReader.readFile(file, [&](const char* line, size_t len) { mOnRecord(file, ++record, line, len); });
  ++mFilesRead;
  mBytesDone += result.size;
  if (result.status != LogReadStatus::OK) report(index, result);
}

void LogFollower::readLive() {
  if (mLive < 0) return;
  struct stat st;
  if (fstat(fileno(mLiveFp), &st) == 0 && static_cast<uint64_t>(st.st_size) < mLiveOffset) {
    // Cut back: the file was started afresh, another file in the same place.
    ++mFilesRead;
    mBytesDone += mLiveLast.size;
    mLiveOffset = 0;
    mLiveRecords = 0;
    mLiveDamaged = false;
  }
  if (mLiveDamaged) return;
  const std::string file = path(mLive);
  mLiveLast = mReader.readOpenFile(mLiveFp, mLiveOffset,
                                   [&](const char* line, size_t len) { mOnRecord(file, ++mLiveRecords, line, len); });
  mLiveOffset = mLiveLast.offset;
  if (mLiveLast.status != LogReadStatus::OK && !incomplete(mLiveLast)) {
    mLiveDamaged = true;
    report(mLive, mLiveLast);
  }
}

void LogFollower::follow(int index) {
  ++mFilesRead;
  LogReadResult opened;
  std::FILE* fp = LogReader::openLogFile(path(index), opened);
  struct stat st;
  if (fp != nullptr && fstat(fileno(fp), &st) != 0) {
    opened.status = LogReadStatus::OPEN_FAILED;
    opened.err = errno;
    std::fclose(fp);
    fp = nullptr;
  }
  if (fp == nullptr) {
    report(index, opened);
    return;
  }
  mLive = index;
  mLiveFp = fp;
  mLiveDev = st.st_dev;
  mLiveIno = st.st_ino;
  mLiveOffset = 0;
  mLiveRecords = 0;
  mLiveLast = LogReadResult();
  mLiveDamaged = false;
  readLive();
}

void LogFollower::leaveLive() {
  if (mLive < 0) return;
  // What the writer wrote before it moved on is all there is: an
  // incomplete end now stays incomplete.
  readLive();
  if (!mLiveDamaged && incomplete(mLiveLast)) report(mLive, mLiveLast);
  mBytesDone += mLiveLast.size;
  std::fclose(mLiveFp);
  mLiveFp = nullptr;
  mLive = -1;
}

void LogFollower::report(int index, const LogReadResult& result) { mOnProblem(path(index), result); }
