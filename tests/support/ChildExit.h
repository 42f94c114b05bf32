// Waiting for a child process to exit, on the kernel's notice of the exit
// (a pidfd) rather than by asking again and again.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>

namespace VexaTest {

// Waits up to limit for the child pid to exit and reaps it: its wait
// status. When it has not exited by then, it is killed with SIGKILL and
// reaped, and the result is -1.
int waitChildExit(pid_t pid, std::chrono::milliseconds limit);

// The exit code from a wait status; -1 for -1 or a death by signal.
inline int exitCode(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace VexaTest
