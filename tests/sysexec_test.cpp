/*
 * Runs real shell command lines through sys_exec and checks the returned status, the captured text
 * and the descriptors left open. The cases take their options from captureBoth, which sends both
 * streams into one buffer owned by the caller.
 */
#include "sysexec.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

sys_exec_options captureBoth(char* buf, uint32_t size) {
  sys_exec_options opts{};
  opts.out_buf = buf;
  opts.out_size = size;
  opts.stdout_mode = SYS_EXEC_CAPTURE;
  opts.stderr_mode = SYS_EXEC_CAPTURE;
  return opts;
}

// The count includes the two dot entries and the descriptor opendir holds itself, so only a
// comparison of two calls has a meaning; -1 when the directory cannot be opened.
int openFdCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Death by a signal is expected as 128 plus the signal number, so a shell that kills itself with
// signal 9 gives 137; 127 is the shell's own status for a program it cannot find.
TEST(SysExecTest, ResultReflectsHowTheCommandEnded) {
  struct Case {
    const char* command;
    int result;
  } cases[] = {
      {"true", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"/nonexistent/tool", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    char buf[64];
    sys_exec_options opts = captureBoth(buf, sizeof(buf));
    EXPECT_EQ(c.result, sys_exec(c.command, &opts));
  }
}

TEST(SysExecTest, NullArgumentsFail) {
  char buf[16];
  sys_exec_options opts = captureBoth(buf, sizeof(buf));
  EXPECT_EQ(-1, sys_exec(nullptr, &opts));
  EXPECT_EQ(-1, sys_exec("true", nullptr));
}

TEST(SysExecTest, CapturesBothStreamsInOrder) {
  char buf[64];
  sys_exec_options opts = captureBoth(buf, sizeof(buf));
  EXPECT_EQ(1, sys_exec("echo out; echo err >&2; exit 1", &opts));
  EXPECT_STREQ("out\nerr\n", buf);

  opts.stdout_mode = 0;  // standard output stays the caller's
  // The buffer still holds the first run's text, so this also shows that a new run starts at the
  // beginning of the buffer.
  EXPECT_EQ(1, sys_exec("echo out >/dev/null; echo err >&2; exit 1", &opts));
  EXPECT_STREQ("err\n", buf);
}

// Output beyond the buffer, even beyond what a pipe holds, is drained and
// dropped: the text is cut at size - 1 and nothing past the buffer is touched.
TEST(SysExecTest, OutputIsBoundedByTheBuffer) {
  // With size 16, 20 characters are cut to 15, 15 just fit and 14 leave a byte spare; size 1 has
  // room for the terminator only.
  struct Case {
    uint32_t size;
    const char* command;
    size_t kept;
  } cases[] = {
      {16, "printf 0123456789abcdefghij; exit 1", 15},
      {16, "printf 0123456789abcde; exit 1", 15},
      {16, "printf 0123456789abcd; exit 1", 14},
      {1, "echo lost; exit 1", 0},
      {512, "head -c 300000 /dev/zero | tr '\\0' x; exit 1", 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    char buf[600];
    // No byte starts as zero, so strlen stops at a terminator sys_exec wrote, and a write past the
    // given size would replace the '#' there.
    memset(buf, '#', sizeof(buf));
    sys_exec_options opts = captureBoth(buf, c.size);
    EXPECT_EQ(1, sys_exec(c.command, &opts));
    EXPECT_EQ(c.kept, strlen(buf));
    EXPECT_EQ('#', buf[c.size]);
  }
  sys_exec_options none = captureBoth(nullptr, 0);
  EXPECT_EQ(1, sys_exec("echo nowhere; exit 1", &none));
}

TEST(SysExecTest, LeavesNoDescriptorOpen) {
  int before = openFdCount();
  char buf[64];
  sys_exec_options opts = captureBoth(buf, sizeof(buf));
  EXPECT_EQ(0, sys_exec("true", &opts));
  EXPECT_EQ(2, sys_exec("echo failing; exit 2", &opts));
  // One succeeding and one failing command ran in between, so a descriptor left open on either
  // path changes the count.
  EXPECT_EQ(before, openFdCount());
}

}  // namespace
