// vexad-monitor's running parts: one event context on which everything is
// handled in turn (kernel notifications, requests, the dumps of the
// kernel's state), the route-netlink listener, the Unix-domain request
// channel and, when the kernel has TIPC, the TIPC request service and the
// change notices on a TIPC event group, sent from a context of their own.
//
// The state starts from a dump taken once the listener has joined its
// groups. A notification lost on the way (the kernel's receive queue ran
// over, or the context refused one) makes the daemon take a fresh dump and
// reconcile its state with it.
//
// Thread safety: start and stop run on the controlling thread; the loss
// watcher has a thread of its own (it reads the listener's counters and
// sends markers); everything else runs on the context's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vexa/Context.h>
#include <vexa/EventTIPCMessenger.h>
#include <vexa/Netlink.h>
#include <vexa/NetlinkMessenger.h>
#include <vexa/RequestTIPCMessenger.h>
#include <vexa/UnixMessenger.h>

#include "NetState.h"
#include "Notices.h"
#include "Requests.h"

namespace Monitor {

struct DaemonOptions {
  std::string socketPath = "/run/vexad-monitor.sock";
  mode_t socketMode = 0600;
  uint32_t tipcGroup = 1662673690;
  // Of the TIPC request service and the change notices' group alike.
  Vexa::TipcScope tipcScope = Vexa::TipcScope::Node;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();

  // Starts the listeners and queues the start-up dump; false (after logging
  // why) when the netlink listener or the request channel cannot start.
  bool start();
  // Stops the listeners, then the context (the callback in progress ends
  // first; requests still queued are dropped, their connections closing
  // with the process), and removes the socket file. Called again, does
  // nothing.
  void stop();

 private:
  bool startRequestChannel();
  // Says plainly at start-up when this kernel has no TIPC.
  bool tipcAvailable();
  void startTipcRequests();
  void onKernelEvent(Vexa::Event* ev);
  // A message of the library's own kind on the listener: a resync marker of ours, or nothing for us.
  void onOwnMessage(const VexaEventInfo* info);
  // Resyncs when marker is the one the watcher waits for.
  void resyncFor(uint32_t marker);
  void onUnixRequest(Vexa::Event* ev);
  void onTipcRequest(Vexa::Event* ev);
  // Takes a dump of the kernel's links, addresses and rules and makes the
  // state equal to it; afterLoss: a resync, logged and counted as one.
  // False, the state untouched, when the dump could not be read whole.
  bool syncWithKernel(bool afterLoss);
  // Reads the dump into *kernel: false (after logging why) when it could
  // not be read whole.
  bool readDump(NetState* kernel, unsigned int* undecoded);
  // Reads and applies one datagram of a dump: false once the dump is over
  // (or cannot go on), with *failed set when it could not go on.
  bool readDumpChunk(Vexa::Netlink& nl, std::vector<char>& buf, NetState* kernel, unsigned int* undecoded,
                     bool* failed);
  void applyChange(const KernelChange& change);
  // The loss watcher's thread: looks at the listener's loss counters and,
  // when they have grown past what the last resync mended, asks for one
  // with a marker (sent again while it does not come back).
  void watchLosses();
  // The daemon's own stats lines: resyncs and notices.
  std::string daemonStats() const;

  DaemonOptions mOptions;
  NetState mState;
  std::unique_ptr<Vexa::Context> mCtx;
  std::unique_ptr<Vexa::NetlinkMessenger> mNetlink;
  std::unique_ptr<Vexa::UnixMessenger> mUnix;
  std::unique_ptr<Vexa::RequestTIPCMessenger> mTipcRequests;
  std::unique_ptr<Vexa::EventTIPCMessenger> mTipcNotices;
  std::unique_ptr<NoticeSender> mNotices;  // sends through mTipcNotices
  RequestHandler mRequests{mState, [this] { return daemonStats(); }};
  uint64_t mResyncs = 0;  // context thread only
  std::atomic<uint64_t> mLossesMended{0};  // the losses counted when the marker of the last resync went
  std::mutex mMarkerMutex;                 // guards mMarkers
  std::map<uint32_t, uint64_t> mMarkers;   // markers waited for: the losses counted when each went
  std::thread mWatcher;
  std::mutex mWatchMutex;              // guards mWatchStop
  std::condition_variable mWatchCond;  // mWatchStop was set
  bool mWatchStop = false;
  std::optional<struct stat> mSocketFile;  // the socket file this daemon made
};

}  // namespace Monitor
