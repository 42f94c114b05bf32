// Decimal digits of an unsigned number, written where they go.
#pragma once

#include <cstddef>

namespace Vexa {

// The count of decimal digits of v, by comparisons, which do not wait for
// each other as a chain of divisions would.
inline size_t decimalLength(unsigned long long v) {
  static constexpr unsigned long long kPowers[] = {10ULL,
                                                    100ULL,
                                                    1000ULL,
                                                    10000ULL,
                                                    100000ULL,
                                                    1000000ULL,
                                                    10000000ULL,
                                                    100000000ULL,
                                                    1000000000ULL,
                                                    10000000000ULL,
                                                    100000000000ULL,
                                                    1000000000000ULL,
                                                    10000000000000ULL,
                                                    100000000000000ULL,
                                                    1000000000000000ULL,
                                                    10000000000000000ULL,
                                                    100000000000000000ULL,
                                                    1000000000000000000ULL,
                                                    10000000000000000000ULL};
  size_t n = 1;
  while (n <= sizeof(kPowers) / sizeof(kPowers[0]) && v >= kPowers[n - 1]) ++n;
  return n;
}

// Writes the n = decimalLength(v) digits of v at to.
inline void writeDecimal(char* to, unsigned long long v, size_t n) {
  for (size_t i = n; i-- > 0; v /= 10) to[i] = static_cast<char>('0' + v % 10);
}

}  // namespace Vexa
