/* Android log stand-in: one logcat-style line per call on standard error,
 * written with a single write so that lines of several threads never mix. */
#include "android/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  static const char letters[] = "??VDIWEFS";
  char line[1024];
  char p = (prio >= 0 && prio < (int)sizeof(letters) - 1) ? letters[prio] : '?';
  int head = snprintf(line, sizeof(line), "%c/%s: ", p, tag ? tag : "");
  if (head < 0) return -1;
  if ((size_t)head > sizeof(line) - 2) head = (int)sizeof(line) - 2;

  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line + head, sizeof(line) - 1 - (size_t)head, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  size_t len = (size_t)head + (size_t)n;
  if (len > sizeof(line) - 2) len = sizeof(line) - 2;
  line[len++] = '\n';
  return (int)write(STDERR_FILENO, line, len);
}
