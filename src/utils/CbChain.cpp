// Named callback chains.
#include "vexa/CbChain.h"

#include "utils/Log.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/CbChain";
}

const std::string CbChain::EP_OPENED = "EP_OPENED";
const std::string CbChain::EP_CLOSING = "EP_CLOSING";
const std::string CbChain::SSR = "SSR";

// The local static is built on the first call, under the language's own guard against concurrent
// first calls, and is destroyed at process exit.
CbChain* CbChain::getInstance() {
  static CbChain instance;
  return &instance;
}

// Chains keep pointers into the caller's array, not copies, so the blocks must stay alive and in
// place until they are unregistered.
void CbChain::registerCb(_CbChainBlock* blocks, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) getInstance()->insertCb(&blocks[i]);
}

void CbChain::unregisterCb(_CbChainBlock* blocks, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) getInstance()->deleteCb(&blocks[i]);
}

void CbChain::runCb(std::string name, void* data) { getInstance()->invokeCb(std::move(name), data); }

CbChain::CbChain() = default;

CbChain::~CbChain() = default;

void CbChain::insertCb(_CbChainBlock* block) {
  if (block == nullptr) return;
  VEXA_LOG(LOG_VERBOSE, "Insert one CbChain [%s] callback", block->name.c_str());
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // The chain is created on first use of its name. Duplicates are not checked: a block registered
  // twice runs twice per invocation.
  mChains[block->name].push_back(block);
}

void CbChain::deleteCb(_CbChainBlock* block) {
  if (block == nullptr) return;
  VEXA_LOG(LOG_VERBOSE, "Delete one CbChain [%s] callback", block->name.c_str());
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto chain = mChains.find(block->name);
  // Removes each entry holding this pointer, so one call undoes a double registration. An unknown
  // name is ignored.
  if (chain != mChains.end()) chain->second.remove(block);
}

void CbChain::invokeCb(std::string name, void* data) {
  // Held while the callbacks run, so registration from another thread waits for the whole chain;
  // being recursive, it lets a callback register blocks or run another chain.
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  VEXA_LOG(LOG_MEDIUM, "Invoking CbChain [%s] callbacks", name.c_str());
  auto chain = mChains.find(name);
  if (chain == mChains.end()) return;
  // A std::list iterator stays valid while blocks are appended, so blocks
  // added by a callback of this run are reached later in the same run.
  for (_CbChainBlock* block : chain->second) block->callback(block, data);
}

}  // namespace Vexa
