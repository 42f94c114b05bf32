// vexa-diag, run as a child process reading a channel of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tracechan_wire.h>

#include "ChildExit.h"
#include "vexa/ClientLogger.h"
#include "vexa/LogMgr.h"
#include "vexa/Version.h"

// Handed to posix_spawn, so the child sees the channel address that SetUp puts in the environment.
extern char** environ;

namespace {

using Vexa::LogMgr;

constexpr int kLineTimeoutMs = 30000;  // a guard against hangs, not a speed goal
#ifdef VEXA_DIAG_BIN
constexpr const char* kDiagBin = VEXA_DIAG_BIN;
#else
// Null makes SetUp skip the test, so no test body tries to spawn a missing program.
constexpr const char* kDiagBin = nullptr;
#endif

// A running vexa-diag with pipes on its standard output and error.
class DiagReader {
 public:
  explicit DiagReader(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the child keeps
    // them only as its standard output and error.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(kDiagBin)};
    // argv borrows the characters of args, which outlive the spawn call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1; mPid is set to -1 so that the destructor
    // has nothing to kill.
    if (posix_spawn(&mPid, kDiagBin, &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write ends closed, the child's exit shows up as end of file instead of a
    // wait for the timeout.
    close(out[1]);
    close(err[1]);
    mOut.fd = out[0];
    mErr.fd = err[0];
  }
  ~DiagReader() {
    // Still positive only when finish() was not called, for example after a failed ASSERT; the
    // child is then killed and reaped here.
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    close(mOut.fd);
    close(mErr.fd);
  }

  // Next line of standard output / error without its newline; "" on timeout or end.
  std::string outLine() { return mOut.next(); }
  std::string errLine() { return mErr.next(); }
  // Waits for the notice that the channel is bound.
  bool ready(const std::string& addr) { return errLine() == "vexa-diag: reading channel " + addr; }
  // Sends sig (0: none) and returns the exit status, or -1 when it did not
  // exit by itself in time (it is then killed).
  int finish(int sig = 0) {
    if (sig != 0) kill(mPid, sig);
    int status = VexaTest::waitChildExit(mPid, std::chrono::milliseconds(kLineTimeoutMs));
    // The child has been waited for; forgetting its id keeps the destructor from signalling a
    // process that reused it.
    mPid = -1;
    return VexaTest::exitCode(status);
  }

 private:
  // Splits a stream into lines. One read may bring several lines or part of one, so the rest stays
  // in buf for the next call.
  struct LineReader {
    int fd = -1;
    std::string buf;
    std::string next() {
      for (;;) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          return line;
        }
        pollfd pfd{fd, POLLIN, 0};
        char chunk[4096];
        // The limit applies to each wait for more bytes, not to the whole line. Timeout, end of
        // file and a read error all end as n <= 0.
        ssize_t n = poll(&pfd, 1, kLineTimeoutMs) == 1 ? read(fd, chunk, sizeof(chunk)) : 0;
        if (n <= 0) return "";
        buf.append(chunk, static_cast<size_t>(n));
      }
    }
  };
  pid_t mPid = -1;
  LineReader mOut;
  LineReader mErr;
};

// Builds one message as it travels: the raw header, then file and text with no terminators. The
// header's two lengths tell where each ends, so "F" and "ok" give lengths 1 and 2 and three bytes
// after the header.
std::string datagram(uint32_t mask, uint16_t ssid, uint16_t line, const std::string& file, const std::string& text) {
  tracechan_wire_hdr hdr{TRACECHAN_MAGIC, line, ssid, mask, static_cast<uint16_t>(file.size()),
                         static_cast<uint16_t>(text.size())};
  return std::string(reinterpret_cast<const char*>(&hdr), sizeof(hdr)) + file + text;
}

bool sendTo(const std::string& addr, const std::string& bytes) {
  sockaddr_un sa;
  socklen_t len = tracechan_make_addr(addr.c_str(), &sa);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Success means that the whole datagram was accepted; an empty one counts too, as 0 equals its
  // size.
  bool ok = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), len) ==
            static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

class VexaDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDiagBin == nullptr) GTEST_SKIP() << "vexa-diag is not built";
    // One channel per test process; the sending library reads the setting once.
    setenv(TRACECHAN_ENV_ADDR, mAddr.c_str(), 1);
    // A file left by an earlier process of the same id that died goes first.
    unlink(mPath.c_str());
  }
  // Readers are locals of the test body, so they are gone by the time this runs.
  void TearDown() override { unlink(mPath.c_str()); }

  // The process id keeps test processes running at the same time on separate channels.
  const std::string mAddr = "@vexa-diag-test-" + std::to_string(getpid());
  const std::string mPath = "/tmp/vexa-diag-test-" + std::to_string(getpid()) + ".sock";
};

