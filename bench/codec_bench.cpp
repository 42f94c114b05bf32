// Encode and decode of the smallest and of a full IPC event message, each
// next to its floor in the same program: decoding next to a copy of the same
// bytes, encoding next to an allocation
// of the same size filled with a copy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "CodecMessenger.h"

namespace {

Vexa::MessageType record(bool full) {
  Vexa::MessageType msg{};
  if (full) {
    auto* raw = reinterpret_cast<unsigned char*>(&msg.mEventInfo);
    for (size_t i = 0; i < sizeof(VexaEventInfo); ++i) raw[i] = static_cast<unsigned char>(i);
    std::strcpy(msg.mEventInfo.attr1006, "rmnet_data0");
    msg.mEventInfo.mask = 0x7FFFF;
  }
  msg.mEventInfo.eventType = 1;
  return msg;
}

std::vector<char> encoded(bool full) {
  VexaTest::CodecMessenger m;
  Vexa::MessageType msg = record(full);
  char* buf = nullptr;
  unsigned int len = 0;
  m.encodeMessage(&buf, &len, &msg);
  std::vector<char> out(buf, buf + len);
  std::free(buf);
  return out;
}

void BM_Encode(benchmark::State& state) {
  VexaTest::CodecMessenger m;
  Vexa::MessageType msg = record(state.range(0) != 0);
  unsigned int len = 0;
  for (auto _ : state) {
    char* buf = nullptr;
    m.encodeMessage(&buf, &len, &msg);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
    std::free(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// The encoder's floor: an allocation of the encoded size and one copy into it.
void BM_MallocMemcpy(benchmark::State& state) {
  std::vector<char> bytes = encoded(state.range(0) != 0);
  for (auto _ : state) {
    char* buf = static_cast<char*>(std::malloc(bytes.size()));
    benchmark::DoNotOptimize(buf);
    std::memcpy(buf, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
    std::free(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Decodes into one record again and again: the decoder overwrites what it
// decodes and clears nothing else, so the work per message stays the same.
void BM_Decode(benchmark::State& state) {
  VexaTest::CodecMessenger m;
  std::vector<char> bytes = encoded(state.range(0) != 0);
  Vexa::MessageType msg{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    m.decodeEventMessage(bytes.data(), static_cast<unsigned int>(bytes.size()), &msg);
    benchmark::DoNotOptimize(&msg);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The decoder's floor: the same bytes copied into a buffer of their size.
void BM_Memcpy(benchmark::State& state) {
  std::vector<char> bytes = encoded(state.range(0) != 0);
  std::vector<char> dst(bytes.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// Argument 0: the smallest message (20 bytes); 1: every field (992 bytes).
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_MallocMemcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
