// vexad-monitor's running parts: one event context on which everything is
// handled in turn (kernel notifications, requests, the start-up dump), the
// route-netlink listener, the Unix-domain request channel and, when the
// kernel has TIPC, the TIPC request service and the change notices on a
// TIPC event group.
//
// Thread safety: start and stop run on the controlling thread; everything
// else runs on the context's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vexa/Context.h>
#include <vexa/EventTIPCMessenger.h>
#include <vexa/Netlink.h>
#include <vexa/NetlinkMessenger.h>
#include <vexa/RequestTIPCMessenger.h>
#include <vexa/UnixMessenger.h>

#include "NetState.h"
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
  void onUnixRequest(Vexa::Event* ev);
  void onTipcRequest(Vexa::Event* ev);
  void dumpKernelState();
  // Reads and applies one datagram of a dump: false once the dump is over
  // (or cannot go on).
  bool readDumpChunk(Vexa::Netlink& nl, std::vector<char>& buf, unsigned int* undecoded);
  void applyChange(const KernelChange& change, bool fromDump);

  DaemonOptions mOptions;
  NetState mState;
  std::unique_ptr<Vexa::Context> mCtx;
  std::unique_ptr<Vexa::NetlinkMessenger> mNetlink;
  std::unique_ptr<Vexa::UnixMessenger> mUnix;
  std::unique_ptr<Vexa::RequestTIPCMessenger> mTipcRequests;
  std::unique_ptr<Vexa::EventTIPCMessenger> mTipcNotices;
  RequestHandler mRequests{mState};
  std::optional<struct stat> mSocketFile;  // the socket file this daemon made
};

}  // namespace Monitor
