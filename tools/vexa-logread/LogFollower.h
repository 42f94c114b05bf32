// Follows the daemon's rotated log files BASE0 .. BASE31 as the file sink
// writes them, the way "tail -F" follows a log: records are handed over as
// soon as they are complete, and when the writer moves on to another file
// of the set (the next in the rotation, or a fresh one after a restart),
// the follower finishes the file it was reading and goes there.
//
// The file being written may end in a record not yet complete; that is
// waited for, and reported as cut short only once the writer has moved on.
// Which file the writer went to is seen from the set: any other file that
// appears or changes (size, times or identity) has been written since the
// last look. A writer that laps the whole set between two looks loses the
// lines it overwrote, as it would for any reader.
//
// Not thread-safe: one thread drives a LogFollower.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vexa/LogReader.h"

class LogFollower {
 public:
  // Receives one good record, the record-th of the file at path (counted
  // from 1; a file started afresh counts anew).
  using RecordHandler = std::function<void(const std::string& path, size_t record, const char* line, size_t len)>;
  // Receives a problem found in a file: anything but OK, for a file the
  // writer has left or a record that is damaged.
  using ProblemHandler = std::function<void(const std::string& path, const Vexa::LogReadResult& result)>;

  LogFollower(Vexa::LogReader& reader, std::string basePath, RecordHandler onRecord, ProblemHandler onProblem);
  ~LogFollower();

  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Hands over what the set holds now, oldest file first; the newest file
  // is then followed.
  void start();
  // One look: hands over what the followed file gained, and moves on when
  // the writer has.
  void poll();
  // The files read so far (each start of the followed one counts), and
  // their sizes when last read.
  size_t filesRead() const;
  uint64_t bytesRead() const;

 private:
  struct FileState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
  };

  std::string path(int index) const;
  std::vector<FileState> snapshot() const;
  // Reads a file the writer has left, whole.
  void readWhole(int index);
  // Reads what the followed file gained since the last read.
  void readLive();
  // Makes index the followed file, read from its start.
  void follow(int index);
  // Stops following, reporting a record the writer left incomplete.
  void leaveLive();
  void report(int index, const Vexa::LogReadResult& result);

  Vexa::LogReader& mReader;
  const std::string mBasePath;
  const RecordHandler mOnRecord;
  const ProblemHandler mOnProblem;
  std::vector<FileState> mSeen;  // the set at the last look
  size_t mFilesRead = 0;
  uint64_t mBytesDone = 0;  // sizes of the files read and left

  int mLive = -1;  // index of the followed file, -1 for none
  std::FILE* mLiveFp = nullptr;
  dev_t mLiveDev = 0;  // identity of the open file
  ino_t mLiveIno = 0;
  uint64_t mLiveOffset = 0;       // where the next read starts
  size_t mLiveRecords = 0;        // records of it handed over
  Vexa::LogReadResult mLiveLast;  // what the last read of it ended with
  bool mLiveDamaged = false;      // a bad record was reported: read no further
};
