// How vexad-monitor and vexa-cli put text on the wire.
//
// A request is one line of text. On the Unix channel it travels as plain
// bytes; on the TIPC request service it is an encoded message with
// eventType kRequestEvent and the text, NUL-terminated, in attr1007.
//
// A text answer is an encoded message (Messenger::encodeMessage):
//   eventType  kAnswerOk, or kAnswerRefused when the request was refused or failed
//   attr1001   length of the whole answer text, before any cut
//   attr1007, attr1002, attr1003, attr1004, attr1005
//              the text, in this order, kAnswerTextMax bytes at most, NUL-padded;
//              the mask marks the blocks that carry text
// A listing longer than that is sent in parts: each part ends with a line
// naming the request for the next part (continuationLine). Any other text
// that does not fit is cut after its last whole line that fits and ends
// with a line saying how much was left out.
//
// A numeric answer (UnixMessenger::sendRespInt) is exactly 4 bytes: the
// decimal text of the value, NUL-padded. Counts above 9999 do not fit there
// and go out as a text answer instead.
//
// A change notice on the TIPC event group is an encoded message with
// eventType kNoticeEvent, attr1006 the kind ("link", "addr" or "rule"),
// attr1001 the netlink message type, attr1009 the interface index (0 for a
// rule) and attr1007 the readable line that the daemon also logs.
#pragma once

#include <cstddef>
#include <string>

#include <vexa/MessageType.h>

namespace Monitor {

enum : int {
  kAnswerOk = 0,
  kAnswerRefused = 1,
  kRequestEvent = 2,
  kNoticeEvent = 3,
};

// Bytes of text a text answer can carry.
size_t answerTextCapacity();
// Largest value a numeric answer carries whole.
constexpr int kNumericAnswerMax = 9999;

// The last line of a part of a listing: "[answer continues: ask 'NEXT']".
std::string continuationLine(const std::string& next);
// When text ends with a continuation line, takes it off text and returns
// true with *next the request it names; else false, text untouched.
bool takeContinuation(std::string* text, std::string* next);

// Fills msg (zeroed first) with a text answer.
void packAnswer(const std::string& text, bool ok, Vexa::MessageType* msg);
// Reads a decoded text answer: its text, and whether it was kAnswerOk.
// False when msg is not a text answer.
bool unpackAnswer(const Vexa::MessageType& msg, std::string* text, bool* ok);

// Fills msg (zeroed first) with a request for the TIPC service; the text is
// cut to what attr1007 holds.
void packRequest(const std::string& text, Vexa::MessageType* msg);
// The request text of a decoded request message; false when it is none.
bool unpackRequest(const VexaEventInfo& info, std::string* text);

// Fills msg (zeroed first) with a change notice.
void packNotice(const char* kind, int nlType, int ifIndex, const std::string& line, Vexa::MessageType* msg);

}  // namespace Monitor
