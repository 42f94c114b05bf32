// vexa-cli: sends one request to vexad-monitor and prints its answer.
//   vexa-cli links
//   vexa-cli --json addrs veth0
//   vexa-cli -s /tmp/mon.sock addr add veth0 10.0.0.1/24
// The request goes over the daemon's Unix-domain socket, or with --tipc to
// its TIPC request service (--tipc-node picks the node whose daemon answers).
// A listing that comes in parts is asked for part by part and printed whole. Exit status: 0 answered, 1 the daemon refused
// the request, 2 bad arguments, 3 no daemon there or no answer in time.
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <vexa/Escape.h>
#include <vexa/RequestTIPCMessenger.h>
#include <vexa/UnixMessenger.h>
#include <vexa/Version.h>

#include "AnswerJson.h"
#include "AnswerWire.h"

namespace {

constexpr char kProg[] = "vexa-cli";
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 3;
// More parts than any listing of the daemon's has: a peer that sends on and
// on is stopped.
constexpr size_t kMaxParts = 100000;

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [-s PATH] [-t MS] [--tipc [--tipc-node HASH]] [--json] REQUEST...\n"
          "Sends REQUEST (the words joined by blanks) to vexad-monitor and prints the answer.\n"
          "'%s help' lists the requests. A listing that comes in parts is printed whole.\n"
          "\n"
          "  -s, --socket PATH   the daemon's request socket (default /run/vexad-monitor.sock)\n"
          "  -t, --timeout MS    time limit of each exchange, connecting included (default 5000)\n"
          "      --tipc          use the TIPC request service instead (answers within 2 s)\n"
          "      --tipc-node HASH  ask the daemon on that TIPC node (its 32-bit address in\n"
          "                      hexadecimal, the hash 'tipc node list' shows) rather\n"
          "                      than any daemon seen\n"
          "  -j, --json          print the answer as JSON: one object per link, address or\n"
          "                      rule, one object of the counters for stats\n"
          "  -h, --help          print this help and exit\n"
          "      --version       print the version and exit\n"
          "\n"
          "Exit status: 0 answered, 1 refused by the daemon, 2 bad arguments,\n"
          "3 no daemon there or no answer in time.\n",
          kProg, kProg);
}

// One answer as the client got it.
struct Reply {
  bool ok = true;
  std::string text;  // a numeric answer as its decimal text and a line break
};

// Reads a decoded text answer into *reply: 0, or the exit status when it is none.
int takeAnswer(const Vexa::MessageType& msg, Reply* reply) {
  if (!Monitor::unpackAnswer(msg, &reply->text, &reply->ok)) {
    fprintf(stderr, "%s: the answer is not one this client understands\n", kProg);
    return kExitNoAnswer;
  }
  return 0;
}

int askUnix(const std::string& path, const std::string& request, int timeoutMs, Reply* reply) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    fprintf(stderr, "%s: socket path '%s' is empty or too long\n", kProg, path.c_str());
    return kExitUsage;
  }
  Vexa::UnixMessenger client(path);
  Vexa::UnixAnswer answer{};
  std::string error;
  if (client.sendTextRequest(request, &answer, timeoutMs, &error) != 0) {
    fprintf(stderr, "%s: %s: %s\n", kProg, path.c_str(), error.c_str());
    return kExitNoAnswer;
  }
  if (answer.kind == Vexa::UnixAnswer::Kind::kNumber) {
    reply->ok = true;
    reply->text = std::to_string(answer.number) + "\n";
    return 0;
  }
  return takeAnswer(answer.message, reply);
}

int askTipc(const std::string& request, uint32_t node, Reply* reply) {
  int probe = socket(AF_TIPC, SOCK_RDM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    fprintf(stderr, "%s: this kernel has no TIPC [%d - %s]\n", kProg, errno, strerror(errno));
    return kExitNoAnswer;
  }
  close(probe);
  Vexa::RequestTIPCMessenger messenger(true);
  Vexa::MessageType req;
  Monitor::packRequest(request, &req);
  Vexa::MessageType resp{};
  std::string error;
  if (messenger.sendMessage(&req, &resp, node, &error) != 0) {
    char where[32] = "";
    if (node != 0) snprintf(where, sizeof(where), " on node %x", node);
    fprintf(stderr, "%s: no answer from the daemon's TIPC request service%s: %s\n", kProg, where, error.c_str());
    return kExitNoAnswer;
  }
  return takeAnswer(resp, reply);
}

struct Target {
  bool tipc = false;
  uint32_t tipcNode = 0;  // 0: any node
  std::string path = "/run/vexad-monitor.sock";
  int timeoutMs = 5000;
};

