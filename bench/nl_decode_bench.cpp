// decodeNLMessage of a datagram the kernel sent in answer to an address dump
// (several address messages), next to the same walk with two netlink
// libraries: libmnl's attribute parser filling a table of attributes per
// message and the same record, and libnl-route's message parser building an
// address object per message. A plain copy of the bytes is the floor. The
// datagram is the one kept in the fuzz seed corpus.
#include <benchmark/benchmark.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/route/addr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

void BM_DecodeAddrDump_Ours(benchmark::State& state) {
  VexaTest::CodecMessenger m;
  std::vector<char> bytes = capturedDump();
  if (bytes.empty()) {
    state.SkipWithError("captured datagram not found");
    return;
  }
  // The decoder clears the whole record itself.
  Vexa::MessageType msg;
  for (auto _ : state) {
    int rc = m.decodeNLMessage(bytes.data(), static_cast<unsigned int>(bytes.size()), &msg);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

int keepAttr(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, IFA_MAX) < 0) return MNL_CB_OK;
  tb[type] = attr;
  return MNL_CB_OK;
}

void copyAddr(const nlattr* attr, uint8_t family, sockaddr_storage* dst) {
  size_t want = family == AF_INET ? 4 : 16;
  if (mnl_attr_get_payload_len(attr) < want) return;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(dst);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, mnl_attr_get_payload(attr), want);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(dst);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, mnl_attr_get_payload(attr), want);
  }
}

// The same record filled through libmnl: the message walk, a table of the
// attributes of each address message, then the same copies.
void BM_DecodeAddrDump_Mnl(benchmark::State& state) {
  std::vector<char> bytes = capturedDump();
  if (bytes.empty()) {
    state.SkipWithError("captured datagram not found");
    return;
  }
  for (auto _ : state) {
    Vexa::MessageType msg{};
    int len = static_cast<int>(bytes.size());
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data()); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR) continue;
      const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
      Vexa::NlAddrInfo& info = msg.mAddrInfo;
      info.family = ifa->ifa_family;
      info.prefixLen = ifa->ifa_prefixlen;
      info.flags = ifa->ifa_flags;
      info.scope = ifa->ifa_scope;
      info.index = ifa->ifa_index;
      info.mask = 0;
      const nlattr* tb[IFA_MAX + 1] = {};
      mnl_attr_parse(nlh, sizeof(*ifa), keepAttr, tb);
      if (tb[IFA_ADDRESS] != nullptr) copyAddr(tb[IFA_ADDRESS], info.family, &info.address);
      if (tb[IFA_LOCAL] != nullptr) copyAddr(tb[IFA_LOCAL], info.family, &info.local);
      if (tb[IFA_BROADCAST] != nullptr) copyAddr(tb[IFA_BROADCAST], info.family, &info.broadcast);
      if (tb[IFA_LABEL] != nullptr && mnl_attr_get_payload_len(tb[IFA_LABEL]) >= sizeof(info.label)) {
        std::memcpy(info.label, mnl_attr_get_payload(tb[IFA_LABEL]), sizeof(info.label));
      }
      if (tb[IFA_CACHEINFO] != nullptr && mnl_attr_get_payload_len(tb[IFA_CACHEINFO]) >= sizeof(info.cacheInfo)) {
        std::memcpy(&info.cacheInfo, mnl_attr_get_payload(tb[IFA_CACHEINFO]), sizeof(info.cacheInfo));
      }
      msg.mInfoMask |= Vexa::INFO_ADDR;
    }
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void takeObject(nl_object* obj, void* arg) {
  auto* addr = reinterpret_cast<rtnl_addr*>(obj);
  auto* sink = static_cast<long*>(arg);
  *sink += rtnl_addr_get_family(addr) + rtnl_addr_get_prefixlen(addr) + rtnl_addr_get_ifindex(addr);
}

// Each message through libnl-route's parser, which builds an address object
// from it (the way its caches and callbacks receive messages).
void BM_DecodeAddrDump_Nl(benchmark::State& state) {
  std::vector<char> bytes = capturedDump();
  if (bytes.empty()) {
    state.SkipWithError("captured datagram not found");
    return;
  }
  long sink = 0;
  for (auto _ : state) {
    int len = static_cast<int>(bytes.size());
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(bytes.data()); nlmsg_ok(nlh, len); nlh = nlmsg_next(nlh, &len)) {
      nl_msg* msg = nlmsg_convert(nlh);
      if (msg == nullptr) continue;
      nlmsg_set_proto(msg, NETLINK_ROUTE);
      nl_msg_parse(msg, takeObject, &sink);
      nlmsg_free(msg);
    }
    benchmark::DoNotOptimize(sink);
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

BENCHMARK(BM_DecodeAddrDump_Ours)->Name("BM_DecodeAddrDump/ours");
BENCHMARK(BM_DecodeAddrDump_Mnl)->Name("BM_DecodeAddrDump/libmnl");
BENCHMARK(BM_DecodeAddrDump_Nl)->Name("BM_DecodeAddrDump/libnl");
BENCHMARK(BM_MemcpyAddrDump)->Name("BM_DecodeAddrDump/memcpy");
