// Process-wide registry of named callback chains. Blocks registered under a
// chain name are called in registration order when the chain is run.
//
// Thread safety: every operation may be called from any thread. A recursive
// mutex is held while a chain runs, so a callback may register blocks or run
// chains on the same thread; it must not remove a block of the chain being
// run. Registered blocks stay owned by the caller and must outlive their
// registration.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "vexa/Export.h"

namespace Vexa {

struct _CbChainBlock {
  std::string name;  // chain the block joins
  std::function<void(_CbChainBlock*, void*)> callback;
};

class VEXA_EXPORT CbChain {
 public:
  static const std::string EP_OPENED;
  static const std::string EP_CLOSING;
  static const std::string SSR;

  // The process-wide instance, created on first use.
  static CbChain* getInstance();
  // Registers (unregisters) count consecutive blocks, first to last.
  static void registerCb(_CbChainBlock* blocks, unsigned int count);
  static void unregisterCb(_CbChainBlock* blocks, unsigned int count);
  // Calls every block of chain name with data, in registration order. A
  // block with an empty callback throws std::bad_function_call out of here.
  static void runCb(std::string name, void* data);

  CbChain();
  ~CbChain();

  void insertCb(_CbChainBlock* block);
  // Removes every entry that is this very block.
  void deleteCb(_CbChainBlock* block);
  void invokeCb(std::string name, void* data);

 private:
  std::recursive_mutex mMutex;  // guards mChains; held while a chain runs
  std::map<std::string, std::list<_CbChainBlock*>> mChains;
};

}  // namespace Vexa
