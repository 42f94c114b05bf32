// TipcScope: how far a TIPC binding or group membership is seen. Node scope
// keeps a service or group on this node; cluster scope makes it visible on
// every node linked to this one. A client finds a server only where its
// binding is seen, and group members see each other only when all of them
// use the same scope.
#pragma once

#include <linux/tipc.h>

#include <cstdint>

namespace Vexa {

enum class TipcScope : uint8_t { Cluster = TIPC_CLUSTER_SCOPE, Node = TIPC_NODE_SCOPE };

// "node" or "cluster", for log lines and messages.
inline const char* tipcScopeName(TipcScope scope) { return scope == TipcScope::Cluster ? "cluster" : "node"; }

}  // namespace Vexa
