// Feeds arbitrary bytes to the route-netlink dispatcher as one datagram: it
// walks the messages and reaches the link, address, rule and IPC event
// decoders. libFuzzer hands over an exactly sized heap copy, so
// AddressSanitizer flags any read past the end.
#include <cstdlib>

#include "CodecMessenger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VexaTest::CodecMessenger messenger;
  Vexa::MessageType msg{};
  int rc = messenger.decodeNLMessage(reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                                     static_cast<unsigned int>(size), &msg);
  if (rc != 0 && rc != -1) abort();
  // Only the dispatcher's own part bits, and text fields stay terminated.
  constexpr uint32_t kParts = Vexa::INFO_EVENT | Vexa::INFO_LINK | Vexa::INFO_ADDR | Vexa::INFO_PREFIX | Vexa::INFO_RULE;
  if ((msg.mInfoMask & ~kParts) != 0) abort();
  if (msg.mAddrInfo.label[sizeof(msg.mAddrInfo.label) - 1] != '\0') abort();
  if (msg.mEventInfo.attr1006[sizeof(msg.mEventInfo.attr1006) - 1] != '\0') abort();
  return 0;
}
