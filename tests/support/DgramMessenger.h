// A small concrete messenger for tests: its socket is one end of a Unix
// datagram socket pair, the test writes to the other end (peer()), and its
// listener decodes every datagram as an IPC event message and emits it.
#pragma once

#include <atomic>
#include <cstdint>

#include "vexa/Messenger.h"

namespace VexaTest {

class DgramMessenger : public Vexa::Messenger {
 public:
  explicit DgramMessenger(bool isClient = false) : Messenger(isClient) {}
  ~DgramMessenger() override;

  int openSocket() override;
  int closeSocket() override;
  void receiveMessage() override;
  void startThread() override;

  // When set before listenerInit: openSocket fails, or uses this descriptor.
  bool failOpen = false;
  int presetFd = -1;
  // When set before listenerInit: startThread starts no thread, as a
  // transport whose bind or listen failed.
  bool failStart = false;

  int fd() const { return mFd; }
  int peer() const { return mPeer; }
  int eventFd() const { return mEventFd; }
  void setEventFd(int fd) { mEventFd = fd; }
  uint64_t msgId() const { return mMsgId; }
  bool hasThread() const { return mThread != nullptr; }
  bool running() const { return mRunning; }
  bool packetDump() const { return mPacketDump; }
  int closeCount() const { return mCloses; }
  // Datagrams the listener has taken off the socket.
  int received() const { return mReceived; }

 private:
  int mPeer = -1;
  int mCloses = 0;
  std::atomic<int> mReceived{0};
};

}  // namespace VexaTest
