/* Command executor: runs one shell command line in a child process, waits
 * for it and hands back its output when it fails.
 *
 * Thread safety: sys_exec may be called from any thread; each call uses only
 * its own options record. */
#ifndef SYSEXEC_H
#define SYSEXEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stream mode: collect the child's stream into out_buf. Any other mode
 * leaves the stream connected to the caller's. */
#define SYS_EXEC_CAPTURE 2u

/* Options of one run. Zero-initialise, then fill what is needed. */
typedef struct sys_exec_options {
  uint32_t reserved0[3];
  char* out_buf;         /* receives the captured output, terminated; may be NULL */
  uint32_t out_size;     /* size of out_buf, terminator included */
  uint32_t reserved5[3];
  uint32_t stdout_mode;  /* SYS_EXEC_CAPTURE to collect standard output */
  uint32_t reserved9;
  uint32_t stderr_mode;  /* SYS_EXEC_CAPTURE to collect standard error */
  uint32_t reserved11[2];
} sys_exec_options;

/* Runs command through "/bin/sh -c" and waits for it. Returns 0 when it
 * exited with status 0; otherwise its exit status, 128 + the signal that
 * killed it, or -1 when it could not be run (also for a NULL argument).
 * A non-NULL out_buf of non-zero size then holds at most out_size - 1 bytes
 * of the captured output, or the reason the command could not be run, and a
 * terminator.
 * The call returns once every holder of the captured streams has closed
 * them: background jobs should redirect their output. */
int sys_exec(const char* command, sys_exec_options* options);

#ifdef __cplusplus
}
#endif

#endif
