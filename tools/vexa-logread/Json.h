// JSON text for the reader's --json output.
#pragma once

#include <cstddef>
#include <string>

// Appends the len bytes at data to out as a JSON string, quotes included,
// valid whatever the bytes: '"' and '\' are escaped, control characters
// become \b \f \n \r \t or \u00XX, DEL and the C1 controls \u007f..\u009f;
// valid UTF-8 is kept as it is. Every byte that is not part of valid UTF-8
// (a stray continuation byte, an overlong form, a surrogate, a cut
// sequence, 0xf5..0xff) becomes \u00XX with the byte's value: read back,
// such a byte looks like the character U+00XX.
void appendJsonString(std::string& out, const char* data, size_t len);
