// SystemCallCommand and SystemConfigCommand.
#include "vexa/SystemCommand.h"

#include <cerrno>
#include <sstream>

#include "sysexec.h"
#include "utils/Log.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/CommandQueue";
constexpr uint32_t kExecOutputSize = 512;
}  // namespace

SystemCallCommand::~SystemCallCommand() = default;

void SystemCallCommand::execute() {
  // Zeroed, so the failure log prints an empty text when nothing was captured.
  char output[kExecOutputSize] = {};
  sys_exec_options options{};
  options.out_buf = output;
  options.out_size = kExecOutputSize;
  options.stdout_mode = SYS_EXEC_CAPTURE;
  options.stderr_mode = SYS_EXEC_CAPTURE;
  // Every non-zero result ends up as -1; the command's own status is not passed on.
  if (sys_exec(mCommand.c_str(), &options) != 0) {
    VEXA_LOG(LOG_HIGH, "%s(): command [%s] failed! Err: %s", __func__, mCommand.c_str(), output);
    setRetVal(-1);
    return;
  }
  setRetVal(0);
}

SystemConfigCommand::~SystemConfigCommand() = default;

void SystemConfigCommand::execute() {
  // "e": close-on-exec, since the worker also spawns shells.
  mFile.reset(std::fopen(mPath.c_str(), "we"));
  if (!mFile) {
    VEXA_LOG(LOG_ERROR, "%s(): File was unsuccessfully opened: err [%s]", __func__, ErrnoStr(errno).c_str());
    setRetVal(-1);
    return;
  }
  std::string text;
  // Success is 1 here, whereas SystemCallCommand reports 0.
  int result = 1;
  if (!formatValue(text)) {
    VEXA_LOG(LOG_ERROR, "Invalid SystemConfigCommand type. Type [%s]", std::to_string(mType).c_str());
    result = -1;
  }
  std::fwrite(text.data(), 1, text.size(), mFile.get());
  // The stream is let go before the result is set.
  mFile.reset();
  setRetVal(result);
}

// mType selects which member of mValue is read, so the two must be set together. The text gets no
// trailing newline, and false leaves it untouched.
bool SystemConfigCommand::formatValue(std::string& text) const {
  switch (mType) {
    case 0:
      text = std::to_string(mValue.i);
      return true;
    case 1: {
      std::ostringstream hex;
      // The cast prints negative values as their 32-bit pattern: 255 gives ff and -1 gives
      // ffffffff, without a 0x prefix.
      hex << std::hex << static_cast<uint32_t>(mValue.i);
      text = hex.str();
      return true;
    }
    case 2:
      text = std::to_string(mValue.l);
      return true;
    case 3:
      // A std::string cannot be assigned from a null pointer.
      if (mValue.s == nullptr) return false;
      text = mValue.s;
      return true;
    default:
      return false;
  }
}

}  // namespace Vexa
