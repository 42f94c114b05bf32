/*
 * Gives callers the text of the VEXA_PROJECT_VERSION macro.
 */
#include "vexa/Version.h"

namespace Vexa {

const char* libraryVersion() { return VEXA_PROJECT_VERSION; }

}  // namespace Vexa
