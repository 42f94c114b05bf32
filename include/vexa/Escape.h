// Escaping of text that comes from outside (a peer's request, a kernel
// name, a file's contents) before it reaches a log line or a terminal, so
// that no peer can start a line of its own, move the cursor or forge a
// record. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include "vexa/Export.h"

namespace Vexa {

// Returns the len bytes at data with every byte that could change how the
// line reads written as \xNN (two lower-case hex digits): C0 control
// characters (tab and newline included), DEL, the C1 range U+0080..U+009F
// and every byte that is not part of valid UTF-8 (overlong forms,
// surrogates, code points above U+10FFFF, cut sequences). A backslash
// becomes "\\" so that the result can be read back unambiguously. Valid
// printable UTF-8 is kept as it is. Null data gives an empty text.
VEXA_EXPORT std::string escapeText(const char* data, size_t len);
VEXA_EXPORT std::string escapeText(const std::string& text);

// The length (2 to 4) of the well-formed UTF-8 sequence of a code point
// above U+007F that starts at data, with len bytes there; 0 when the bytes
// are not one (an ASCII or continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, a cut sequence). C1 controls
// (U+0080..U+009F) are well-formed: their encodings start 0xc2 0x80..0x9f.
VEXA_EXPORT size_t utf8SequenceLength(const char* data, size_t len);

}  // namespace Vexa
