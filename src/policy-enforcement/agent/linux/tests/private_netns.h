#ifndef QRV_ENFORCEMENT_AGENT_LINUX_TESTS_PRIVATE_NETNS_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_TESTS_PRIVATE_NETNS_H_

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "policy-enforcement/agent/linux/linux_command_executer.h"

namespace quorvalis {
namespace enforcement_agent {
namespace test {

// Moves the calling thread, and every command it starts from now on, into a fresh network
// namespace whose iptables, ip6tables and ipset work. Empty on success, else why not: the
// caller skips, and the host's tables are never touched.
inline std::string EnterPrivateNetns() {
  if (geteuid() != 0) {
    return "needs root to make a private network namespace";
  }
  struct stat before;
  struct stat after;
  if (stat("/proc/thread-self/ns/net", &before) != 0) {
    return "cannot read the network namespace";
  }
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a private network namespace: ") + strerror(errno);
  }
  if (stat("/proc/thread-self/ns/net", &after) != 0 || before.st_ino == after.st_ino) {
    return "the network namespace did not change";
  }
  const std::vector<std::string> probes[] = {
      {"iptables-save", "-t", "filter"}, {"ip6tables-save", "-t", "filter"}, {"ipset", "list", "-n"}};
  for (const auto& argv : probes) {
    std::string out;
    if (ExecuteCommand(Command{argv, ""}, &out) != 0) {
      return argv[0] + " does not work in a private namespace here: " + out;
    }
  }
  return "";
}

}  // namespace test
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_TESTS_PRIVATE_NETNS_H_