struct LineCase {
  bool client;  // through vexa_client_logger rather than LogMgr
  Vexa::log_level level;
  unsigned int mask;
};

// Logs through both entry points and compares what the reader prints. VERBOSE and LOW share mask
// 1, while MEDIUM, HIGH and ERROR map to 2, 4 and 8.
TEST_F(VexaDiagTest, EachLineShowsMaskSubsystemSourceAndText) {
  const LineCase cases[] = {
      {false, Vexa::LOG_VERBOSE, 1}, {false, Vexa::LOG_LOW, 1}, {false, Vexa::LOG_MEDIUM, 2},
      {false, Vexa::LOG_HIGH, 4},    {false, Vexa::LOG_ERROR, 8}, {true, Vexa::LOG_VERBOSE, 1},
      {true, Vexa::LOG_MEDIUM, 2},   {true, Vexa::LOG_ERROR, 8},
  };
  DiagReader reader({});  // the address comes from the environment
  ASSERT_TRUE(reader.ready(mAddr));
  LogMgr* mgr = LogMgr::getInstance();
  mgr->setLogLevel(Vexa::LOG_VERBOSE);
  mgr->enableLog(Vexa::LOG_TYPE_DIAG);
  // The lines carry the id of the logging thread, which is this one.
  const std::string tid = std::to_string(syscall(SYS_gettid));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.client) + " level " + std::to_string(c.level));
    if (c.client) {
      // The directory part of the source name is dropped in the expected line, and the newline
      // ending the format must not produce a second line.
      Vexa::vexa_client_logger(c.level, "src/ipc/Messenger", 12, "%sconnect failed %d\n", clt_tag, c.level);
    } else {
      mgr->doLog(c.level, "src/utils/Netlink", 88, "link up %d", c.level);
    }
    // One line at a time: the channel holds only a few unread datagrams.
    std::string expected = c.client ? "utils/ClientLogger:[0-9]+ " + tid + " \\[Client\\] connect failed " +
                                          std::to_string(c.level) + " \\[Messenger:12\\]"
                                    : "utils/DiagLogger:[0-9]+ " + tid + " link up " + std::to_string(c.level) +
                                          " \\[Netlink:88\\]";
    // Decimal digits after 0x are right here because no mask exceeds 8. An error through LogMgr
    // thus reads "[mask 0x8] [ssid 65] utils/DiagLogger:", a line number, the thread id, the text
    // and "[Netlink:88]".
    expected = "\\[mask 0x" + std::to_string(c.mask) + "\\] \\[ssid 65\\] " + expected;
    EXPECT_THAT(reader.outLine(), ::testing::MatchesRegex(expected));
  }
  EXPECT_EQ(reader.finish(SIGINT), 0);
}

TEST_F(VexaDiagTest, MalformedDatagramsAreReportedAndSkipped) {
  const std::string good = datagram(4, 65, 7, "F", "ok");
  std::string badMagic = good;
  // The magic is the header's first field, so flipping one bit of byte 0 spoils it and leaves the
  // lengths correct.
  badMagic[0] ^= 1;
  const std::string cases[] = {
      "",                                          // empty
      good.substr(0, sizeof(tracechan_wire_hdr) - 1),  // header cut short
      badMagic,
      good + "x",                                  // one byte more than the lengths say
      good.substr(0, good.size() - 1),             // one byte less
      datagram(1, 65, 1, std::string(300, 'f'), std::string(1100, 't')),  // longer than any sender writes
  };
  DiagReader reader({"-a", mAddr});
  ASSERT_TRUE(reader.ready(mAddr));
  for (const auto& bad : cases) {
    ASSERT_TRUE(sendTo(mAddr, bad));
    // The reported size is that of the datagram as sent, even for the last case with 1400 bytes
    // after the header. Reading each report before the next send keeps the channel from filling
    // up.
    EXPECT_EQ(reader.errLine(), "vexa-diag: skipped a malformed datagram of " + std::to_string(bad.size()) + " bytes");
  }
  // A valid datagram after the bad ones shows that the reader is still serving.
  ASSERT_TRUE(sendTo(mAddr, good));
  EXPECT_EQ(reader.outLine(), "[mask 0x4] [ssid 65] F:7 ok");
  EXPECT_EQ(reader.finish(SIGTERM), 0);
}

