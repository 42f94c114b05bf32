/* Command-executor stand-in: the command line runs in "/bin/sh -c", spawned
 * with a clean signal mask; the captured streams share one pipe whose
 * output is kept up to the caller's buffer size and drained beyond it. */
#define _GNU_SOURCE
#include "sysexec.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* Where the captured output goes: buf[0..cap) and its fill level. */
struct out_text {
  char* buf;
  size_t cap; /* room for text, the terminator excluded */
  size_t len;
};

static void out_text_init(struct out_text* out, const sys_exec_options* opts) {
  out->buf = opts->out_size > 0 ? opts->out_buf : NULL;
  out->cap = out->buf != NULL ? opts->out_size - 1 : 0;
  out->len = 0;
}

static void out_text_end(struct out_text* out) {
  if (out->buf != NULL) out->buf[out->len] = '\0';
}

/* Sets the text to "what: error text", terminated, for a run that did not
 * start. */
static void out_text_error(struct out_text* out, const char* what, int err) {
  char msg[128];
  if (out->buf == NULL) return;
  snprintf(out->buf, out->cap + 1, "%s: %s", what, strerror_r(err, msg, sizeof(msg)));
  out->len = strnlen(out->buf, out->cap);
}

/* Reads fd to its end, keeping what fits and discarding the rest. */
static void drain(int fd, struct out_text* out) {
  char scratch[512];
  for (;;) {
    size_t room = out->cap - out->len;
    char* dst = room > 0 ? out->buf + out->len : scratch;
    ssize_t n = read(fd, dst, room > 0 ? room : sizeof(scratch));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (room > 0) out->len += (size_t)n;
  }
}

static int spawn_shell(pid_t* pid, const char* command, int out_fd, const sys_exec_options* opts) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  sigset_t none;
  sigset_t pipe_sig;
  char* argv[] = {"sh", "-c", (char*)command, NULL};

  posix_spawn_file_actions_init(&actions);
  if (opts->stdout_mode == SYS_EXEC_CAPTURE) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (opts->stderr_mode == SYS_EXEC_CAPTURE) posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  /* The caller's blocked signals and an ignored SIGPIPE would otherwise be
   * inherited by the shell and everything it starts. */
  sigemptyset(&none);
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int err = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

/* Waits for the child: its exit status, 128 + its signal, or -1. */
static int wait_child(pid_t pid) {
  int status;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int sys_exec(const char* command, sys_exec_options* options) {
  if (command == NULL || options == NULL) return -1;
  struct out_text out;
  out_text_init(&out, options);

  int fds[2] = {-1, -1};
  int capture = options->stdout_mode == SYS_EXEC_CAPTURE || options->stderr_mode == SYS_EXEC_CAPTURE;
  if (capture && pipe2(fds, O_CLOEXEC) != 0) {
    out_text_error(&out, "pipe2", errno);
    return -1;
  }
  pid_t pid;
  int err = spawn_shell(&pid, command, fds[1], options);
  if (fds[1] >= 0) close(fds[1]);
  if (err == 0 && fds[0] >= 0) drain(fds[0], &out);
  if (fds[0] >= 0) close(fds[0]);
  if (err != 0) {
    out_text_error(&out, "posix_spawn /bin/sh", err);
    return -1;
  }
  out_text_end(&out);
  return wait_child(pid);
}
