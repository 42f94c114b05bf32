// One request round trip on the Unix-domain channel: the library's
// sendMessage, listener and sendResp (answered from a Context), next to a
// bare loop that makes the same exchange with plain system calls: a client
// that does socket, connect, send, poll, recv, close, and a server thread
// that polls, accepts, waits for the request, reads it, sends the answer
// and closes. Both sides send the same encoded request and answer bytes.
// The same round trip while 500 silent connections are open (the listener
// keeps the newest 256 waiting for their request). And requests per second
// with 64 client threads, the library's listener next to a bare
// poll/accept/recv/send server thread that encodes each answer the same way.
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

// A listener whose connections wait for their request longer than a run
// lasts, so that silent connections stay in its poll set throughout.
class PatientServer : public Vexa::UnixMessenger {
 public:
  explicit PatientServer(const std::string& path) : UnixMessenger(path) { mRequestWaitMs = 3600 * 1000; }
};

// A client socket connected to path, or -1.
int connectTo(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Connections that never send, closed at destruction.
struct SilentPeers {
  SilentPeers(const std::string& path, int count) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(addr);
      if (fd >= 0) fds.push_back(fd);
    }
  }
  ~SilentPeers() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
};

// A server that answers every request with the same record.
struct AnsweringServer {
  AnsweringServer(const std::string& path, Vexa::Context* ctx) : server(path) {
    ok = server.listenerInit(ctx, [this](Vexa::Event* ev) { answer(ev); }, nullptr) == 0;
  }
  void answer(Vexa::Event* ev) {
    Vexa::MessageType resp{};
    resp.mEventInfo.eventType = 42;
    resp.mEventInfo.attr1009 = 7;
    resp.mEventInfo.mask = 0x201;
    server.sendResp(static_cast<Vexa::ULPrioEvent*>(ev)->getClientSock(), &resp);
  }
  PatientServer server;
  bool ok = false;
};

// One request through the library's client; false when it failed.
bool oneRequest(Vexa::UnixMessenger& client) {
  Vexa::MessageType req{};
  req.mEventInfo.eventType = 5;
  req.mEventInfo.attr1009 = 7;
  req.mEventInfo.mask = 0x201;
  Vexa::MessageType resp{};
  if (client.sendMessage(&req, &resp, 2000) != 0) return false;
  benchmark::DoNotOptimize(resp.mEventInfo.eventType);
  return true;
}

// onContext: the callback runs on a Context, as a daemon's does; else on
// the listener thread, the same threads as the bare loop. silent: how many
// connections that send nothing are open meanwhile.
void unixRequest(benchmark::State& state, bool onContext, int silent = 0) {
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
  SocketPath sock("ours");
  Vexa::Context context(0);
  AnsweringServer server(sock.path, onContext ? &context : nullptr);
  if (!server.ok) {
    state.SkipWithError("listenerInit failed");
    return;
  }
  SilentPeers peers(sock.path, silent);
  if (static_cast<int>(peers.fds.size()) != silent) {
    state.SkipWithError("could not open the silent connections");
    return;
  }
  Vexa::UnixMessenger client(sock.path);
  for (auto _ : state) {
    if (!oneRequest(client)) {
      state.SkipWithError("no answer");
      break;
    }
  }
}

void BM_UnixRequestOurs(benchmark::State& state) { unixRequest(state, false); }
void BM_UnixRequestOnContext(benchmark::State& state) { unixRequest(state, true); }
void BM_UnixRequestSilent(benchmark::State& state) { unixRequest(state, false, 500); }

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

// Client threads that each make requests requests per run, all at once.
constexpr int kClients = 64;
constexpr int kRequestsPerClient = 50;

// Runs one round of kClients threads; false when a request failed.
bool clientRound(const std::string& path) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&path, &ok] {
      Vexa::UnixMessenger client(path);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        if (!oneRequest(client)) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

void manyClients(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    if (!clientRound(path)) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kClients * kRequestsPerClient);
}

void BM_UnixClientsOurs(benchmark::State& state) {
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
  SocketPath sock("ours64");
  AnsweringServer server(sock.path, nullptr);
  if (!server.ok) {
    state.SkipWithError("listenerInit failed");
    return;
  }
  manyClients(state, sock.path);
}

// A bare server for many clients at once: one thread polls the listening
// socket and every accepted connection, accepts until the backlog is empty,
// and answers each connection that has its request with a freshly encoded
// record, then closes it.
class BareManyServer {
 public:
  explicit BareManyServer(const std::string& path) : mCodec(path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(mFd, 20);
    pipe2(mStop, O_CLOEXEC);
    mThread = std::thread([this] { run(); });
  }
  ~BareManyServer() {
    char one = 1;
    benchmark::DoNotOptimize(write(mStop[1], &one, 1));
    mThread.join();
    for (const pollfd& p : mConns) close(p.fd);
    close(mFd);
    close(mStop[0]);
    close(mStop[1]);
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{mFd, POLLIN, 0}, {mStop[0], POLLIN, 0}});
      fds.insert(fds.end(), mConns.begin(), mConns.end());
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      mConns.clear();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          mConns.push_back(fds[i]);
          continue;
        }
        answer(fds[i].fd);
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      for (int conn; (conn = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        mConns.push_back({conn, POLLIN, 0});
      }
    }
  }
  void answer(int conn) {
    char buf[2048];
    if (recv(conn, buf, sizeof(buf), 0) > 0) {
      Vexa::MessageType resp{};
      resp.mEventInfo.eventType = 42;
      resp.mEventInfo.attr1009 = 7;
      resp.mEventInfo.mask = 0x201;
      char* enc = nullptr;
      unsigned int len = 0;
      if (mCodec.encodeMessage(&enc, &len, &resp) == 0) send(conn, enc, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      free(enc);
    }
    close(conn);
  }

  Vexa::UnixMessenger mCodec;  // encodes only
  int mFd;
  int mStop[2];
  std::vector<pollfd> mConns;  // accepted, request not read yet
  std::thread mThread;
};

void BM_UnixClientsRef(benchmark::State& state) {
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
  SocketPath sock("ref64");
  BareManyServer server(sock.path);
  manyClients(state, sock.path);
}

}  // namespace

BENCHMARK(BM_UnixRequestOurs)->Name("BM_UnixRequest/ours")->UseRealTime();
BENCHMARK(BM_UnixRequestOnContext)->Name("BM_UnixRequest/ours_on_context")->UseRealTime();
BENCHMARK(BM_UnixRequestRef)->Name("BM_UnixRequest/ref")->UseRealTime();
BENCHMARK(BM_UnixRequestSilent)->Name("BM_UnixRequest/ours_500_silent")->UseRealTime();
BENCHMARK(BM_UnixClientsOurs)->Name("BM_UnixClients/ours/clients:64")->UseRealTime();
BENCHMARK(BM_UnixClientsRef)->Name("BM_UnixClients/ref/clients:64")->UseRealTime();
