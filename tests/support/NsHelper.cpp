/*
 * Builds a namespace with a veth pair through shell commands and runs callbacks in it on a
 * temporary thread. The name made from tag and process id links the commands to the file that
 * runInside opens.
 */
#include "NsHelper.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace VexaTest {

namespace {
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
}  // namespace

bool canMakeNetns() { return geteuid() == 0; }

NsHelper::NsHelper(const std::string& tag) : mName("vexa-" + tag + "-" + std::to_string(getpid())), mOk(false) {
  const std::string in = "ip -n " + mName + " ";
  // A namespace of the same name left by a crashed earlier run is replaced.
  run("ip netns del " + mName + " 2>/dev/null");
  // The chain stops at the first failure, and each link must exist before it is set up.
  mOk = run("ip netns add " + mName) && run(in + "link set lo up") &&
        run(in + "link add veth0 type veth peer name veth1") && run(in + "link set veth0 up") &&
        run(in + "link set veth1 up");
}

// Deletes even when mOk is false, because a later setup step may have failed after the namespace
// was added.
NsHelper::~NsHelper() { run("ip netns del " + mName + " 2>/dev/null"); }

bool NsHelper::runInside(const std::function<void()>& fn) {
  int fd = open(("/run/netns/" + mName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = false;
  std::thread worker([&] {
    entered = setns(fd, CLONE_NEWNET) == 0;
    if (entered) fn();
  });
  worker.join();
  close(fd);
  return entered;
}

unsigned int NsHelper::ifindex(const std::string& ifname) {
  unsigned int index = 0;
  // The lookup uses the calling thread's namespace, so it has to run inside.
  runInside([&] { index = if_nametoindex(ifname.c_str()); });
  return index;
}

}  // namespace VexaTest
