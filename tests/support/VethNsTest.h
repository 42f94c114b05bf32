// A fixture for tests against the real kernel's netlink: a network namespace
// of the test's own with a veth pair (veth0, veth1, both down) in it. Skips,
// with the reason, where namespaces cannot be made (not root, no `ip`).
// Subclasses that extend SetUp call it first and return when IsSkipped() or
// HasFatalFailure().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetNs.h"

namespace VexaTest {

class VethNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = NetNs::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    mNs = std::make_unique<NetNs>();
    ASSERT_TRUE(mNs->ok()) << "ip netns add failed";
    ASSERT_TRUE(ip("link add veth0 type veth peer name veth1"));
    mIndex = mNs->ifIndex("veth0");
    ASSERT_GT(mIndex, 0);
  }

  // Runs `ip -n <namespace> <args>`; a failure carries ip's own words.
  ::testing::AssertionResult ip(const std::string& args) {
    std::string out;
    if (mNs->ip(args, &out) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ip " << args << ": " << out;
  }

  std::unique_ptr<NetNs> mNs;
  int mIndex = 0;  // veth0's interface index
};

}  // namespace VexaTest
