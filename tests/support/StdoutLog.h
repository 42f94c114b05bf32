// Captures the log manager's standard-output lines: enables that sink at
// LOG_VERBOSE and redirects fd 1 for the object's lifetime.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "Capture.h"
#include "vexa/LogMgr.h"

namespace VexaTest {

class StdoutLog {
 public:
  StdoutLog() {
    Vexa::LogMgr::getInstance()->setLogLevel(Vexa::LOG_VERBOSE);
    Vexa::LogMgr::getInstance()->enableLog(Vexa::LOG_TYPE_IO);
  }
  ~StdoutLog() { Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_IO); }

  // Lines logged so far as "<letter> <message> @<file>".
  std::vector<std::string> messages() { return loggedMessages(mOut); }

 private:
  FdCapture mOut{STDOUT_FILENO};
};

}  // namespace VexaTest
