// What vexa-logread prints: the lines that pass the filter, as they are
// or as one JSON object each (--json), or, with --verify, nothing but a
// summary at the end: files, records, bytes and every problem, as text or
// as one JSON object. Problems go to standard error as they are found,
// except under --verify, where they are part of the summary.
//
// Not thread-safe: one thread drives a LogOutput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LineFilter.h"
#include "vexa/LogReader.h"

class LogOutput {
 public:
  enum Form { LINES, JSON };

  LogOutput(const LineFilter& filter, Form form, bool verify);

  // One good record: the record-th of file (counted from 1).
  void record(const std::string& file, size_t record, const char* line, size_t len);
  // What stopped the reading of file, when not OK.
  void problem(const std::string& file, const Vexa::LogReadResult& result);
  // Writes what is buffered; false, having said so, when the output fails.
  bool flush();
  // Prints the summary under --verify, flushes, and gives the exit status:
  // 0, or 1 when a problem counts against a file or the output failed.
  // files and bytes: how many were read, and their size.
  int finish(size_t files, uint64_t bytes);

 private:
  struct Problem {
    std::string file;
    Vexa::LogReadResult result;
  };
  void printSummary(size_t files, uint64_t bytes);

  const LineFilter& mFilter;
  const Form mForm;
  const bool mVerify;
  bool mFailed = false;        // a problem counts against a file
  bool mOutputFailed = false;  // writing the output failed (said once)
  size_t mRecords = 0;
  size_t mMatching = 0;
  std::vector<Problem> mProblems;  // under --verify
  std::string mJson;               // the object being made
};
