// The JSON form of vexad-monitor's answers, for scripts (vexa-cli --json).
//   links  [{"index":1,"name":"lo","state":"up running","flags":65609}, ...]
//   addrs  [{"index":1,"name":"lo","family":"inet","address":"127.0.0.1","prefix":8,
//            "preferred":"forever","valid":"forever"}, ...]   (lifetimes in seconds or "forever")
//   rules  [{"family":"inet","priority":0,"table":255,"fwmark":0,"mask":65535}, ...]
//   stats  {"uptime":12,"links":3,...}
//   count  {"count":3}
// Any other answer, and any line that does not read as its listing's
// lines do, is kept as text: {"text":"..."} (a line of a listing: {"line":"..."}).
// The result is valid JSON whatever bytes the answer holds.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace Monitor {

// The JSON form of the answer text to request (the whole of a listing,
// every part of it): one document and a line break.
std::string answerJson(const std::string& request, const std::string& text);
// text as a JSON string, quotes included. Bytes that are not printable
// valid UTF-8 are written in Vexa::escapeText's \xNN form.
std::string jsonString(const std::string& text);

}  // namespace Monitor
