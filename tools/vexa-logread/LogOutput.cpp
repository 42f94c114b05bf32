// Printing what the reader found.
#include "LogOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Json.h"
#include "LogLine.h"

using Vexa::LogReader;
using Vexa::LogReadResult;

namespace {

void appendJson(std::string& out, std::string_view text) { appendJsonString(out, text.data(), text.size()); }

// Appends the text, or null for a field the line lacks.
void appendJson(std::string& out, bool has, std::string_view text) {
  if (has) {
    appendJson(out, text);
  } else {
    out += "null";
  }
}

void appendNumber(std::string& out, unsigned long long value) { out += std::to_string(value); }

void appendNumber(std::string& out, bool has, unsigned long long value) {
  if (has) {
    appendNumber(out, value);
  } else {
    out += "null";
  }
}

// Starts the next member of the object being made in out.
void appendField(std::string& out, const char* name) {
  // The object starts as a lone "{", so a length of 1 means no member yet and no comma: "{"
  // becomes {"file": and, once a value follows, the next call adds ,"record": to it. This works
  // only while out holds a single object from its opening brace. The name goes in unescaped, so it
  // must need no escaping.
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
}

}  // namespace

LogOutput::LogOutput(const LineFilter& filter, Form form, bool verify)
    : mFilter(filter), mForm(form), mVerify(verify) {}

void LogOutput::record(const std::string& file, size_t record, const char* line, size_t len) {
  // Counted ahead of the filter, so the summary can set all records read against those that
  // matched.
  ++mRecords;
  const LogLine fields = parseLogLine(line, len);
  if (!mFilter.matches(fields)) return;
  ++mMatching;
  if (mVerify) return;
  if (mForm == LINES) {
    fwrite(line, 1, len, stdout);
    // A line cut at the longest record length carries no newline.
    if (len == 0 || line[len - 1] != '\n') fputc('\n', stdout);
    return;
  }
  // Level, time and thread id are parsed together or not at all, so one flag decides null for all
  // three.
  const bool head = fields.level != 0;
  mJson = "{";
  appendField(mJson, "file");
  appendJson(mJson, file);
  appendField(mJson, "record");
  appendNumber(mJson, record);
  appendField(mJson, "level");
  appendJson(mJson, head, std::string_view(&fields.level, 1));
  appendField(mJson, "time");
  appendJson(mJson, head, fields.time);
  appendField(mJson, "pid");
  appendNumber(mJson, head, fields.pid);
  appendField(mJson, "text");
  appendJson(mJson, fields.text);
  appendField(mJson, "source");
  appendJson(mJson, fields.hasSource, fields.source);
  appendField(mJson, "line");
  appendNumber(mJson, fields.hasSource, fields.line);
  mJson += "}\n";
  fwrite(mJson.data(), 1, mJson.size(), stdout);
}

void LogOutput::problem(const std::string& file, const LogReadResult& result) {
  // Noted before the branch below, so the exit status comes out the same with and without
  // --verify. A problem that does not count as failed is still shown.
  if (LogReader::failed(result)) mFailed = true;
  if (mVerify) {
    mProblems.push_back({file, result});
    return;
  }
  // Standard output is buffered; emptying it first puts the lines already printed ahead of the
  // message when both streams go to one place.
  flush();
  fprintf(stderr, "vexa-logread: %s\n", LogReader::describe(file, result).c_str());
}

bool LogOutput::flush() {
  // ferror also catches an earlier fwrite or printf that failed, when fflush itself has nothing
  // left to write.
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  if (!mOutputFailed) fprintf(stderr, "vexa-logread: writing the output failed: %s\n", strerror(errno));
  mOutputFailed = true;
  return false;
}

int LogOutput::finish(size_t files, uint64_t bytes) {
  // The summary must be written before the flush, so that a failure to write it still turns the
  // exit status into 1.
  if (mVerify) printSummary(files, bytes);
  flush();
  return mFailed || mOutputFailed ? 1 : 0;
}

void LogOutput::printSummary(size_t files, uint64_t bytes) {
  const auto bytesOut = static_cast<unsigned long long>(bytes);
  if (mForm == LINES) {
    printf("files: %zu\nrecords: %zu\nmatching: %zu\nbytes: %llu\nproblems: %zu\n", files, mRecords, mMatching,
           bytesOut, mProblems.size());
    for (const Problem& p : mProblems) {
      printf("%s: %s\n", LogReader::kindName(p.result.status), LogReader::describe(p.file, p.result).c_str());
    }
    return;
  }
  mJson = "{";
  appendField(mJson, "files");
  appendNumber(mJson, files);
  appendField(mJson, "records");
  appendNumber(mJson, mRecords);
  appendField(mJson, "matching");
  appendNumber(mJson, mMatching);
  appendField(mJson, "bytes");
  appendNumber(mJson, bytesOut);
  appendField(mJson, "problems");
  mJson += "[";
  for (size_t i = 0; i < mProblems.size(); ++i) {
    const Problem& p = mProblems[i];
    // Each problem gets a string of its own, because appendField judges by length whether a comma
    // is due; in mJson its first member would get a stray one.
    std::string item = "{";
    appendField(item, "file");
    appendJson(item, p.file);
    appendField(item, "offset");
    appendNumber(item, static_cast<unsigned long long>(p.result.offset));
    appendField(item, "kind");
    appendJson(item, LogReader::kindName(p.result.status));
    appendField(item, "failed");
    item += LogReader::failed(p.result) ? "true" : "false";
    appendField(item, "text");
    appendJson(item, LogReader::explain(p.result));
    mJson += i == 0 ? "" : ",";
    mJson += item + "}";
  }
  mJson += "]";
  appendField(mJson, "status");
  // Covers problems with the files only; a failure to write this very object can show only in the
  // exit status.
  mJson += mFailed ? "1" : "0";
  mJson += "}\n";
  fwrite(mJson.data(), 1, mJson.size(), stdout);
}
