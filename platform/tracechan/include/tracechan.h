/* Diagnostic channel: attach/detach a process and emit formatted messages
 * under a subsystem id and an importance mask. */
#ifndef TRACECHAN_H
#define TRACECHAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiagMsgDesc {
  uint16_t line;      /* source line of the emitting statement */
  uint16_t ssid;      /* subsystem id */
  uint32_t mask;      /* importance bit: 1 low, 2 medium, 4 high, 8 error */
  const char* fmt;    /* printf format of the message */
  const char* fname;  /* source file of the emitter */
} DiagMsgDesc;

/* Attaches the process to the channel. Nonzero on success, 0 on failure. */
int TraceChan_Init(void* reserved);
/* Detaches the process. */
void TraceChan_DeInit(void);
/* Formats desc->fmt with the arguments and emits it. Never blocks; with no
 * reader the message is dropped. Returns 0 when sent, -1 otherwise. */
int tracechan_sprintf(const DiagMsgDesc* desc, ...);

#ifdef __cplusplus
}
#endif

#endif
