// The library's version, the same text every tool prints for --version.
// Safe on any thread.
#pragma once

#include "vexa/Export.h"

namespace Vexa {

// Returns the version of the library in use, "MAJOR.MINOR.PATCH" (the
// project version it was built from); a static string, never null.
VEXA_EXPORT const char* libraryVersion();

}  // namespace Vexa
