// A bounds-checked walk over a run of length-prefixed entries aligned to 4
// bytes: netlink messages (32-bit length, 16-byte header), route-netlink
// attributes and the IPC attribute format (16-bit length, 4-byte header).
//
// An entry is returned only when the bytes remaining hold its header, its
// length covers at least the header and at most what remains. The walk ends
// at the first entry that breaks these rules, and after an entry whose
// aligned length runs past the end. Nested runs are walked with a cursor of
// their own over the parent's payload, so they stay inside it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Vexa {

struct TlvEntry {
  const uint8_t* hdr;      // start of the entry (its header); len bytes are readable
  uint32_t len;            // length field, header included
  uint16_t type;           // type field (right after the length)
  const uint8_t* payload;  // hdr + header size
  size_t payloadLen;       // len - header size
};

template <typename LenT, size_t HdrLen>
class TlvCursor {
  static_assert(HdrLen >= sizeof(LenT) + sizeof(uint16_t), "header holds length and type");

 public:
  TlvCursor(const void* buf, size_t len)
      : mPos(static_cast<const uint8_t*>(buf)), mRemaining(buf != nullptr ? len : 0) {}

  // Fills e with the next valid entry and moves past it; false at the end of
  // the run or at a malformed entry.
  bool next(TlvEntry* e) {
    if (mRemaining < HdrLen) return false;
    LenT len;
    uint16_t type;
    std::memcpy(&len, mPos, sizeof(len));
    std::memcpy(&type, mPos + sizeof(len), sizeof(type));
    if (len < HdrLen || static_cast<size_t>(len) > mRemaining) {
      mRemaining = 0;
      return false;
    }
    e->hdr = mPos;
    e->len = len;
    e->type = type;
    e->payload = mPos + HdrLen;
    e->payloadLen = len - HdrLen;
    // The padding after the last entry may be missing.
    size_t step = std::min((static_cast<size_t>(len) + 3u) & ~static_cast<size_t>(3u), mRemaining);
    mPos += step;
    mRemaining -= step;
    return true;
  }

  // Bytes not yet walked.
  size_t remaining() const { return mRemaining; }

 private:
  const uint8_t* mPos;
  size_t mRemaining;  // never more than the bytes left, so it cannot wrap
};

// Route-netlink and IPC attributes: 16-bit length, 16-bit type.
using AttrCursor = TlvCursor<uint16_t, 4>;
// Netlink messages: 32-bit length, 16-bit type, flags, sequence, port id.
using NlMsgCursor = TlvCursor<uint32_t, 16>;

}  // namespace Vexa
