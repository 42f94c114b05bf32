// printf-style formatting of log messages, quicker than vsnprintf for the
// conversions that log lines use.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Vexa {

// Writes format with the arguments of ap into buf exactly as vsnprintf
// would (the same text, at most size - 1 characters and a terminator, the
// same result). Plain text and %d %i %u %x %X %c %s %% with the flags '-'
// and '0', a width, a precision and the length modifiers hh h l ll z j t
// are made here; anything else, and a line that does not fit, is left to
// vsnprintf.
int formatMessage(char* buf, size_t size, const char* format, va_list ap);

}  // namespace Vexa
