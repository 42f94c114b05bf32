/*
 * Runs a listener thread that polls the data socket and an event descriptor, decodes each datagram
 * and emits the resulting event.
 */
#include "DgramMessenger.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace VexaTest {

DgramMessenger::~DgramMessenger() {
  // The thread must end before the descriptors it polls are closed.
  Messenger::stopThread();
  closeSocket();
}

int DgramMessenger::openSocket() {
  if (failOpen) return -1;
  if (presetFd >= 0) {
    // With a preset descriptor no pair is made, so mPeer stays -1.
    mFd = presetFd;
    return 0;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  mFd = fds[0];
  mPeer = fds[1];
  return 0;
}

int DgramMessenger::closeSocket() {
  if (mFd >= 0) {
    close(mFd);
    ++mCloses;
    mFd = -1;
  }
  if (mPeer >= 0) {
    close(mPeer);
    mPeer = -1;
  }
  return 0;
}

void DgramMessenger::startThread() {
  if (mThread || failStart) return;
  // Set before the thread exists, or its loop could see false and end at once.
  mRunning = true;
  mThread = std::make_unique<std::thread>([this] { receiveMessage(); });
}

void DgramMessenger::receiveMessage() {
  while (mRunning) {
    pollfd fds[2] = {{mFd, POLLIN, 0}, {mEventFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t value;
      // Reading also clears the wakeup, which would otherwise make poll return again immediately.
      ssize_t r = read(mEventFd, &value, sizeof(value));  // the loop test ends the thread
      (void)r;
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buf[4096];
    ssize_t n = recv(mFd, buf, sizeof(buf), 0);
    if (n <= 0) continue;
    ++mReceived;
    if (mPacketDump) printPacket(buf, static_cast<unsigned int>(n), "Rx");
    Vexa::MessageType msg{};
    // A datagram that fails to decode is dropped, but has already been counted in mReceived.
    if (decodeEventMessage(buf, static_cast<unsigned int>(n), &msg) != 0) continue;
    Vexa::Event* ev = createEvent(&msg);
    if (ev != nullptr) emitEvent(mFd, ev, true);
  }
}

}  // namespace VexaTest
