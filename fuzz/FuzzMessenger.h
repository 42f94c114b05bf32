// The smallest concrete Messenger, for fuzz programs that drive its codec
// and decoders: no socket, no listener. Logging is switched off so that the
// decoders' lines cost only their formatting.
#pragma once

#include "vexa/LogMgr.h"
#include "vexa/Messenger.h"

namespace VexaFuzz {

class FuzzMessenger : public Vexa::Messenger {
 public:
  FuzzMessenger() : Messenger(false) { Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL); }
  int openSocket() override { return -1; }
  int closeSocket() override { return 0; }
  void receiveMessage() override {}
  void startThread() override {}
};

}  // namespace VexaFuzz
