// A netlink object whose socket is swapped for one end of a Unix
// sequenced-packet pair, so that a test reads exactly what the object sends.
// The pair's other end never writes: a receive on the object sees the end of
// the stream at once ("recv error") instead of waiting for the kernel.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace VexaTest {

template <typename T>
class NlPair : public T {
 public:
  NlPair() {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) shutdown(pair[1], SHUT_WR);
    if (this->mSock >= 0) close(this->mSock);
    this->mSock = pair[0];
    mPeer = pair[1];
  }
  ~NlPair() override {
    if (mPeer >= 0) close(mPeer);
  }

  // The next message the object sent; empty when there is none.
  std::vector<uint8_t> sent() {
    std::vector<uint8_t> msg(4096);
    ssize_t n = recv(mPeer, msg.data(), msg.size(), MSG_DONTWAIT);
    msg.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return msg;
  }

 private:
  int mPeer;
};

}  // namespace VexaTest
