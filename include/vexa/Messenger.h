// Messenger: the abstract base of every message transport. It owns what all
// transports share: the socket slot (mFd), the stop eventfd and the listener
// thread, the message-id counter of the encoder, packet dumps, logging with a
// "[Client] " or "[Server] " tag, the start-up sequence (listenerInit), the
// conversion of a decoded MessageType into an event (createEvent), the IPC
// attribute codec and the kernel route-netlink decoders. A transport supplies
// openSocket, closeSocket, startThread and the listener body receiveMessage;
// the connection-based request transports share one listener loop
// (serveRequests) that waits on every accepted connection at once, each with
// its own deadline, so that no silent peer holds up the others.
//
// Thread safety: listenerInit and stopThread are called from one controlling
// thread; stopThread must not run on the listener thread (it joins it).
// The codec, the decoders, createEvent, printPacket and the logging calls
// keep no state apart from the atomic id counter and may run on any thread.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "vexa/Context.h"
#include "vexa/EventProducer.h"
#include "vexa/Export.h"
#include "vexa/MessageType.h"

struct nlattr;
struct nlmsghdr;
struct rtattr;

namespace Vexa {

class LossReport;
class PendingConnections;

class VEXA_EXPORT Messenger : public EventProducer {
 public:
  // How long an accepted connection may wait before its request arrives;
  // then the listener closes it. A well-behaved client sends its request
  // right after connecting. The listener waits on every pending connection
  // at once, so a silent one delays nobody else.
  static constexpr int kRequestWaitMs = 1000;
  // How many accepted connections may wait for their request at once. One
  // more closes the oldest, so that new clients are always served.
  static constexpr size_t kMaxPendingRequests = 256;
  // isClient picks the log tag and route (client logger or LogMgr). No
  // descriptor is opened; mMsgId starts at (gettid() << 32) + 1.
  explicit Messenger(bool isClient);
  // Closes mEventFd and mFd if still open. A transport stops its listener
  // (stopThread) and closes its socket in its own destructor first.
  ~Messenger() override;

  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Opens (and binds) the socket into mFd: 0, or -1 with mFd left at -1.
  virtual int openSocket() = 0;
  // Closes mFd if open and sets it to -1.
  virtual int closeSocket() = 0;
  // The listener thread's body: polls mFd and mEventFd while mRunning.
  virtual void receiveMessage() = 0;
  // Sets mRunning and starts receiveMessage on mThread, unless already set.
  virtual void startThread() = 0;
  // Clears mRunning, signals mEventFd and joins the listener; then closes
  // mEventFd. Does nothing when no listener was started.
  virtual void stopThread();

  // Opens the socket, creates the stop eventfd, registers cb with ctx and
  // cbData under mFd and starts the listener: 0, or -1 on any failure (the
  // registration is then removed). After stopThread it starts again: the
  // earlier socket is closed and its registration removed first.
  int listenerInit(Context* ctx, EventCallback cb, void* cbData);
  // A new ClientEvent, KernelEvent or ULPrioEvent holding a copy of msg,
  // chosen by mInfoMask (event bit first); null when no bit is set.
  Event* createEvent(MessageType* msg);
  void setPacketDump(bool on);
  // Logs a hex dump of at most 2048 bytes, 16 bytes a line, at LOG_LOW.
  void printPacket(const char* packet, unsigned int length, const std::string& direction);

