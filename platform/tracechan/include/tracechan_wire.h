/* Datagram layout of the diagnostic-channel stand-in, shared by the sender
 * and its readers (vexa-diag, tests).
 *
 * The channel is a Unix datagram socket. Its address is the environment
 * variable VEXA_TRACECHAN_ADDR, or TRACECHAN_DEFAULT_ADDR; a leading '@'
 * names an abstract socket, anything else a filesystem path.
 *
 * Datagram: struct tracechan_wire_hdr (host byte order), then file_len bytes
 * of file name, then text_len bytes of message text (neither terminated). */
#ifndef TRACECHAN_WIRE_H
#define TRACECHAN_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#define TRACECHAN_ENV_ADDR "VEXA_TRACECHAN_ADDR"
#define TRACECHAN_DEFAULT_ADDR "@vexa-tracechan"
#define TRACECHAN_MAGIC 0x43545856u /* "VXTC" */
#define TRACECHAN_MAX_TEXT 1024
#define TRACECHAN_MAX_FILE 256

struct tracechan_wire_hdr {
  uint32_t magic;
  uint16_t line;
  uint16_t ssid;
  uint32_t mask;
  uint16_t file_len;
  uint16_t text_len;
};

struct tracechan_record {
  uint16_t line;
  uint16_t ssid;
  uint32_t mask;
  const char* file; /* points into the datagram, file_len bytes */
  size_t file_len;
  const char* text; /* points into the datagram, text_len bytes */
  size_t text_len;
};

/* Parses one datagram. Returns 0 and fills rec, or -1 when it is malformed. */
static inline int tracechan_wire_parse(const void* buf, size_t len, struct tracechan_record* rec) {
  struct tracechan_wire_hdr hdr;
  if (len < sizeof(hdr)) return -1;
  memcpy(&hdr, buf, sizeof(hdr));
  if (hdr.magic != TRACECHAN_MAGIC) return -1;
  if ((size_t)hdr.file_len + hdr.text_len != len - sizeof(hdr)) return -1;
  rec->line = hdr.line;
  rec->ssid = hdr.ssid;
  rec->mask = hdr.mask;
  rec->file = (const char*)buf + sizeof(hdr);
  rec->file_len = hdr.file_len;
  rec->text = rec->file + hdr.file_len;
  rec->text_len = hdr.text_len;
  return 0;
}

/* Fills addr from text ("@name" abstract, else a path). Returns the address
 * length, or 0 when the text does not fit. */
static inline socklen_t tracechan_make_addr(const char* text, struct sockaddr_un* addr) {
  size_t n = strlen(text);
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (n == 0 || n >= sizeof(addr->sun_path)) return 0;
  memcpy(addr->sun_path, text, n);
  if (text[0] == '@') {
    addr->sun_path[0] = '\0';
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n);
  }
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1);
}

/* The channel address in force: the environment setting or the default. */
static inline const char* tracechan_addr_text(void) {
  const char* env = getenv(TRACECHAN_ENV_ADDR);
  return (env && *env) ? env : TRACECHAN_DEFAULT_ADDR;
}

#endif
