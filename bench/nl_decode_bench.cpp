// decodeNLMessage of a datagram the kernel sent in answer to an address dump
// (several address messages), next to a plain copy of the same bytes as the
// floor. The datagram is the one kept in the fuzz seed corpus.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "CodecMessenger.h"

namespace {

std::vector<char> capturedDump() {
  std::vector<char> bytes;
  FILE* f = std::fopen(VEXA_SOURCE_DIR "/fuzz/corpus/fuzz_nl_decode/addr_dump", "rbe");
  if (f == nullptr) return bytes;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

void BM_DecodeAddrDump(benchmark::State& state) {
  VexaTest::CodecMessenger m;
  std::vector<char> bytes = capturedDump();
  if (bytes.empty()) {
    state.SkipWithError("captured datagram not found");
    return;
  }
  for (auto _ : state) {
    Vexa::MessageType msg{};
    int rc = m.decodeNLMessage(bytes.data(), static_cast<unsigned int>(bytes.size()), &msg);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_MemcpyAddrDump(benchmark::State& state) {
  std::vector<char> bytes = capturedDump();
  std::vector<char> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_DecodeAddrDump);
BENCHMARK(BM_MemcpyAddrDump);
