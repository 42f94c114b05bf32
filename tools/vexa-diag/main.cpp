// vexa-diag: binds the diagnostic channel and prints every message it
// receives as one line on standard output:
//   [mask 0x1] [ssid 65] utils/DiagLogger:14 1834 link up [Netlink:88]
// (mask, subsystem id, the sender's file and line, then the text).
// The file name and text are escaped (Vexa::escapeText) so that one message
// always stays one line. Stops with status 0 on SIGINT or SIGTERM.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tracechan_wire.h"
#include "vexa/Escape.h"
#include "vexa/Version.h"

namespace {

constexpr char kProg[] = "vexa-diag";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Largest datagram a sender produces; anything longer is malformed.
constexpr size_t kMaxDatagram = sizeof(tracechan_wire_hdr) + TRACECHAN_MAX_FILE + TRACECHAN_MAX_TEXT;

void printErrno(const char* what, const std::string& addr, int err) {
  fprintf(stderr, "%s: %s %s [%d - %s]\n", kProg, what, addr.c_str(), err, strerror(err));
}

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [-a ADDRESS]\n"
          "Prints each message of the diagnostic channel as one line:\n"
          "  [mask 0xM] [ssid S] FILE:LINE TEXT\n"
          "\n"
          "  -a, --addr ADDRESS  channel address: '@name' is an abstract socket, anything\n"
          "                      else a filesystem path\n"
          "                      (default: $%s, else %s)\n"
          "  -h, --help          print this help and exit\n"
          "      --version       print the version and exit\n"
          "\n"
          "Stops on Ctrl-C or SIGTERM. Exit status: 0 stopped by a signal, 1 the channel\n"
          "cannot be bound (for instance in use by another reader), 2 bad arguments.\n",
          kProg, TRACECHAN_ENV_ADDR, TRACECHAN_DEFAULT_ADDR);
}

// The reader's socket on the channel. A filesystem socket file that it
// created is removed again on destruction, unless someone replaced it.
class ChannelReader {
 public:
  ChannelReader() = default;
  ~ChannelReader() {
    if (mFd < 0) return;
    struct stat st;
    if (mOwnsPath && lstat(mAddr.c_str(), &st) == 0 && st.st_dev == mDev && st.st_ino == mIno) {
      unlink(mAddr.c_str());
    }
    close(mFd);
  }
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

  // Binds addr; on failure prints why on stderr and returns false.
  bool open(const std::string& addr) {
    mAddr = addr;
    sockaddr_un sa;
    socklen_t len = tracechan_make_addr(addr.c_str(), &sa);
    if (len == 0) {
      fprintf(stderr, "%s: channel address '%s' is empty or too long\n", kProg, addr.c_str());
      return false;
    }
    bool isPath = addr[0] != '@';
    if (isPath && !removeStaleSocket(sa, len)) return false;
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
      printErrno("cannot open a socket for channel", addr, errno);
      return false;
    }
    if (bind(mFd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
      int err = errno;
      if (err == EADDRINUSE) {
        printInUse();
      } else {
        printErrno("cannot bind channel", addr, err);
      }
      return false;
    }
    struct stat st;
    if (isPath && lstat(addr.c_str(), &st) == 0) {
      mOwnsPath = true;
      mDev = st.st_dev;
      mIno = st.st_ino;
    }
    return true;
  }

  int fd() const { return mFd; }

 private:
  void printInUse() const {
    fprintf(stderr, "%s: channel %s is in use by another reader\n", kProg, mAddr.c_str());
  }

