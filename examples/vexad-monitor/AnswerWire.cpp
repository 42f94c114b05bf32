/*
 * Packs text answers, requests and change notices into fixed-size messages and reads answers and
 * requests back. An answer is first cut to capacity if need be, then spread over several blocks of
 * VexaEventInfo; one table gives the block order to both the writing and the reading side. Each
 * pack function zeroes the message before filling it, and the readers rely on those zero bytes to
 * find where text ends. The mask says which fields count, and eventType tells the kinds of message
 * apart. Continuation lines are plain text inside an answer, added and removed apart from the
 * packing.
 */
#include "AnswerWire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace Monitor {

namespace {

struct TextBlock {
  size_t offset;  // in VexaEventInfo
  size_t size;
  uint32_t bit;   // its mask bit
};

// Offset and size come from the struct itself, but the bit must be given by hand and match the
// field.
#define MONITOR_BLOCK(name, bit) \
  { offsetof(VexaEventInfo, name), sizeof(VexaEventInfo::name), bit }
// The answer's text blocks in the order the text fills them.
constexpr TextBlock kBlocks[] = {
    MONITOR_BLOCK(attr1007, 0x80), MONITOR_BLOCK(attr1002, 0x4),  MONITOR_BLOCK(attr1003, 0x8),
    MONITOR_BLOCK(attr1004, 0x10), MONITOR_BLOCK(attr1005, 0x20),
};
#undef MONITOR_BLOCK

// Mask bits of the fields set outside the block table; kAttr1007Bit must stay equal to that
// block's bit in kBlocks.
constexpr uint32_t kEventTypeBit = 0x1;
constexpr uint32_t kAttr1001Bit = 0x2;
constexpr uint32_t kAttr1006Bit = 0x40;
constexpr uint32_t kAttr1007Bit = 0x80;
constexpr uint32_t kAttr1009Bit = 0x200;

std::string cutNote(size_t shown, size_t total) {
  char note[160];
  snprintf(note, sizeof(note), "[answer cut: %zu of %zu bytes shown]\n", shown, total);
  return note;
}

// The text as sent: whole when it fits, else cut after the last whole line
// that leaves room for a closing line about the cut (mid-line, with a line
// break added, when no line ends in time).
std::string fitted(const std::string& text) {
  size_t cap = answerTextCapacity();
  if (text.size() <= cap) return text;
  // Room for the longest note (both numbers as long as the total) and a line break.
  size_t room = cap - cutNote(text.size(), text.size()).size() - 1;
  // The search starts at room - 1, so the kept text, line break included, is at most room bytes.
  // For a total of 12345 the longest note is 41 bytes and room is cap - 42.
  size_t lineEnd = text.rfind('\n', room - 1);
  if (lineEnd == std::string::npos) return text.substr(0, room) + "\n" + cutNote(room, text.size());
  return text.substr(0, lineEnd + 1) + cutNote(lineEnd + 1, text.size());
}

// Needs a zeroed message and text no longer than answerTextCapacity(), since anything beyond the
// last block is dropped. Only blocks that receive bytes get their mask bit, so empty text sets
// none.
void putText(VexaEventInfo& info, const std::string& text) {
  size_t done = 0;
  for (size_t i = 0; i < std::size(kBlocks) && done < text.size(); ++i) {
    size_t n = std::min(kBlocks[i].size, text.size() - done);
    std::memcpy(reinterpret_cast<uint8_t*>(&info) + kBlocks[i].offset, text.data() + done, n);
    info.mask |= kBlocks[i].bit;
    done += n;
  }
}

constexpr char kMoreStart[] = "[answer continues: ask '";
constexpr char kMoreEnd[] = "']\n";

}  // namespace

std::string continuationLine(const std::string& next) { return kMoreStart + next + kMoreEnd; }