  // Log one line at LOG_VERBOSE .. LOG_ERROR, prefixed with the side's tag
  // and cut to 502 characters after it.
  void msgrLogVerbose(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void msgrLogLow(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void msgrLogMed(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void msgrLogHigh(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void msgrLogErr(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // IPC attribute codec.
  // Encodes msg->mEventInfo after stamping the next message id into it (mask
  // bit 18 and msgId). 0 with *buf a malloc buffer the caller frees and *len
  // its size; -1 on null arguments or out of memory (*buf null, *len kept).
  int encodeMessage(char** buf, unsigned int* len, MessageType* msg);
  // Decodes len bytes of attributes into msg->mEventInfo (mType 1, INFO_EVENT
  // added, mask rebuilt from what arrived). 0, also for a run that ends
  // early; -1 on null or empty arguments, msg untouched.
  int decodeEventMessage(char* buf, unsigned int len, MessageType* msg);

  // Kernel route-netlink decoders.
  // Clears msg, then decodes every netlink message in the len bytes at buf
  // into it: 0, or -1 on bad arguments or a message that cannot be decoded.
  int decodeNLMessage(char* buf, unsigned int len, MessageType* msg);
  // Copies the ifinfomsg of the netlink message at buf (len bytes available).
  int decodeLinkMessage(char* buf, unsigned int len, NlLinkInfo& info);
  // Decodes the ifaddrmsg and the address attributes of the message at buf.
  int decodeAddrMessage(char* buf, unsigned int len, NlAddrInfo& info);
  // Copies the address in rta into dst by info's family; adds bit to the mask.
  void rtaCopyAddr(NlAddrInfo& info, sockaddr_storage* dst, rtattr* rta, unsigned int bit);
  // Decodes a rule message bounded by its own length; info changes only on 0.
  int decodeRuleMessage(nlmsghdr* nlh, NlRuleInfo& info);
  // Indexes the attributes in len bytes at attrs by type (flag bits removed)
  // up to maxType; values point into the caller's buffer.
  void parseRuleAttributes(nlattr* attrs, std::unordered_map<int, nlattr*>& out, unsigned int len,
                           unsigned short maxType);

 protected:
  // How long a listener pauses after accept failed for want of descriptors
  // or memory, so that a listening socket that stays readable does not spin.
  static constexpr int kAcceptBackoffMs = 100;

  // What a request listener tells its transport (see serveRequests), with
  // its value: kAccepted the new connection; kAcceptFailed and kWaitFailed
  // the error number; kStopRead the stop descriptor's counter (0 when it
  // could not be read); kUnanswered the connections closed without a
  // request (deadline passed or pushed out) since the last such note, at
  // most one note a second.
  enum class ListenerNote { kAccepted, kAcceptFailed, kWaitFailed, kStopRead, kUnanswered };
  // What a request listener does with its connections, on its own thread.
  // They are plain functions rather than virtual calls, so that the
  // listener never reads the object's virtual table while a destructor runs.
  struct RequestHandlers {
    // Reads the request on conn, which has input or was closed by its peer,
    // and hands it on; closes conn whenever nothing took it over.
    std::function<void(int conn)> serve;
    // Logs the listener's steps; may be empty.
    std::function<void(ListenerNote note, uint64_t value)> note;
  };
  // The listener loop of a connection-based request transport, until
  // mRunning is cleared: accepts every pending connection on the listening
  // socket mFd, keeps each until its request arrives (handlers.serve) or
  // mRequestWaitMs from its accept have passed (closed), at most
  // kMaxPendingRequests at once (the oldest closed to make room, logged at
  // most once a second with the count). Closes every pending connection
  // when it ends. Started by launchRequestListener.
  void serveRequests(const RequestHandlers& handlers);
  // Prepares what serveRequests waits on (mFd made non-blocking, an epoll
  // descriptor over mFd and mEventFd), then launchListener. A failure is
  // logged and leaves no thread.
  void launchRequestListener();
  // After a failed accept4 with error err: when err means descriptors or
  // memory ran out, waits kAcceptBackoffMs or until mEventFd is signalled
  // (a stop request still ends the wait at once). Other errors: no wait.
  void backOffAfterAcceptError(int err);
  // Sets mRunning and starts receiveMessage on mThread. A thread that cannot
  // be created is logged; mRunning is then cleared and mThread stays null.
  void launchListener();

  bool mIsClient;
  int mFd;                        // the transport's socket; -1 when closed
  std::atomic<uint64_t> mMsgId;   // thread id << 32 | sequence; advanced by encodeMessage
  int mEventFd;                   // stop signal for the listener; -1 when none
  std::unique_ptr<std::thread> mThread;  // the listener; null when none
  std::atomic<bool> mRunning;     // the listener loops while true
  std::atomic<bool> mPacketDump;  // dump every packet sent and received
  // The key listenerInit registered its callback under; kNoKey when none.
  // A restart or a failed start removes that registration, whatever mFd
  // holds by then.
  static constexpr int kNoKey = INT_MIN;
  int mListenKey = kNoKey;
  // How long an accepted connection may wait for its request, read when the
  // listener starts: kRequestWaitMs unless a derived class sets another.
  int mRequestWaitMs = kRequestWaitMs;
  // The connections waiting for their request while serveRequests runs.
  std::unique_ptr<PendingConnections> mPending;

 private:
  // Accepts what waits on mFd (at most kMaxPendingRequests in one go):
  // serves a connection whose request is there already, adds the others to
  // pending.
  void acceptPending(const RequestHandlers& handlers, PendingConnections& pending, LossReport& pushedOut,
                     LossReport& unanswered);
  // Counts connections closed without a request, pushed of them to make
  // room and expired past their deadline; logs the pushed-out ones and
  // notes the unanswered ones, each at most once a second.
  void noteClosed(const RequestHandlers& handlers, LossReport& pushedOut, LossReport& unanswered, uint64_t pushed,
                  uint64_t expired);
  // The line for count connections closed to make room; none for 0.
  void logPushedOut(uint64_t count);
};

}  // namespace Vexa