// Sends request and then the request each part names for the next: the
// whole answer in *reply, or the exit status of the first exchange that
// failed. A next request must be the same kind of request and new.
int askAll(const Target& target, const std::string& request, Reply* reply) {
  std::string verb = request.substr(0, request.find(' '));
  std::set<std::string> asked;
  std::string next = request;
  reply->text.clear();
  for (size_t part = 0;; ++part) {
    asked.insert(next);
    Reply one;
    int status = target.tipc ? askTipc(next, target.tipcNode, &one) : askUnix(target.path, next, target.timeoutMs, &one);
    if (status != 0) return status;
    reply->ok = one.ok;
    if (!one.ok) {
      reply->text = one.text;
      return 0;
    }
    bool more = Monitor::takeContinuation(&one.text, &next);
    reply->text += one.text;
    if (!more) return 0;
    if (next.substr(0, next.find(' ')) != verb || next.size() > Vexa::UnixMessenger::kMaxTextRequest ||
        asked.count(next) != 0 || part + 1 >= kMaxParts) {
      fprintf(stderr, "%s: the daemon asked to go on with '%s', which this client does not send\n", kProg,
              Vexa::escapeText(next).c_str());
      return kExitNoAnswer;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  enum { kOptTipc = 256, kOptTipcNode, kOptVersion };
  static const option kLongOpts[] = {
      {"socket", required_argument, nullptr, 's'}, {"timeout", required_argument, nullptr, 't'},
      {"tipc", no_argument, nullptr, kOptTipc},    {"tipc-node", required_argument, nullptr, kOptTipcNode},
      {"json", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, kOptVersion},
      {nullptr, 0, nullptr, 0},
  };
  Target target;
  bool json = false;
  opterr = 0;
  int opt;
  // '+': options end at the first word of the request.
  while ((opt = getopt_long(argc, argv, "+s:t:jh", kLongOpts, nullptr)) != -1) {
    switch (opt) {
      case 's':
        target.path = optarg;
        break;
      case 't': {
        char* end = nullptr;
        long v = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || v < 1 || v > 600000) {
          fprintf(stderr, "%s: bad timeout '%s' (1 to 600000 ms)\n", kProg, optarg);
          return kExitUsage;
        }
        target.timeoutMs = static_cast<int>(v);
        break;
      }
      case kOptTipc:
        target.tipc = true;
        break;
      case kOptTipcNode: {
        // Hexadecimal, as 'tipc node list' shows it (0x may stand before it).
        char* end = nullptr;
        errno = 0;
        unsigned long v = strtoul(optarg, &end, 16);
        if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || v == 0 || v > 0xFFFFFFFFUL) {
          fprintf(stderr, "%s: bad TIPC node '%s' (a non-zero 32-bit hexadecimal number)\n", kProg, optarg);
          return kExitUsage;
        }
        target.tipcNode = static_cast<uint32_t>(v);
        break;
      }
      case 'j':
        json = true;
        break;
      case 'h':
        usage(stdout);
        return 0;
      case kOptVersion:
        printf("%s %s\n", kProg, Vexa::libraryVersion());
        return 0;
      default:
        fprintf(stderr, "%s: bad option '%s'\n", kProg, argv[optind - 1]);
        usage(stderr);
        return kExitUsage;
    }
  }
  if (optind == argc) {
    fprintf(stderr, "%s: no request given\n", kProg);
    usage(stderr);
    return kExitUsage;
  }
  std::string request;
  for (int i = optind; i < argc; ++i) request += (i > optind ? " " : "") + std::string(argv[i]);
  // The daemon reads at most this much of a request.
  if (request.size() > Vexa::UnixMessenger::kMaxTextRequest) {
    fprintf(stderr, "%s: the request is longer than %zu characters\n", kProg, Vexa::UnixMessenger::kMaxTextRequest);
    return kExitUsage;
  }
  if (target.tipcNode != 0 && !target.tipc) {
    fprintf(stderr, "%s: --tipc-node needs --tipc\n", kProg);
    return kExitUsage;
  }
  signal(SIGPIPE, SIG_IGN);
  Reply reply;
  int status = askAll(target, request, &reply);
  if (status != 0) return status;
  std::string& text = reply.text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!reply.ok) {
    fprintf(stderr, "%s: refused: %s", kProg, text.c_str());
    return kExitRefused;
  }
  fputs(json ? Monitor::answerJson(request, text).c_str() : text.c_str(), stdout);
  return 0;
}
