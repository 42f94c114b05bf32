// Symbol visibility for libvexa_utils: the library is built with hidden
// visibility by default, and only what is marked VEXA_EXPORT forms its ABI.
#pragma once

#define VEXA_EXPORT __attribute__((visibility("default")))