  // A socket file left by a reader that is gone is removed; one that still
  // has a reader, or a file that is not a socket, is left alone.
  bool removeStaleSocket(const sockaddr_un& sa, socklen_t len) const {
    struct stat st;
    if (lstat(mAddr.c_str(), &st) != 0) return true;  // nothing there, or bind reports it
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "%s: %s exists and is not a socket\n", kProg, mAddr.c_str());
      return false;
    }
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      printErrno("cannot open a socket to probe", mAddr, errno);
      return false;
    }
    int rc = connect(probe, reinterpret_cast<const sockaddr*>(&sa), len);
    int err = errno;
    close(probe);
    if (rc == 0) {
      printInUse();
      return false;
    }
    if (err != ECONNREFUSED) {
      printErrno("cannot probe", mAddr, err);
      return false;
    }
    if (unlink(mAddr.c_str()) != 0 && errno != ENOENT) {
      printErrno("cannot remove stale socket", mAddr, errno);
      return false;
    }
    return true;
  }

  std::string mAddr;
  int mFd = -1;
  bool mOwnsPath = false;
  dev_t mDev = 0;
  ino_t mIno = 0;
};

// Prints one datagram; a malformed one is reported on stderr and skipped.
// Returns false when standard output can no longer be written.
bool printDatagram(const char* buf, ssize_t len) {
  tracechan_record rec;
  if (static_cast<size_t>(len) > kMaxDatagram || tracechan_wire_parse(buf, static_cast<size_t>(len), &rec) != 0) {
    fprintf(stderr, "%s: skipped a malformed datagram of %zd bytes\n", kProg, len);
    return true;
  }
  char head[64];
  snprintf(head, sizeof(head), "[mask 0x%x] [ssid %u] ", static_cast<unsigned int>(rec.mask),
           static_cast<unsigned int>(rec.ssid));
  std::string line(head);
  line += Vexa::escapeText(rec.file, rec.file_len);
  line += ':';
  line += std::to_string(rec.line);
  line += ' ';
  line += Vexa::escapeText(rec.text, rec.text_len);
  line += '\n';
  return fwrite(line.data(), 1, line.size(), stdout) == line.size() && fflush(stdout) == 0;
}

// Receives and prints until a stop signal arrives on sigFd. Returns the exit status.
int readLoop(int sockFd, int sigFd) {
  // One byte more than the largest valid datagram; MSG_TRUNC reports the real length.
  char buf[kMaxDatagram + 1];
  pollfd fds[2] = {{sockFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "%s: poll failed [%d - %s]\n", kProg, errno, strerror(errno));
      return kExitFailure;
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    ssize_t n = recv(sockFd, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fprintf(stderr, "%s: receive failed [%d - %s]\n", kProg, errno, strerror(errno));
      return kExitFailure;
    }
    if (!printDatagram(buf, n)) {
      fprintf(stderr, "%s: cannot write standard output [%d - %s]\n", kProg, errno, strerror(errno));
      return kExitFailure;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const option kLongOpts[] = {
      {"addr", required_argument, nullptr, 'a'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::string addr = tracechan_addr_text();
  int opt;
  opterr = 0;  // reported below, under the program's short name
  while ((opt = getopt_long(argc, argv, "a:h", kLongOpts, nullptr)) != -1) {
    switch (opt) {
      case 'a':
        addr = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      case 'V':
        printf("%s %s\n", kProg, Vexa::libraryVersion());
        return 0;
      default:
        fprintf(stderr, "%s: bad option '%s'\n", kProg, argv[optind - 1]);
        usage(stderr);
        return kExitUsage;
    }
  }
  if (optind != argc) {
    fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
    usage(stderr);
    return kExitUsage;
  }

  // The stop signals are taken through a descriptor, so that the loop and
  // the cleanup run in order on this thread; a closed output pipe shows up
  // as a write error instead of killing the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  signal(SIGPIPE, SIG_IGN);
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    fprintf(stderr, "%s: cannot block signals [%d - %s]\n", kProg, errno, strerror(errno));
    return kExitFailure;
  }
  int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    fprintf(stderr, "%s: cannot open a signal descriptor [%d - %s]\n", kProg, errno, strerror(errno));
    return kExitFailure;
  }

  int status;
  {
    ChannelReader reader;
    if (reader.open(addr)) {
      fprintf(stderr, "%s: reading channel %s\n", kProg, addr.c_str());
      status = readLoop(reader.fd(), sigFd);
    } else {
      status = kExitFailure;
    }
  }
  close(sigFd);
  return status;
}
