// The smallest concrete Messenger, for programs that drive its codec and
// decoders alone (fuzz targets, benchmarks): no socket, no listener.
// Logging is switched off so that the decoders' lines cost only the
// threshold check.
#pragma once

#include <cstdlib>
#include <vector>

#include "vexa/LogMgr.h"
#include "vexa/Messenger.h"

namespace VexaTest {

class CodecMessenger : public Vexa::Messenger {
 public:
  CodecMessenger() : Messenger(false) { Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL); }
  int openSocket() override { return -1; }
  int closeSocket() override { return 0; }
  void receiveMessage() override {}
  void startThread() override {}

  // The encoded bytes of msg (empty when it cannot be encoded).
  std::vector<char> encoded(Vexa::MessageType msg) {
    char* buf = nullptr;
    unsigned int len = 0;
    if (encodeMessage(&buf, &len, &msg) != 0) return {};
    std::vector<char> out(buf, buf + len);
    std::free(buf);
    return out;
  }
};

}  // namespace VexaTest