TEST_F(VexaDiagTest, ControlBytesArePrintedEscapedOnOneLine) {
  DiagReader reader({"--addr", mAddr});
  ASSERT_TRUE(reader.ready(mAddr));
  // Controls, DEL, a backslash and a byte that is not UTF-8 are escaped; valid UTF-8 stays.
  ASSERT_TRUE(sendTo(mAddr, datagram(0x10, 7, 3, std::string("a\tb", 3), std::string("x\ny\0z\x7f\\\xc3\xa9\xff", 10))));
  // The text's explicit length of 10 carries the NUL through. Tab becomes \x09, newline \x0a, NUL
  // \x00 and the backslash is doubled; the two bytes c3 a9 form a valid character and pass
  // unchanged, while the lone ff is escaped.
  EXPECT_EQ(reader.outLine(), "[mask 0x10] [ssid 7] a\\x09b:3 x\\x0ay\\x00z\\x7f\\\\\xc3\xa9\\xff");
  EXPECT_EQ(reader.finish(SIGINT), 0);
}

TEST_F(VexaDiagTest, SecondReaderOnTheSameChannelFails) {
  // Runs once for the @ name and once for a socket file, as both must refuse a second reader.
  for (const std::string& addr : {mAddr, mPath}) {
    SCOPED_TRACE(addr);
    DiagReader first({"-a", addr});
    ASSERT_TRUE(first.ready(addr));
    DiagReader second({"-a", addr});
    EXPECT_EQ(second.errLine(), "vexa-diag: channel " + addr + " is in use by another reader");
    // No signal is sent: the second reader has to give up by itself.
    EXPECT_EQ(second.finish(), 1);
    // The first reader keeps its channel.
    ASSERT_TRUE(sendTo(addr, datagram(2, 65, 5, "G", "still here")));
    EXPECT_EQ(first.outLine(), "[mask 0x2] [ssid 65] G:5 still here");
    EXPECT_EQ(first.finish(SIGINT), 0);
  }
}

TEST_F(VexaDiagTest, StaleSocketFileIsReplacedAndOwnFileRemovedOnExit) {
  sockaddr_un sa;
  socklen_t len = tracechan_make_addr(mPath.c_str(), &sa);
  int stale = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Binding creates the socket file, and closing the descriptor does not remove it.
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&sa), len), 0);
  close(stale);  // leaves the socket file with no reader behind it

  DiagReader reader({"-a", mPath});
  ASSERT_TRUE(reader.ready(mPath));
  ASSERT_TRUE(sendTo(mPath, datagram(1, 65, 9, "H", "fresh")));
  EXPECT_EQ(reader.outLine(), "[mask 0x1] [ssid 65] H:9 fresh");
  EXPECT_EQ(reader.finish(SIGTERM), 0);
  struct stat st;
  // finish() has already waited for the exit, so the reader's own removal of the file is complete
  // when this looks.
  EXPECT_NE(lstat(mPath.c_str(), &st), 0);
}

TEST_F(VexaDiagTest, FileThatIsNotASocketIsLeftAlone) {
  FILE* f = fopen(mPath.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fclose(f);
  DiagReader reader({"-a", mPath});
  EXPECT_EQ(reader.errLine(), "vexa-diag: " + mPath + " exists and is not a socket");
  EXPECT_EQ(reader.finish(), 1);
  struct stat st;
  ASSERT_EQ(lstat(mPath.c_str(), &st), 0);
  // Still a regular file, so the refused reader neither deleted nor replaced it.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// One command line with its exit status and the first line expected on the stream that onStdout
// picks.
struct ArgCase {
  std::vector<std::string> args;
  int status;
  bool onStdout;
  std::string firstLine;
};

TEST_F(VexaDiagTest, HelpAndBadArguments) {
  // Status 2 stands for a command line that cannot be parsed, 1 for a well-formed one whose
  // address is unusable. The long address is one character more than sun_path holds, counting the
  // @.
  const ArgCase cases[] = {
      {{"--help"}, 0, true, "Usage: vexa-diag [-a ADDRESS]"},
      {{"-h"}, 0, true, "Usage: vexa-diag [-a ADDRESS]"},
      {{"--version"}, 0, true, std::string("vexa-diag ") + Vexa::libraryVersion()},
      {{"extra"}, 2, false, "vexa-diag: unexpected argument 'extra'"},
      {{"--bogus"}, 2, false, "vexa-diag: bad option '--bogus'"},
      {{"-a"}, 2, false, "vexa-diag: bad option '-a'"},
      {{"-a", ""}, 1, false, "vexa-diag: channel address '' is empty or too long"},
      {{"-a", "@" + std::string(sizeof(sockaddr_un::sun_path), 'n')}, 1, false,
       "vexa-diag: channel address '@" + std::string(sizeof(sockaddr_un::sun_path), 'n') +
           "' is empty or too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    DiagReader reader(c.args);
    EXPECT_EQ(c.onStdout ? reader.outLine() : reader.errLine(), c.firstLine);
    // These runs end without a signal, so a reader that started listening instead would time out
    // and give -1.
    EXPECT_EQ(reader.finish(), c.status);
  }
}

}  // namespace
