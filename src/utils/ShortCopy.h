// memcpy without a call for the short pieces that log lines are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Vexa {

// Copies n bytes, where sizeof(Word) <= n <= 2 * sizeof(Word), with two
// moves of a Word that overlap in the middle.
template <typename Word>
inline void copyOverlapping(char* to, const char* from, size_t n) {
  Word head;
  Word tail;
  memcpy(&head, from, sizeof(Word));
  memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  memcpy(to, &head, sizeof(Word));
  memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

// Sixteen bytes that move as one (a vector register).
struct Bytes16 {
  char bytes[16];
};

// memcpy, out of line: inlined into copyShort, it would make the compiler
// warn of long copies from small arrays on a branch their sizes never take.
[[gnu::noinline]] inline void copyLong(char* to, const char* from, size_t n) { memcpy(to, from, n); }

// Copies n bytes from from to to (which do not overlap): up to 32 bytes
// with at most four moves, longer ones with memcpy.
inline void copyShort(char* to, const char* from, size_t n) {
  if (n > 32) {
    copyLong(to, from, n);
  } else if (n > 16) {
    copyOverlapping<Bytes16>(to, from, n);
  } else if (n >= 8) {
    copyOverlapping<uint64_t>(to, from, n);
  } else if (n >= 4) {
    copyOverlapping<uint32_t>(to, from, n);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace Vexa
