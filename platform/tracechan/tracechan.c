/* Diagnostic-channel stand-in: every message becomes one datagram on a local
 * Unix socket (layout in tracechan_wire.h). Sending never blocks; with no
 * reader, or a reader that is behind, the message is dropped. */
#include "tracechan.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

#include "tracechan_wire.h"

/* The channel, set up once on the first successful TraceChan_Init or the
 * first message, immutable afterwards. */
static pthread_mutex_t g_setup_lock = PTHREAD_MUTEX_INITIALIZER;
static struct sockaddr_un g_addr;
static socklen_t g_addr_len;
static atomic_int g_fd = -1; /* published after g_addr and g_addr_len */

static int channel_fd(void) {
  int fd = atomic_load_explicit(&g_fd, memory_order_acquire);
  if (fd >= 0) return fd;
  pthread_mutex_lock(&g_setup_lock);
  fd = atomic_load_explicit(&g_fd, memory_order_relaxed);
  if (fd < 0) {
    struct sockaddr_un addr;
    socklen_t len = tracechan_make_addr(tracechan_addr_text(), &addr);
    if (len != 0) fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      g_addr = addr;
      g_addr_len = len;
      atomic_store_explicit(&g_fd, fd, memory_order_release);
    }
  }
  pthread_mutex_unlock(&g_setup_lock);
  return fd;
}

int TraceChan_Init(void* reserved) {
  (void)reserved;
  return channel_fd() >= 0 ? 1 : 0;
}

void TraceChan_DeInit(void) {
  /* Messages may still be emitted by unattached callers, so the socket stays
   * open until the process ends. */
}

int tracechan_sprintf(const DiagMsgDesc* desc, ...) {
  if (desc == NULL || desc->fmt == NULL) return -1;
  int fd = channel_fd();
  if (fd < 0) return -1;

  char dgram[sizeof(struct tracechan_wire_hdr) + TRACECHAN_MAX_FILE + TRACECHAN_MAX_TEXT + 1];
  struct tracechan_wire_hdr hdr = {TRACECHAN_MAGIC, desc->line, desc->ssid, desc->mask, 0, 0};
  size_t file_len = desc->fname ? strnlen(desc->fname, TRACECHAN_MAX_FILE) : 0;
  char* file = dgram + sizeof(hdr);
  memcpy(file, desc->fname ? desc->fname : "", file_len);

  char* text = file + file_len;
  va_list ap;
  va_start(ap, desc);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = vsnprintf(text, TRACECHAN_MAX_TEXT + 1, desc->fmt, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  if (n < 0) return -1;
  size_t text_len = (size_t)n > TRACECHAN_MAX_TEXT ? TRACECHAN_MAX_TEXT : (size_t)n;

  hdr.file_len = (uint16_t)file_len;
  hdr.text_len = (uint16_t)text_len;
  memcpy(dgram, &hdr, sizeof(hdr));
  ssize_t sent = sendto(fd, dgram, sizeof(hdr) + file_len + text_len, MSG_DONTWAIT | MSG_NOSIGNAL,
                        (const struct sockaddr*)&g_addr, g_addr_len);
  return sent < 0 ? -1 : 0;
}
