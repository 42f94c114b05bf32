// One request round trip on the Unix-domain channel: the library's
// sendMessage, listener and sendResp (answered from a Context), next to a
// bare loop that makes the same exchange with plain system calls: a client
// that does socket, connect, send, poll, recv, close, and a server thread
// that polls, accepts, waits for the request, reads it, sends the answer
// and closes. Both sides send the same encoded request and answer bytes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vexa/LogMgr.h"
#include "vexa/MessageEvents.h"
#include "vexa/UnixMessenger.h"

namespace {

// A socket path of this process's own; the file is removed at destruction.
struct SocketPath {
  explicit SocketPath(const char* tag)
      : path("/tmp/vexa-bench-" + std::to_string(getpid()) + "-" + tag + ".sock") {}
  ~SocketPath() { unlink(path.c_str()); }
  std::string path;
};

// The encoded bytes of a record with eventType and attr1009 set.
std::vector<char> encoded(Vexa::Messenger& m, int eventType) {
  Vexa::MessageType msg{};
  msg.mEventInfo.eventType = eventType;
  msg.mEventInfo.attr1009 = 7;
  msg.mEventInfo.mask = 0x201;
  char* buf = nullptr;
  unsigned int len = 0;
  m.encodeMessage(&buf, &len, &msg);
  std::vector<char> out(buf, buf + len);
  free(buf);
  return out;
}

// onContext: the callback runs on a Context, as a daemon's does; else on
// the listener thread, the same threads as the bare loop.
void unixRequest(benchmark::State& state, bool onContext) {
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
  SocketPath sock("ours");
  const std::string& path = sock.path;
  Vexa::Context context(0);
  Vexa::Context* ctx = onContext ? &context : nullptr;
  Vexa::UnixMessenger server(path);
  auto answer = [&server](Vexa::Event* ev) {
    Vexa::MessageType resp{};
    resp.mEventInfo.eventType = 42;
    resp.mEventInfo.attr1009 = 7;
    resp.mEventInfo.mask = 0x201;
    server.sendResp(static_cast<Vexa::ULPrioEvent*>(ev)->getClientSock(), &resp);
  };
  if (server.listenerInit(ctx, answer, nullptr) != 0) {
    state.SkipWithError("listenerInit failed");
    return;
  }
  Vexa::UnixMessenger client(path);
  for (auto _ : state) {
    Vexa::MessageType req{};
    req.mEventInfo.eventType = 5;
    req.mEventInfo.attr1009 = 7;
    req.mEventInfo.mask = 0x201;
    Vexa::MessageType resp{};
    if (client.sendMessage(&req, &resp, 2000) != 0) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(resp.mEventInfo.eventType);
  }
}

void BM_UnixRequestOurs(benchmark::State& state) { unixRequest(state, false); }
void BM_UnixRequestOnContext(benchmark::State& state) { unixRequest(state, true); }

// The same exchange with plain system calls on both ends.
class BareServer {
 public:
  BareServer(const std::string& path, std::vector<char> answer) : mAnswer(std::move(answer)) {
    mAddr.sun_family = AF_UNIX;
    std::strncpy(mAddr.sun_path, path.c_str(), sizeof(mAddr.sun_path) - 1);
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(mFd, reinterpret_cast<sockaddr*>(&mAddr), sizeof(mAddr));
    listen(mFd, 20);
    pipe2(mStop, O_CLOEXEC);
    mThread = std::thread([this] { run(); });
  }
  ~BareServer() {
    char one = 1;
    benchmark::DoNotOptimize(write(mStop[1], &one, 1));
    mThread.join();
    close(mFd);
    close(mStop[0]);
    close(mStop[1]);
  }
  const sockaddr_un& addr() const { return mAddr; }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{mFd, POLLIN, 0}, {mStop[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      int conn = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      pollfd p{conn, POLLIN, 0};
      char buf[2048];
      if (poll(&p, 1, 1000) == 1 && recv(conn, buf, sizeof(buf), 0) > 0) {
        send(conn, mAnswer.data(), mAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      close(conn);
    }
  }

  sockaddr_un mAddr{};
  int mFd;
  int mStop[2];
  std::vector<char> mAnswer;
  std::thread mThread;
};

void BM_UnixRequestRef(benchmark::State& state) {
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
  SocketPath sock("ref");
  Vexa::UnixMessenger codec(sock.path);  // encodes only
  std::vector<char> request = encoded(codec, 5);
  BareServer server(sock.path, encoded(codec, 42));
  socklen_t addrLen = static_cast<socklen_t>(strlen(server.addr().sun_path) + sizeof(sa_family_t));
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char rsp[2048];
    ssize_t n = -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server.addr()), addrLen) == 0 &&
        send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) == 1) n = recv(fd, rsp, sizeof(rsp), 0);
    }
    close(fd);
    if (n < 1) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(rsp[4]);
  }
}

}  // namespace

BENCHMARK(BM_UnixRequestOurs)->Name("BM_UnixRequest/ours")->UseRealTime();
BENCHMARK(BM_UnixRequestOnContext)->Name("BM_UnixRequest/ours_on_context")->UseRealTime();
BENCHMARK(BM_UnixRequestRef)->Name("BM_UnixRequest/ref")->UseRealTime();
