// vexad-monitor end to end: the daemon binary runs in a network namespace of
// the test's own and vexa-cli asks it questions. Changes made to the kernel
// there show up in its answers, bad requests are refused with a reason, an
// address asked for reaches the kernel, another user can neither change the
// system nor (by default) reach the socket, and SIGTERM stops it with status
// 0 and its encrypted log complete. Needs root (namespaces, another user).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildExit.h"
#include "NetNs.h"
#include "RawLog.h"
#include "TempDir.h"
#include "TestKeys.h"
#include "vexa/Escape.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#if defined(VEXAD_MONITOR_PATH) && defined(VEXA_CLI_PATH)
constexpr const char* kDaemonBin = VEXAD_MONITOR_PATH;
constexpr const char* kCliBin = VEXA_CLI_PATH;
#else
constexpr const char* kDaemonBin = nullptr;
constexpr const char* kCliBin = nullptr;
#endif

// Generous bounds against hangs (sanitizer builds on a loaded machine), not speed goals.
constexpr auto kWaitLimit = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr uid_t kNobody = 65534;

struct CliResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Reads fd to its end.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Runs the program bin with args, as uid (and gid) when it is not 0.
CliResult runProgram(const char* bin, const std::vector<std::string>& args, uid_t uid = 0) {
  CliResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(127);
    execv(bin, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The answers are short: reading one pipe to its end cannot block the other.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Sends bytes as one request and closes without reading: the connection is
// shut for reading first, so that the daemon's answer cannot reach it.
bool sendAndDrop(const std::string& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool sent = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && shutdown(fd, SHUT_RD) == 0 &&
              send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return sent;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when text is one valid JSON document (python3 reads it).
bool validJson(const VexaTest::TempDir& dir, const std::string& text) {
  VexaTest::writeAll(dir.file("answer.json"), text);
  std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' " +
                    dir.file("answer.json") + " 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

CliResult runCli(const std::vector<std::string>& args, uid_t uid = 0) { return runProgram(kCliBin, args, uid); }

// The state of each thread of pid ("R", "S", "T" for stopped ...) and
// where it waits, for a failure message.
std::string threadStates(pid_t pid) {
  std::string out;
  for (int tid = pid; tid < pid + 64; ++tid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream stat(dir + "/stat");
    if (!stat) continue;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    std::ifstream wchan(dir + "/wchan");
    std::string where;
    std::getline(wchan, where);
    out += std::to_string(tid) + ":" + (close != std::string::npos ? all.substr(close + 2, 1) : "?") + " " + where + " ";
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
    out += info.si_code == CLD_EXITED ? "exited with status " : "killed by signal ";
    out += std::to_string(info.si_status);
  }
  return out.empty() ? "no such process" : out;
}

// Polls until check() holds or the limit passes; true when it held. The
// daemon is another process that takes the kernel's notifications in its own
// time, so its answers are asked again until they show the change; the
// limit only ends a failing test.
bool waitFor(const std::function<bool()>& check) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

class VexadMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDaemonBin == nullptr) GTEST_SKIP() << "the daemon is not built (VEXA_BUILD_TOOLS off)";
    std::string why = VexaTest::NetNs::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(mNs.ok());
    // Another user must reach the socket inside when the mode lets it in.
    ASSERT_EQ(chmod(mDir.path().c_str(), 0711), 0);
    VexaTest::writeAll(mDir.file("pub.pem"), VexaTest::testKeyPair().publicPem);
    ASSERT_EQ(mNs.ip("link set lo up"), 0);
    ASSERT_EQ(mNs.ip("link add veth0 type veth peer name veth1"), 0);
  }

  void TearDown() override {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }

  // Starts the daemon in the namespace with extra options and waits until it answers.
  void startDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"ip",     "netns", "exec", mNs.name(),           kDaemonBin, "-s", mSock,
                                  "-k",     mDir.file("pub.pem"), "-f", mDir.file("vexad.log"), "-l", "M"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its output goes to a file: a pipe that the test stopped reading could block it.
    int out = open(mDir.file("daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    mPid = fork();
    if (mPid == 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execvp("ip", argv.data());  // ip netns exec execs the daemon in this same process
      _exit(127);
    }
    close(out);
    ASSERT_GT(mPid, 0);
    ASSERT_TRUE(waitFor([this] { return ask({"stats"}).status == 0; })) << daemonOutput();
  }

  // Sends SIGTERM and returns the exit status, -1 when it did not exit by
  // itself within the limit (it is then killed) or died by a signal.
  int stopDaemon() {
    kill(mPid, SIGTERM);
    int status = VexaTest::waitChildExit(mPid, kWaitLimit);
    mPid = -1;
    return VexaTest::exitCode(status);
  }

  CliResult ask(std::vector<std::string> request, uid_t uid = 0) {
    request.insert(request.begin(), {"-s", mSock});
    return runCli(request, uid);
  }
  // Polls the answer to request until it contains text.
  bool answerShows(const std::vector<std::string>& request, const std::string& text) {
    return waitFor([&] { return ask(request).out.find(text) != std::string::npos; });
  }
  bool answerLacks(const std::vector<std::string>& request, const std::string& text) {
    return waitFor([&] {
      CliResult r = ask(request);
      return r.status == 0 && r.out.find(text) == std::string::npos;
    });
  }
  std::string daemonOutput() const { return VexaTest::readAll(mDir.file("daemon.out")); }

  VexaTest::NetNs mNs;
  VexaTest::TempDir mDir;
  std::string mSock = mDir.file("mon.sock");
  pid_t mPid = -1;
};

TEST_F(VexadMonitorTest, KernelChangesShowInItsAnswers) {
  startDaemon();
  ASSERT_EQ(mNs.ip("link set veth0 up"), 0);
  ASSERT_EQ(mNs.ip("addr add 10.77.0.1/24 dev veth0"), 0);
  ASSERT_EQ(mNs.ip("addr add 10.77.1.1/24 dev veth0 preferred_lft 600 valid_lft 1200"), 0);
  ASSERT_EQ(mNs.ip("rule add fwmark 0x5/0xff table 105 priority 16000"), 0);
  ASSERT_EQ(mNs.ip("rule add table 106 priority 1234"), 0);
  int index = mNs.ifIndex("veth0");

  EXPECT_TRUE(answerShows({"links"}, std::to_string(index) + " veth0 up")) << daemonOutput();
  EXPECT_TRUE(answerShows({"addrs"}, " veth0 inet 10.77.0.1/24 preferred forever valid forever"));
  EXPECT_TRUE(answerShows({"addrs", "veth0"}, " veth0 inet 10.77.1.1/24 preferred "));
  CliResult lifetimes = ask({"addrs", "veth0"});
  EXPECT_THAT(lifetimes.out, Not(HasSubstr("10.77.1.1/24 preferred forever")));
  EXPECT_THAT(lifetimes.out, Not(HasSubstr(" lo "))) << "addrs IFNAME shows that interface only";
  EXPECT_TRUE(answerShows({"rules"}, "inet priority 16000 table 105 fwmark 0x5/0xff"));
  EXPECT_TRUE(answerShows({"rules"}, "inet priority 1234 table 106"));
  // lo and the two ends of the pair, as a numeric answer.
  EXPECT_TRUE(waitFor([&] { return ask({"count", "links"}).out == "3\n"; })) << ask({"count", "links"}).out;

  ASSERT_EQ(mNs.ip("rule del priority 1234"), 0);
  ASSERT_EQ(mNs.ip("link del veth0"), 0);
  EXPECT_TRUE(answerLacks({"links"}, " veth0 "));
  EXPECT_TRUE(answerLacks({"addrs"}, "10.77.0.1"));
  EXPECT_TRUE(answerLacks({"rules"}, "priority 1234 "));
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

// What was there before the daemon started is in its first answers.
TEST_F(VexadMonitorTest, StateFromBeforeTheStartIsKnown) {
  ASSERT_EQ(mNs.ip("addr add 10.78.0.1/24 dev veth0"), 0);
  startDaemon();
  EXPECT_THAT(ask({"addrs"}).out, HasSubstr(" veth0 inet 10.78.0.1/24 "));
  EXPECT_THAT(ask({"links"}).out, HasSubstr(" veth1 down"));
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

TEST_F(VexadMonitorTest, BadRequestsAreRefusedWithAReason) {
  startDaemon();
  struct Case {
    std::vector<std::string> request;
    const char* reason;
  } cases[] = {
      {{"bogus"}, "unknown request 'bogus'"},
      {{"links", "extra"}, "usage: links"},
      {{"links", "from", "x"}, "is not a point to list from"},
      {{"addr", "add", "nosuch0", "10.0.0.1/24"}, "no interface 'nosuch0'"},
      {{"addr", "add", "veth0", "10.0.0.256/24"}, "is not an IPv4 or IPv6 address"},
      {{"addr", "add", "veth0", "10.0.0.1/33"}, "is not an IPv4 or IPv6 address"},
      {{"addr", "add", "veth0", "10.0.0.1"}, "is not an IPv4 or IPv6 address"},
      {{"addr", "add", "veth0", "fd00::1/129"}, "is not an IPv4 or IPv6 address"},
      {{"addr", "swap", "veth0", "10.0.0.1/24"}, "usage: addr add|del"},
      {{"addr", "del", "veth0", "10.9.9.9/24"}, "the kernel refused"},
      {{"sysctl", "kernel.hostname", "x"}, "not an allowed setting"},
      {{"sysctl", "net.ipv4.conf.nosuch0.rp_filter", "1"}, "not an allowed setting"},
      {{"sysctl", "net.ipv4.conf.../../../kernel.rp_filter", "1"}, "not an allowed setting"},
      {{"sysctl", "net.ipv4.ip_forward", "7"}, "is not a value for net.ipv4.ip_forward (0 to 1)"},
      {{"sysctl", "net.ipv4.ip_forward", "1x"}, "is not a value"},
      {{"count", "bananas"}, "usage: count"},
  };
  for (const Case& c : cases) {
    CliResult r = ask(c.request);
    EXPECT_EQ(r.status, 1) << c.request[0] << " " << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.reason)) << c.request[0];
  }
  std::string addrs;
  mNs.ip("-o addr show dev veth0", &addrs);
  EXPECT_THAT(addrs, Not(HasSubstr("10.0.0.")));
  // Still serving after all of them.
  EXPECT_EQ(ask({"help"}).status, 0);
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

TEST_F(VexadMonitorTest, AddressAndSysctlAskedForReachTheKernel) {
  startDaemon();
  CliResult add = ask({"addr", "add", "veth0", "10.79.0.5/24"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added 10.79.0.5/24 to veth0\n");
  std::string kernel;
  mNs.ip("-o addr show dev veth0", &kernel);
  EXPECT_THAT(kernel, HasSubstr("inet 10.79.0.5/24"));
  EXPECT_TRUE(answerShows({"addrs"}, " veth0 inet 10.79.0.5/24 "));

  EXPECT_EQ(ask({"addr", "add", "veth0", "fd00:79::5/64"}).status, 0);
  kernel.clear();
  mNs.ip("-o addr show dev veth0", &kernel);
  EXPECT_THAT(kernel, HasSubstr("inet6 fd00:79::5/64"));

  EXPECT_EQ(ask({"addr", "del", "veth0", "10.79.0.5/24"}).status, 0);
  kernel.clear();
  mNs.ip("-o addr show dev veth0", &kernel);
  EXPECT_THAT(kernel, Not(HasSubstr("10.79.0.5")));

  CliResult set = ask({"sysctl", "net.ipv4.conf.veth0.rp_filter", "2"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "net.ipv4.conf.veth0.rp_filter = 2\n");
  std::string value;
  int rc = system(("ip netns exec " + mNs.name() + " cat /proc/sys/net/ipv4/conf/veth0/rp_filter > " +
                   mDir.file("rp_filter")).c_str());
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(VexaTest::readAll(mDir.file("rp_filter")), "2\n");
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

// With the socket opened to everyone, another user may look but not change.
TEST_F(VexadMonitorTest, ChangesFromAnotherUserAreRefused) {
  startDaemon({"-m", "0666"});
  CliResult look = ask({"links"}, kNobody);
  EXPECT_EQ(look.status, 0) << look.err;
  EXPECT_THAT(look.out, HasSubstr(" veth0 "));

  CliResult change = ask({"addr", "add", "veth0", "10.80.0.5/24"}, kNobody);
  EXPECT_EQ(change.status, 1);
  EXPECT_THAT(change.err, HasSubstr("not permitted: changes are taken only from root or uid 0, not uid 65534"));
  CliResult setting = ask({"sysctl", "net.ipv4.ip_forward", "1"}, kNobody);
  EXPECT_EQ(setting.status, 1);
  EXPECT_THAT(setting.err, HasSubstr("not permitted"));

  std::string kernel;
  mNs.ip("-o addr show dev veth0", &kernel);
  EXPECT_THAT(kernel, Not(HasSubstr("10.80.0.5")));
  EXPECT_EQ(ask({"sysctl", "net.ipv4.ip_forward"}).out, "net.ipv4.ip_forward = 0\n");
  // The same request from root goes through.
  EXPECT_EQ(ask({"addr", "add", "veth0", "10.80.0.5/24"}).status, 0);
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

TEST_F(VexadMonitorTest, DefaultSocketModeKeepsOtherUsersOut) {
  startDaemon();
  struct stat st;
  ASSERT_EQ(stat(mSock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  CliResult r = ask({"links"}, kNobody);
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("vexa-cli: " + mSock + ": "));
  EXPECT_THAT(r.err, HasSubstr("Permission denied"));
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

// The path is taken neither from a daemon still serving it nor from a file
// that is not a socket.
TEST_F(VexadMonitorTest, SocketPathInUseIsNotTakenOver) {
  startDaemon();
  std::string file = mDir.file("not-a-socket");
  VexaTest::writeAll(file, "keep me");
  for (const std::string& path : {mSock, file}) {
    int rc = system(("ip netns exec " + mNs.name() + " " + kDaemonBin + " -s " + path + " > " +
                     mDir.file("second.out") + " 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << path << ": " << rc;
    EXPECT_THAT(VexaTest::readAll(mDir.file("second.out")), HasSubstr(": not replacing it")) << path;
  }
  EXPECT_EQ(VexaTest::readAll(file), "keep me");
  EXPECT_EQ(ask({"links"}).status, 0) << "the first daemon still serves its socket";
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

// SIGTERM: status 0, the socket file is gone, and the encrypted log ends
// with the daemon's last line, one record for each line.
TEST_F(VexadMonitorTest, SigtermStopsItCleanlyWithTheLogComplete) {
  startDaemon();
  ASSERT_EQ(mNs.ip("link set veth0 up"), 0);
  ASSERT_TRUE(answerShows({"links"}, " veth0 up"));
  // A peer's control characters never make a log line of their own.
  EXPECT_EQ(ask({"links\nE forged\rline"}).status, 1);
  ASSERT_EQ(stopDaemon(), 0) << daemonOutput();

  EXPECT_NE(access(mSock.c_str(), F_OK), 0) << "the socket file is removed";
  CliResult gone = ask({"links"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_THAT(gone.err, HasSubstr("vexa-cli: " + mSock + ": "));
  EXPECT_THAT(gone.err, HasSubstr("No such file or directory"));

  VexaTest::RawLog log =
      VexaTest::decodeRawLog(VexaTest::readAll(mDir.file("vexad.log0")), VexaTest::testKeyPair().privatePem);
  EXPECT_TRUE(log.complete);
  std::vector<std::string> lines = VexaTest::rawLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("vexad-monitor stopped (status 0)"));
  std::string all;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find_first_of("\r\n"), l.size() - 1) << l;
    all += l;
  }
  EXPECT_THAT(all, HasSubstr("request 'links\\x0aE forged\\x0dline'"));
  EXPECT_THAT(all, HasSubstr("veth0 changed: up"));
  EXPECT_THAT(all, HasSubstr("TIPC"));  // said plainly either way
}

// Whatever bytes a peer sends, every line the daemon logs is one whole log
// line, on standard output and in the encrypted file, and shows the
// request escaped; the answer to a sender that has gone fails and is
// logged the same way.
TEST_F(VexadMonitorTest, HostileRequestsNeverForgeALogLine) {
  startDaemon();
  const std::string forged = "E 00:00:00.000 1 FORGED [main.cpp:1]";
  const std::vector<std::string> requests = {
      "links\n" + forged,
      "bogus\r" + forged,
      "bogus\xc2\x85" + forged,            // the C1 line break
      "addrs \x1b[2J\x1b[H",               // terminal controls
      "bogus \xff\xfe\xc0\xaf\xed\xa0\x80",  // not UTF-8
      "sysctl net.ipv4.ip_forward\x7f",
      "links\\x0a" + forged,               // a backslash of its own
  };
  for (const std::string& r : requests) ASSERT_TRUE(sendAndDrop(mSock, r)) << r;
  // Requests are taken in turn: once this one is answered, those are done.
  ASSERT_EQ(ask({"stats"}).status, 0);
  ASSERT_EQ(stopDaemon(), 0) << daemonOutput();

  std::string out = daemonOutput();
  std::vector<std::string> fileLines = VexaTest::rawLines(
      VexaTest::decodeRawLog(VexaTest::readAll(mDir.file("vexad.log0")), VexaTest::testKeyPair().privatePem));
  const std::regex header(R"(^[VLMHE] [ 0-9:.]{12} [0-9]+ .* \[[A-Za-z_.]+:[0-9]+\]$)");
  for (const std::string& line : splitLines(out)) {
    EXPECT_TRUE(std::regex_match(line, header)) << line;
    EXPECT_NE(line.rfind("E 00:00:00.000", 0), 0u) << line;
  }
  for (std::string line : fileLines) {
    ASSERT_FALSE(line.empty());
    line.pop_back();  // its own line break
    EXPECT_TRUE(std::regex_match(line, header)) << line;
    EXPECT_NE(line.rfind("E 00:00:00.000", 0), 0u) << line;
  }
  std::string file;
  for (const auto& l : fileLines) file += l;
  for (const std::string& r : requests) {
    std::string shown = Vexa::escapeText(r);
    EXPECT_THAT(out, HasSubstr("request '" + shown + "' on unix")) << shown;
    EXPECT_THAT(out, HasSubstr("could not answer request '" + shown + "'")) << shown;
    EXPECT_THAT(file, HasSubstr("request '" + shown + "' on unix")) << shown;
  }
}

// 20 000 address changes while the daemon is held (stopped, so its netlink
// receive queue runs over): it notices the loss, takes a fresh dump and then
// shows what ip shows, the addresses it saw go and the ones it missed
// included, and counts the resync.
TEST_F(VexadMonitorTest, ANotificationLossIsMendedByAResync) {
  startDaemon();
  std::string before;
  for (int i = 0; i < 100; ++i) before += "addr add 10.91.0." + std::to_string(i + 1) + "/32 dev veth0\n";
  VexaTest::writeAll(mDir.file("before"), before);
  ASSERT_EQ(mNs.ip("-batch " + mDir.file("before")), 0);
  ASSERT_TRUE(waitFor([&] { return splitLines(ask({"addrs", "veth0"}).out).size() == 100; }));

  std::string batch;
  for (int i = 0; i < 100; ++i) batch += "addr del 10.91.0." + std::to_string(i + 1) + "/32 dev veth0\n";
  auto addr = [](int i) { return "10.92." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32"; };
  for (int i = 0; i < 10000; ++i) batch += "addr add " + addr(i) + " dev veth0\n";
  for (int i = 100; i < 10000; ++i) batch += "addr del " + addr(i) + " dev veth0\n";
  VexaTest::writeAll(mDir.file("batch"), batch);
  ASSERT_EQ(kill(mPid, SIGSTOP), 0);
  int rc = mNs.ip("-batch " + mDir.file("batch"));
  ASSERT_EQ(kill(mPid, SIGCONT), 0);
  ASSERT_EQ(rc, 0);

  std::string ipAddrs;
  mNs.ip("-o -4 addr show dev veth0", &ipAddrs);
  std::set<std::string> kernel;
  for (const std::string& line : splitLines(ipAddrs)) {
    size_t at = line.find("inet ") + 5;
    kernel.insert(line.substr(at, line.find(' ', at) - at));
  }
  ASSERT_EQ(kernel.size(), 100u);
  std::set<std::string> shown;
  EXPECT_TRUE(waitFor([&] {
    CliResult r = ask({"addrs", "veth0"});
    shown.clear();
    for (const std::string& line : splitLines(r.out)) {
      size_t at = line.find(" inet ") + 6;
      shown.insert(line.substr(at, line.find(' ', at) - at));
    }
    return shown == kernel;
  })) << shown.size() << " shown, e.g. " << (shown.empty() ? "" : *shown.begin()) << "\n"
       << ask({"stats"}).out << "daemon threads: " << threadStates(mPid);
  CliResult stats = ask({"stats"});
  EXPECT_THAT(stats.out, ::testing::ContainsRegex("\nresyncs [1-9]"));
  EXPECT_THAT(stats.out, ::testing::ContainsRegex("\nnetlink-overruns [1-9]"));
  EXPECT_THAT(daemonOutput(), Not(HasSubstr("the state is left as it was")));
  EXPECT_THAT(daemonOutput(), Not(HasSubstr("resync marker could not be sent")));
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
  EXPECT_THAT(daemonOutput(), HasSubstr("resynced with the kernel after lost notifications"));
}

// 200 links and 300 addresses: listings come in parts and vexa-cli prints
// them whole, as text and as JSON, equal to what ip shows.
TEST_F(VexadMonitorTest, LongListingsArePrintedWhole) {
  std::string batch;
  for (int i = 0; i < 99; ++i) batch += "link add m" + std::to_string(i) + " type veth peer name n" + std::to_string(i) + "\n";
  for (int i = 0; i < 300; ++i) {
    batch += "addr add 10.90." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32 dev veth0\n";
  }
  // A name no terminal or JSON reader should take raw, at the other end of a pair.
  const std::string oddName = "w\x1b[1m\xff\x7fx";
  batch += "link add n99 type veth peer name " + oddName + "\n";
  VexaTest::writeAll(mDir.file("batch"), batch);
  ASSERT_EQ(mNs.ip("-batch " + mDir.file("batch")), 0);
  startDaemon();
  std::string ipLinks;
  mNs.ip("-o link show", &ipLinks);
  std::set<std::string> indices;
  for (const std::string& line : splitLines(ipLinks)) indices.insert(line.substr(0, line.find(':')));
  ASSERT_EQ(indices.size(), 203u);  // lo, veth0/veth1 and 100 pairs

  CliResult links = ask({"links"});
  ASSERT_EQ(links.status, 0) << links.err;
  std::set<std::string> shown;
  for (const std::string& line : splitLines(links.out)) shown.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(shown, indices);
  EXPECT_THAT(links.out, Not(HasSubstr("[answer")));
  EXPECT_THAT(links.out, HasSubstr(" " + Vexa::escapeText(oddName) + " "));

  CliResult addrs = ask({"addrs", "veth0"});
  ASSERT_EQ(addrs.status, 0) << addrs.err;
  std::string ipAddrs;
  mNs.ip("-o -4 addr show dev veth0", &ipAddrs);
  EXPECT_EQ(splitLines(addrs.out).size(), 300u);
  EXPECT_EQ(splitLines(ipAddrs).size(), 300u);
  EXPECT_THAT(addrs.out, HasSubstr(" veth0 inet 10.90.1.50/32 "));

  CliResult json = ask({"--json", "links"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(validJson(mDir, json.out)) << json.out;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '{'), 203);
  for (const char* req : {"addrs", "rules", "stats"}) {
    CliResult r = ask({"--json", req});
    EXPECT_EQ(r.status, 0) << req;
    EXPECT_TRUE(validJson(mDir, r.out)) << req << ": " << r.out;
  }
  EXPECT_EQ(stopDaemon(), 0) << daemonOutput();
}

// The client tells apart a daemon that is not there from one that does not answer.
TEST(VexaCliTest, NoDaemonAndNoAnswerAreReportedWithStatus3) {
  if (kCliBin == nullptr) GTEST_SKIP() << "the client is not built (VEXA_BUILD_TOOLS off)";
  VexaTest::TempDir dir;
  CliResult none = runCli({"-s", dir.file("none.sock"), "links"});
  EXPECT_EQ(none.status, 3);
  EXPECT_THAT(none.err, HasSubstr("vexa-cli: " + dir.file("none.sock") + ": "));
  EXPECT_THAT(none.err, HasSubstr("No such file or directory"));

  // A listener that accepts nothing and never answers.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.file("silent.sock");
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  CliResult silent = runCli({"-s", path, "-t", "200", "links"});
  EXPECT_EQ(silent.status, 3);
  EXPECT_THAT(silent.err, HasSubstr("vexa-cli: " + path + ": no answer within 200 ms"));
  close(fd);

  EXPECT_EQ(runCli({}).status, 2);
  EXPECT_EQ(runCli({"-t", "0", "links"}).status, 2);
}

// Both programs: -h and --help print the usage on standard output, --version
// the library's version; a bad option is named by the program.
TEST(VexaCliTest, HelpAndVersionGoToStandardOutput) {
  if (kCliBin == nullptr) GTEST_SKIP() << "the programs are not built (VEXA_BUILD_TOOLS off)";
  for (const char* bin : {kCliBin, kDaemonBin}) {
    std::string prog = std::strrchr(bin, '/') + 1;
    for (const char* opt : {"-h", "--help"}) {
      CliResult help = runProgram(bin, {opt});
      EXPECT_EQ(help.status, 0) << prog << " " << opt;
      EXPECT_THAT(help.out, HasSubstr("Usage: " + prog + " ")) << opt;
      EXPECT_THAT(help.out, HasSubstr("--version"));
      EXPECT_EQ(help.err, "");
    }
    CliResult version = runProgram(bin, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, ::testing::MatchesRegex(prog + " [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    CliResult bad = runProgram(bin, {"--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, ::testing::StartsWith(prog + ": bad option '--bogus'"));
  }
  EXPECT_THAT(runCli({"--help"}).out, HasSubstr("--json"));
}

}  // namespace
