// Whether the kernel's process events can be had here. Binding to their group is not enough: the
// process connector exists only in the initial network namespace, and elsewhere the kernel refuses
// the subscription itself. So the check subscribes as a listener does, and takes it back.
#pragma once

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace qrv_test {

// Sends one multicast operation (listen or ignore) to the kernel's process connector; false, with
// errno set, when the send fails.
inline bool send_process_events_op(int fd, uint32_t op) {
  uint8_t req[NLMSG_HDRLEN + sizeof(cn_msg) + sizeof op] = {};
  nlmsghdr nh{};
  nh.nlmsg_len = sizeof req;
  nh.nlmsg_type = NLMSG_DONE;
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.len = sizeof op;
  memcpy(req, &nh, sizeof nh);
  memcpy(req + NLMSG_HDRLEN, &cn, sizeof cn);
  memcpy(req + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
  return send(fd, req, sizeof req, 0) == static_cast<ssize_t>(sizeof req);
}

// Empty when the kernel takes a subscription to process events from this process, else why not.
inline std::string process_events_unavailable() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return std::string("no process connector: ") + strerror(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = CN_IDX_PROC;
  std::string why;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    why = std::string("cannot join the process-event group: ") + strerror(errno);
  } else if (!send_process_events_op(fd, PROC_CN_MCAST_LISTEN)) {
    why = errno == ECONNREFUSED ? "the kernel refuses process-event subscriptions here: the process connector "
                                  "exists only in the initial network namespace"
                                : std::string("cannot subscribe to process events: ") + strerror(errno);
  } else {
    send_process_events_op(fd, PROC_CN_MCAST_IGNORE);
  }
  close(fd);
  return why;
}

}  // namespace qrv_test
