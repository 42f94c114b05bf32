// vexa-cli: sends one request to vexad-monitor and prints its answer.
//   vexa-cli links
//   vexa-cli -s /tmp/mon.sock addr add veth0 10.0.0.1/24
// The request goes over the daemon's Unix-domain socket, or with --tipc to
// its TIPC request service (--tipc-node picks the node whose daemon answers).
// Exit status: 0 answered, 1 the daemon refused the request, 2 bad
// arguments, 3 no daemon there or no answer in time.
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vexa/RequestTIPCMessenger.h>
#include <vexa/UnixMessenger.h>

#include "AnswerWire.h"

namespace {

constexpr char kProg[] = "vexa-cli";
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 3;
// UnixMessenger::waitForResp polls up to this many times, each with the limit given.
constexpr int kWaitPolls = 4;
constexpr size_t kMaxRequest = 255;

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [-s PATH] [-t MS] [--tipc [--tipc-node HASH]] REQUEST...\n"
          "Sends REQUEST (the words joined by blanks) to vexad-monitor and prints the answer.\n"
          "'%s help' lists the requests.\n"
          "\n"
          "  -s, --socket PATH   the daemon's request socket (default /run/vexad-monitor.sock)\n"
          "  -t, --timeout MS    how long to wait for the answer (default 5000)\n"
          "      --tipc          use the TIPC request service instead (answers within 2 s)\n"
          "      --tipc-node HASH  ask the daemon on that TIPC node (its 32-bit address in\n"
          "                      hexadecimal, the hash 'tipc node list' shows) rather\n"
          "                      than any daemon seen\n"
          "  -h, --help          print this help and exit\n"
          "\n"
          "Exit status: 0 answered, 1 refused by the daemon, 2 bad arguments,\n"
          "3 no daemon there or no answer in time.\n",
          kProg, kProg);
}

// Prints a decoded text answer: the exit status.
int printAnswer(const Vexa::MessageType& msg) {
  std::string text;
  bool ok = false;
  if (!Monitor::unpackAnswer(msg, &text, &ok)) {
    fprintf(stderr, "%s: the answer is not one this client understands\n", kProg);
    return kExitNoAnswer;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!ok) {
    fprintf(stderr, "%s: refused: %s", kProg, text.c_str());
    return kExitRefused;
  }
  fputs(text.c_str(), stdout);
  return 0;
}

// A numeric answer: exactly 4 bytes of decimal text, NUL-padded.
bool isNumeric(const char* buf, unsigned int len) {
  if (len != 4 || buf[0] == '\0') return false;
  for (unsigned int i = 0; i < len && buf[i] != '\0'; ++i) {
    if ((buf[i] < '0' || buf[i] > '9') && !(i == 0 && buf[i] == '-')) return false;
  }
  return true;
}

int askUnix(const std::string& path, const std::string& request, int timeoutMs) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    fprintf(stderr, "%s: socket path '%s' is empty or too long\n", kProg, path.c_str());
    return kExitUsage;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot open a socket [%d - %s]\n", kProg, errno, strerror(errno));
    return kExitNoAnswer;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    fprintf(stderr, "%s: %s at %s [%d - %s]\n", kProg,
            err == EACCES || err == EPERM ? "not allowed to reach the daemon" : "no daemon answers", path.c_str(),
            err, strerror(err));
    close(fd);
    return kExitNoAnswer;
  }
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    fprintf(stderr, "%s: cannot send the request to %s [%d - %s]\n", kProg, path.c_str(), errno, strerror(errno));
    close(fd);
    return kExitNoAnswer;
  }
  Vexa::UnixMessenger messenger(path);
  int perPoll = timeoutMs / kWaitPolls > 0 ? timeoutMs / kWaitPolls : 1;
  if (messenger.waitForResp(fd, perPoll) != 0) {
    fprintf(stderr, "%s: no answer from the daemon at %s within %d ms\n", kProg, path.c_str(), timeoutMs);
    close(fd);
    return kExitNoAnswer;
  }
  char* buf = nullptr;
  unsigned int len = 0;
  int rc = messenger.receiveUnixMsg(fd, &buf, &len);
  close(fd);
  int status;
  if (rc != 0) {
    fprintf(stderr, "%s: the daemon at %s closed the connection without an answer\n", kProg, path.c_str());
    status = kExitNoAnswer;
  } else if (isNumeric(buf, len)) {
    printf("%.4s\n", buf);
    status = 0;
  } else {
    Vexa::MessageType msg{};
    status = messenger.decodeEventMessage(buf, len, &msg) == 0 ? printAnswer(msg) : kExitNoAnswer;
    if (status == kExitNoAnswer) fprintf(stderr, "%s: the daemon's answer could not be decoded\n", kProg);
  }
  free(buf);
  return status;
}

int askTipc(const std::string& request, uint32_t node) {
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
  return printAnswer(resp);
}

}  // namespace

int main(int argc, char** argv) {
  static const option kLongOpts[] = {
      {"socket", required_argument, nullptr, 's'}, {"timeout", required_argument, nullptr, 't'},
      {"tipc", no_argument, nullptr, 'T'},         {"tipc-node", required_argument, nullptr, 'N'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string path = "/run/vexad-monitor.sock";
  int timeoutMs = 5000;
  bool tipc = false;
  uint32_t tipcNode = 0;
  opterr = 0;
  int opt;
  // '+': options end at the first word of the request.
  while ((opt = getopt_long(argc, argv, "+s:t:h", kLongOpts, nullptr)) != -1) {
    switch (opt) {
      case 's':
        path = optarg;
        break;
      case 't': {
        char* end = nullptr;
        long v = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || v < 1 || v > 600000) {
          fprintf(stderr, "%s: bad timeout '%s' (1 to 600000 ms)\n", kProg, optarg);
          return kExitUsage;
        }
        timeoutMs = static_cast<int>(v);
        break;
      }
      case 'T':
        tipc = true;
        break;
      case 'N': {
        // Hexadecimal, as 'tipc node list' shows it (0x may stand before it).
        char* end = nullptr;
        errno = 0;
        unsigned long v = strtoul(optarg, &end, 16);
        if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || v == 0 || v > 0xFFFFFFFFUL) {
          fprintf(stderr, "%s: bad TIPC node '%s' (a non-zero 32-bit hexadecimal number)\n", kProg, optarg);
          return kExitUsage;
        }
        tipcNode = static_cast<uint32_t>(v);
        break;
      }
      case 'h':
        usage(stdout);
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
  if (request.size() > kMaxRequest) {
    fprintf(stderr, "%s: the request is longer than %zu characters\n", kProg, kMaxRequest);
    return kExitUsage;
  }
  signal(SIGPIPE, SIG_IGN);
  if (tipcNode != 0 && !tipc) {
    fprintf(stderr, "%s: --tipc-node needs --tipc\n", kProg);
    return kExitUsage;
  }
  return tipc ? askTipc(request, tipcNode) : askUnix(path, request, timeoutMs);
}
