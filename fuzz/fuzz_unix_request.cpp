// Feeds arbitrary client bytes through the Unix-domain listener's handling
// of one connection: the bytes go into one end of a stream socket pair, the
// other end is served as an accepted connection, and the callback (run on
// this thread, no context) checks the request text and answers it. Every
// connection ends closed: answered when bytes came, else closed unanswered.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa/LogMgr.h"
#include "vexa/MessageEvents.h"
#include "vexa/UnixMessenger.h"

namespace {

class FuzzUnixMessenger : public Vexa::UnixMessenger {
 public:
  FuzzUnixMessenger() : UnixMessenger("/nonexistent/fuzz.sock") {
    Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
    if (openSocket() != 0) abort();
    registerEvent(mFd, nullptr, [this](Vexa::Event* ev) { onRequest(ev); }, nullptr);
  }
  using UnixMessenger::serveConnection;

  std::string expected;  // the text the next request must arrive as
  int requests = 0;

 private:
  void onRequest(Vexa::Event* ev) {
    auto* req = static_cast<Vexa::ULPrioEvent*>(ev);
    Vexa::ULPrioInfo info = req->getULPrioInfo();
    if (info.text[sizeof(info.text) - 1] != '\0' || expected != info.text) abort();
    ++requests;
    if (sendRespInt(req->getClientSock(), static_cast<int>(expected.size())) != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzUnixMessenger messenger;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  ssize_t sent = size > 0 ? send(pair[0], data, size, MSG_DONTWAIT) : 0;
  if (sent < 0) abort();
  shutdown(pair[0], SHUT_WR);
  // One read of at most 2048 bytes, as text: at most 255 characters, up to
  // the first NUL.
  size_t readable = std::min<size_t>(static_cast<size_t>(sent), 2048);
  const char* text = reinterpret_cast<const char*>(data);
  messenger.expected.assign(text, strnlen(text, std::min<size_t>(readable, 255)));

  int before = messenger.requests;
  messenger.serveConnection(pair[1]);
  char answer[8];
  ssize_t n = recv(pair[0], answer, sizeof(answer), 0);
  // Bytes make a request and a 4-byte answer; no bytes, an unanswered close.
  if (sent > 0 && (messenger.requests != before + 1 || n != 4)) abort();
  if (sent == 0 && (messenger.requests != before || n != 0)) abort();
  close(pair[0]);
  return 0;
}
