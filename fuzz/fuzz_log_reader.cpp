// Feeds arbitrary bytes to the log reader as one whole log file: the record
// walk over them, then each line it authenticates split into fields and
// written as JSON the way vexa-logread does; the bytes themselves go
// through the same splitting and JSON. The seeds are files the file sink
// wrote under the public half of log_reader_key.pem, so that mutations of
// them keep their key header and reach the records.
//
// A changed key header only ever reads as a wrong key, at the cost of an
// RSA decryption: nineteen mutations in twenty keep it and change what
// follows.
//
// Checks: the walk stops inside the file on the offset it reports, and a
// read resumed there stops the same way; OK means every byte was read;
// zeros reported as the end are zeros to the end; every JSON text is
// strict JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Json.h"
#include "LogLine.h"
#include "StrictJson.h"
#include "vexa/LogMgr.h"
#include "vexa/LogReader.h"

namespace {

std::string keyText() {
  std::ifstream in(VEXA_FUZZ_LOG_KEY);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void checkJson(std::string_view text) {
  std::string json;
  appendJsonString(json, text.data(), text.size());
  VexaTest::JsonValue value;
  std::string error;
  if (!VexaTest::parseStrictJson(json, value, error) || value.type != VexaTest::JsonValue::STRING) abort();
}

void checkLine(const char* data, size_t len) {
  const LogLine line = parseLogLine(data, len);
  checkJson(line.text);
  checkJson(line.time);
  checkJson(line.source);
}

struct Target {
  Target() : reader(keyText()) {
    Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
    fd = memfd_create("fuzz_log_reader", MFD_CLOEXEC);
    fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!reader.hasKey() || fp == nullptr) abort();
  }

  Vexa::LogReadResult read(uint64_t from, size_t& lines) {
    return reader.readOpenFile(fp, from, [&lines](const char* line, size_t len) {
      ++lines;
      checkLine(line, len);
    });
  }

  Vexa::LogReader reader;
  int fd = -1;
  std::FILE* fp = nullptr;
};

bool zerosFrom(const uint8_t* data, size_t size, uint64_t from) {
  for (size_t i = static_cast<size_t>(from); i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  const size_t header = Vexa::Crypt::kWrappedKeyLen;
  if (size > header && maxSize > header && seed % 20 != 0) {
    return header + LLVMFuzzerMutate(data + header, size - header, maxSize - header);
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  if ((size > 0 && pwrite(target.fd, data, size, 0) != static_cast<ssize_t>(size)) ||
      ftruncate(target.fd, static_cast<off_t>(size)) != 0) {
    abort();
  }
  size_t lines = 0;
  const Vexa::LogReadResult r = target.read(0, lines);
  using Vexa::LogReadStatus;
  if (r.size != size || r.offset > size || r.lines != lines) abort();
  if ((r.status == LogReadStatus::EMPTY) != (size == 0)) abort();
  if (r.status == LogReadStatus::OK && r.offset != size) abort();
  if (r.status == LogReadStatus::ZERO_TAIL && (r.zeroFrom < r.offset || !zerosFrom(data, size, r.zeroFrom))) abort();
  if (r.offset >= Vexa::Crypt::kWrappedKeyLen) {
    // Resuming where the walk stopped, as a follower does, stops there
    // again with nothing more handed over.
    size_t again = 0;
    const Vexa::LogReadResult resumed = target.read(r.offset, again);
    if (resumed.status != r.status || resumed.offset != r.offset || again != 0) abort();
  }
  checkLine(reinterpret_cast<const char*>(data), size);
  if (!Vexa::LogReader::describe("f", r).empty() == (r.status == LogReadStatus::OK)) abort();
  return 0;
}
