// Feeds arbitrary bytes to the IPC event decoder. libFuzzer hands over an
// exactly sized heap copy, so AddressSanitizer flags any read past the end.
#include <cstdlib>
#include <cstring>

#include "CodecMessenger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VexaTest::CodecMessenger messenger;
  Vexa::MessageType msg{};
  int rc = messenger.decodeEventMessage(reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                                        static_cast<unsigned int>(size), &msg);
  if (size == 0) {
    if (rc != -1) abort();
    return 0;
  }
  // Any input decodes: only field bits can be set and text stays terminated.
  if (rc != 0 || msg.mType != 1 || msg.mInfoMask != Vexa::INFO_EVENT) abort();
  if ((msg.mEventInfo.mask & ~0x7FFFFu) != 0) abort();
  if (msg.mEventInfo.attr1006[sizeof(msg.mEventInfo.attr1006) - 1] != '\0') abort();
  return 0;
}
