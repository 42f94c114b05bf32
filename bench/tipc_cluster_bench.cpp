// One TIPC request round trip to the servers of one node, across a link or
// on the same node: the library's sendMessage to a RequestTIPCMessenger
// whose callback answers on its listener thread, next to the same exchange
// on plain TIPC stream sockets (a client that does socket, sendto with the
// service address, poll, recv, close; a server thread that accepts, reads
// the request, sends the answer and closes): the same threads on both
// sides. Both send the same encoded request and answer.
//
//   tipc_cluster_bench serve node|cluster   runs both servers until killed
//   tipc_cluster_bench [BENCHMARK OPTIONS]  measures; VEXA_BENCH_TIPC_NODE
//                                           (hexadecimal) names the node
//                                           whose servers answer, 0 for any
//
// Needs a kernel with TIPC (scripts/bench-tipc.sh runs it in two virtual
// machines); without it the benchmarks are skipped with an error.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "CodecMessenger.h"
#include "TipcName.h"
#include "vexa/LogMgr.h"
#include "vexa/MessageEvents.h"
#include "vexa/RequestTIPCMessenger.h"

namespace {

// The plain servers' service address; the library's is its own fixed one.
constexpr uint32_t kPlainType = 292010039;
constexpr uint32_t kPlainInstance = 843237;

Vexa::MessageType record(int eventType) {
  Vexa::MessageType msg{};
  msg.mEventInfo.eventType = eventType;
  msg.mEventInfo.attr1009 = 7;
  msg.mEventInfo.mask = 0x201;
  return msg;
}

uint32_t targetNode() {
  const char* text = std::getenv("VEXA_BENCH_TIPC_NODE");
  return text == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

void plainServer(int fd, std::vector<char> answer) {
  char buf[4096];
  for (;;) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (recv(conn, buf, sizeof(buf), 0) > 0) send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(conn);
  }
}

int serve(Vexa::TipcScope scope) {
  Vexa::RequestTIPCMessenger server(false, scope);
  auto answer = [&server](Vexa::Event* ev) {
    Vexa::MessageType rsp = record(42);
    server.sendResp(static_cast<Vexa::ClientEvent*>(ev)->getClientSock(), &rsp);
  };
  if (server.listenerInit(nullptr, answer, nullptr) != 0) {
    fprintf(stderr, "tipc_cluster_bench: the request service did not start\n");
    return 1;
  }
  int fd = socket(AF_TIPC, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_tipc a = VexaTest::tipcName(kPlainType, kPlainInstance, static_cast<int8_t>(scope), 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 20) != 0) {
    fprintf(stderr, "tipc_cluster_bench: the plain service did not start: %s\n", strerror(errno));
    return 1;
  }
  std::thread(plainServer, fd, VexaTest::CodecMessenger().encoded(record(42))).detach();
  printf("serving (%s scope)\n", Vexa::tipcScopeName(scope));
  fflush(stdout);
  for (;;) pause();
}

// isClient: the messenger of a client process, whose every line goes to the
// diagnostic channel; otherwise its lines go to the (disabled) log manager,
// as in a daemon.
void tipcRoundTrip(benchmark::State& state, bool isClient) {
  Vexa::RequestTIPCMessenger client(isClient);
  uint32_t node = targetNode();
  for (auto _ : state) {
    Vexa::MessageType req = record(5), resp{};
    std::string error;
    if (client.sendMessage(&req, &resp, node, &error) != 0) {
      state.SkipWithError(("no answer: " + error).c_str());
      break;
    }
    benchmark::DoNotOptimize(resp.mEventInfo.eventType);
  }
}

void BM_TipcRoundTrip_plain(benchmark::State& state) {
  std::vector<char> request = VexaTest::CodecMessenger().encoded(record(5));
  sockaddr_tipc dest = VexaTest::tipcName(kPlainType, kPlainInstance, TIPC_NODE_SCOPE, targetNode());
  char buf[4096];
  for (auto _ : state) {
    int fd = socket(AF_TIPC, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pollfd pfd{fd, POLLIN, 0};
    bool ok = fd >= 0 &&
              sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest)) ==
                  static_cast<ssize_t>(request.size()) &&
              poll(&pfd, 1, 2000) == 1 && recv(fd, buf, sizeof(buf), 0) > 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("no answer from the plain server");
      break;
    }
  }
}

BENCHMARK_CAPTURE(tipcRoundTrip, ours, false)->Name("BM_TipcRoundTrip/ours")->UseRealTime();
BENCHMARK_CAPTURE(tipcRoundTrip, ours_client, true)->Name("BM_TipcRoundTrip/ours_client")->UseRealTime();
BENCHMARK(BM_TipcRoundTrip_plain)->Name("BM_TipcRoundTrip/plain")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
    if (std::strcmp(argv[2], "node") == 0) return serve(Vexa::TipcScope::Node);
    if (std::strcmp(argv[2], "cluster") == 0) return serve(Vexa::TipcScope::Cluster);
    fprintf(stderr, "usage: tipc_cluster_bench serve node|cluster\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
