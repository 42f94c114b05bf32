// The smallest concrete Messenger, for programs that drive its codec and
// decoders alone (fuzz targets, benchmarks): no socket, no listener.
// Logging is switched off so that the decoders' lines cost only the
// threshold check.
#pragma once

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
};

}  // namespace VexaTest
