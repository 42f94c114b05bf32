// A TIPC service address built field by field, for test programs that use
// plain TIPC sockets next to the library's messengers.
#pragma once

#include <linux/tipc.h>

#include <cstdint>

namespace VexaTest {

// Service type and instance, the scope a bind gives it, and the lookup
// domain a send or connect uses (0: any node).
inline sockaddr_tipc tipcName(uint32_t type, uint32_t instance, int8_t scope, uint32_t domain) {
  sockaddr_tipc a{};
  a.family = AF_TIPC;
  a.addrtype = TIPC_SERVICE_ADDR;
  a.scope = scope;
  a.addr.name.name.type = type;
  a.addr.name.name.instance = instance;
  a.addr.name.domain = domain;
  return a;
}

}  // namespace VexaTest
