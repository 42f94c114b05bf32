/*
 * Polls a pidfd for the child's exit, kills the child when the limit passes, and reaps it with
 * waitpid in both cases.
 */
#include "ChildExit.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VexaTest {

int waitChildExit(pid_t pid, std::chrono::milliseconds limit) {
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool exited = true;  // without a pidfd, the blocking waitpid below waits
  if (pidFd >= 0) {
    pollfd pfd{pidFd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    exited = rc > 0;
    close(pidFd);
  }
  if (!exited) kill(pid, SIGKILL);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed above yields -1, although waitpid filled in a status for it.
  return exited ? status : -1;
}

}  // namespace VexaTest