bool takeContinuation(std::string* text, std::string* next) {
  // The last match is taken, and it must begin a line, so the same words quoted inside a line do
  // not count.
  size_t start = text->rfind(kMoreStart);
  size_t endLen = sizeof(kMoreEnd) - 1;
  if (start == std::string::npos || (start != 0 && (*text)[start - 1] != '\n') ||
      text->size() < start + sizeof(kMoreStart) - 1 + endLen ||
      text->compare(text->size() - endLen, endLen, kMoreEnd) != 0) {
    return false;
  }
  size_t from = start + sizeof(kMoreStart) - 1;
  std::string named = text->substr(from, text->size() - endLen - from);
  // A line break in the name means the closing belongs to a later line. Nothing has been changed
  // yet, so text stays as it was.
  if (named.find('\n') != std::string::npos) return false;
  *next = named;
  // The line break before the continuation line stays, so the next part can be appended directly.
  text->resize(start);
  return true;
}

size_t answerTextCapacity() {
  size_t cap = 0;
  for (const TextBlock& b : kBlocks) cap += b.size;
  return cap;
}

void packAnswer(const std::string& text, bool ok, Vexa::MessageType* msg) {
  std::memset(msg, 0, sizeof(*msg));
  VexaEventInfo& info = msg->mEventInfo;
  info.mask = kEventTypeBit | kAttr1001Bit;
  info.eventType = ok ? kAnswerOk : kAnswerRefused;
  // The length before the cut, so it can exceed what the blocks hold.
  info.attr1001 = static_cast<int32_t>(text.size());
  putText(info, fitted(text));
}

bool unpackAnswer(const Vexa::MessageType& msg, std::string* text, bool* ok) {
  const VexaEventInfo& info = msg.mEventInfo;
  // kAnswerOk is 0, so without the mask test a message that never set eventType would read as a
  // success.
  if ((info.mask & kEventTypeBit) == 0 || (info.eventType != kAnswerOk && info.eventType != kAnswerRefused)) {
    return false;
  }
  text->clear();
  for (size_t i = 0; i < std::size(kBlocks); ++i) {
    // Blocks are filled in order, so the first one without its bit ends the text. This is how text
    // that exactly fills the block before it ends, as no NUL follows there.
    if ((info.mask & kBlocks[i].bit) == 0) break;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(&info) + kBlocks[i].offset;
    const void* nul = std::memchr(data, 0, kBlocks[i].size);
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : kBlocks[i].size;
    text->append(reinterpret_cast<const char*>(data), n);
    if (nul != nullptr) break;
  }
  *ok = info.eventType == kAnswerOk;
  return true;
}

void packRequest(const std::string& text, Vexa::MessageType* msg) {
  std::memset(msg, 0, sizeof(*msg));
  VexaEventInfo& info = msg->mEventInfo;
  info.mask = kEventTypeBit | kAttr1007Bit;
  info.eventType = kRequestEvent;
  // One byte is held back so that the zero left by memset ends the text.
  std::memcpy(info.attr1007, text.data(), std::min(text.size(), sizeof(info.attr1007) - 1));
}

bool unpackRequest(const VexaEventInfo& info, std::string* text) {
  if ((info.mask & kAttr1007Bit) == 0 || info.eventType != kRequestEvent) return false;
  const void* nul = std::memchr(info.attr1007, 0, sizeof(info.attr1007));
  // Without a NUL the whole block is text, so the read never leaves attr1007.
  size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - info.attr1007)
                            : sizeof(info.attr1007);
  text->assign(reinterpret_cast<const char*>(info.attr1007), n);
  return true;
}

void packNotice(const char* kind, int nlType, int ifIndex, const std::string& line, Vexa::MessageType* msg) {
  std::memset(msg, 0, sizeof(*msg));
  VexaEventInfo& info = msg->mEventInfo;
  info.mask = kEventTypeBit | kAttr1001Bit | kAttr1006Bit | kAttr1007Bit | kAttr1009Bit;
  info.eventType = kNoticeEvent;
  // Here attr1001 holds the message type, not a text length as in an answer; readers must check
  // eventType first.
  info.attr1001 = nlType;
  info.attr1009 = ifIndex;
  snprintf(info.attr1006, sizeof(info.attr1006), "%s", kind);
  // A longer line is cut to leave a final NUL, with no note about the cut.
  std::memcpy(info.attr1007, line.data(), std::min(line.size(), sizeof(info.attr1007) - 1));
}

}  // namespace Monitor
