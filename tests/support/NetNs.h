// Test helpers for the real kernel's netlink: a network namespace of the
// test's own (made with `ip netns add`, removed on destruction), `ip -n`
// commands run in it, and code run inside it: netlink route sockets, or
// objects that open their socket in their constructor. A netlink socket stays
// in the namespace it was opened in, whichever thread uses it later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaTest {

// A NETLINK_ROUTE socket, closed on destruction. It stays in the namespace it
// was opened in.
class RouteSocket {
 public:
  explicit RouteSocket(int fd) : mFd(fd) {}
  ~RouteSocket();
  RouteSocket(RouteSocket&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;
  RouteSocket& operator=(RouteSocket&&) = delete;

  bool ok() const { return mFd >= 0; }
  int fd() const { return mFd; }
  // Sends one request to the kernel: true when all bytes went out.
  bool send(const void* buf, size_t len) const;
  // Asks the kernel for a dump of its addresses of family (AF_UNSPEC: all);
  // true when the request went out. The answer arrives through receive().
  bool requestAddrDump(unsigned char family) const;
  // One datagram, or nothing after timeout, on an error or when it was
  // truncated.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout) const;

 private:
  int mFd;
};

class NetNs {
 public:
  // Why namespace tests cannot run here (not root, no `ip`); empty when they
  // can. Tests GTEST_SKIP with this text.
  static std::string unavailable();

  // Creates a namespace named after the process id and a counter, so tests
  // that run in parallel never share one. ok() tells whether it exists.
  NetNs();
  // Deletes the namespace (sockets opened in it keep it alive until closed).
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return mOk; }
  const std::string& name() const { return mName; }

  // Runs `ip -n <name> <args>`: its exit status (0 on success); its output
  // and error text go to *out when given.
  int ip(const std::string& args, std::string* out = nullptr) const;
  // Interface index of dev in the namespace, or 0.
  int ifIndex(const std::string& dev) const;
  // A route socket opened inside the namespace and joined to the given
  // multicast groups (RTNLGRP_* numbers); not ok() on failure.
  RouteSocket openRouteSocket(std::initializer_list<unsigned int> groups) const;
  // Runs fn to its end on a fresh thread that has entered the namespace (only
  // that thread does); false, fn not run, when it could not be entered.
  bool runInside(const std::function<void()>& fn) const;
  // A T made with its default constructor inside the namespace; null when the
  // namespace could not be entered.
  template <typename T>
  std::unique_ptr<T> makeInside() const {
    std::unique_ptr<T> obj;
    runInside([&obj] { obj = std::make_unique<T>(); });
    return obj;
  }

 private:
  std::string mName;
  bool mOk = false;
};

}  // namespace VexaTest
