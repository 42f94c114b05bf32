// A network namespace made for one test and removed when the helper goes
// away, with lo up and a veth pair (veth0, veth1) inside. A netlink socket
// keeps the namespace it was opened in, so objects that open one in their
// constructor are created on a thread that has entered the namespace
// (makeInside) and may then be used from any single thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace VexaTest {

// True when the process may make network namespaces (it runs as root).
bool canMakeNetns();

class NsHelper {
 public:
  // Creates "vexa-<tag>-<pid>"; ok() tells whether every step worked.
  explicit NsHelper(const std::string& tag);
  ~NsHelper();
  NsHelper(const NsHelper&) = delete;
  NsHelper& operator=(const NsHelper&) = delete;

  bool ok() const { return mOk; }
  const std::string& name() const { return mName; }

  // Runs fn to its end on a fresh thread inside the namespace; false (fn not
  // run) when the namespace could not be entered.
  bool runInside(const std::function<void()>& fn);
  // A T made inside the namespace with its default constructor; null when the
  // namespace could not be entered.
  template <typename T>
  std::unique_ptr<T> makeInside() {
    std::unique_ptr<T> obj;
    runInside([&obj] { obj.reset(new T()); });
    return obj;
  }
  // Interface index of ifname inside the namespace; 0 when there is none.
  unsigned int ifindex(const std::string& ifname);

 private:
  std::string mName;
  bool mOk;
};

}  // namespace VexaTest
