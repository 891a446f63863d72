// A network namespace of the calling thread's own, with its loopback up: sockets the thread makes
// afterwards see only each other. Needs root.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qrv_test {

// Empty when the thread is in its new namespace, else why not.
inline std::string enter_private_netns() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + strerror(errno);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return up ? std::string() : "cannot bring the namespace's loopback up";
}

// Empty when the calling thread's loopback is up, else why not. A namespace made by unshare -n
// has it down: a root thread there moves to a namespace of its own with it up.
inline std::string usable_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  if (fd >= 0) close(fd);
  if (up) return "";
  if (geteuid() != 0) return "the loopback is down here, and only root can make a namespace with it up";
  return enter_private_netns();
}

}  // namespace qrv_test
