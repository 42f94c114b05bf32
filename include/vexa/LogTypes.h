// Log levels and sink types shared by the log manager, the sinks and the
// client logger.
#pragma once

namespace Vexa {

enum log_level : int {
  LOG_VERBOSE = 0,
  LOG_LOW = 1,
  LOG_MEDIUM = 2,
  LOG_HIGH = 3,
  LOG_ERROR = 4,
};

enum log_type : int {
  LOG_TYPE_IO = 0,
  LOG_TYPE_FILE = 1,
  LOG_TYPE_DIAG = 2,
  LOG_TYPE_RESERVED = 3,
  LOG_TYPE_ALL = 4,
};

}  // namespace Vexa
