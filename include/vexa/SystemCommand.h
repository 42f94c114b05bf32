// System commands: a shell command line, and a typed value written into a
// configuration file. Both are Commands meant for CommandQueue::enqueue, so
// that they run one at a time on the queue's worker thread; failures are
// logged and reported through the result.
//
// Thread safety: a command object is used by one thread at a time (its
// owner, or the worker while enqueue is in progress).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "vexa/CommandQueue.h"
#include "vexa/Export.h"

namespace Vexa {

class VEXA_EXPORT SystemCallCommand : public Command {
 public:
  explicit SystemCallCommand(std::string command) : mCommand(std::move(command)) {}
  ~SystemCallCommand() override;

  // Runs the command line through the platform executor: result 0 when it
  // succeeds, -1 (logged with the command's output) otherwise.
  void execute() override;

 protected:
  std::string mCommand;  // the complete command line
};

// Writes one value as text, with no line end, into a file that each run
// creates or truncates. Type codes: 0 int in decimal, 1 int in lower-case
// hexadecimal (negative values as 32-bit two's complement), 2 long in
// decimal, 3 a string unchanged; any other code writes nothing.
class VEXA_EXPORT SystemConfigCommand : public Command {
 public:
  union Value {
    int32_t i;      // types 0 and 1
    long l;         // type 2
    const char* s;  // type 3; not owned
  };

  // A number for type 0, 1 (taken as int) or 2, or an invalid type code.
  // Type 3 needs the string constructor: here it writes nothing and fails.
  SystemConfigCommand(std::string path, int32_t type, long value)
      : mPath(std::move(path)), mType(type), mValue(numberValue(type, value)) {}
  // Type 3: value is not copied and must outlive the command.
  SystemConfigCommand(std::string path, const char* value)
      : mPath(std::move(path)), mType(3), mValue(textValue(value)) {}
  ~SystemConfigCommand() override;

  // Writes the text for the value into the path: result 1 when the file
  // opened and the type is valid (a failed write or close is not checked),
  // -1 (logged) otherwise; an invalid type leaves the file empty.
  void execute() override;

 protected:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  static Value numberValue(int32_t type, long value) {
    Value v;
    if (type == 2) {
      v.l = value;
    } else if (type == 3) {
      v.s = nullptr;
    } else {
      v.i = static_cast<int32_t>(value);
    }
    return v;
  }
  static Value textValue(const char* value) {
    Value v;
    v.s = value;
    return v;
  }
  // The text for mValue; false for an invalid type (or type 3 without a string).
  bool formatValue(std::string& text) const;

  std::unique_ptr<std::FILE, FileCloser> mFile;  // open only during execute
  std::string mPath;
  int32_t mType;
  Value mValue;
};

}  // namespace Vexa
