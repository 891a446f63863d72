// Netlink for the worker's packages: datagrams and messages through the agents' one netlink
// reader (common/netlink.h), so that every check is the one the sensor makes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/error.h"

namespace deep::netlink {

constexpr size_t kHeaderLen = 16;
constexpr uint16_t kTypeDone = 3;

struct NlMsghdr {
  uint32_t Len = 0;  // the whole message, this header included
  uint16_t Type = 0;
  uint16_t Flags = 0;
  uint32_t Seq = 0;
  uint32_t Pid = 0;  // port id
};

// The 16 header bytes.
void Put(const NlMsghdr& hdr, std::span<std::byte, kHeaderLen> out);

// One request to the kernel.
runtime::Error Send(int fd, std::span<const std::byte> request);
// Sentinel of Send, compared with Is(): the kernel has no end of the socket's netlink family in
// the caller's network namespace (ECONNREFUSED).
const runtime::Error& Refused();

// Sentinels of Receive, compared with Is().
const runtime::Error& Foreign();    // a datagram of another sender than the kernel was dropped
const runtime::Error& Truncated();  // a datagram larger than the buffer was dropped

// One datagram from the kernel into buf, which is cut to the bytes that came.
runtime::Error Receive(int fd, std::vector<std::byte>& buf);

struct Message {
  uint16_t Type = 0;
  uint16_t Flags = 0;
  uint32_t Seq = 0;
  std::span<const std::byte> Data;  // the payload after the header, within the datagram
};

// The messages of one datagram of a multicast group's events. doneIsData: the group sends its
// events as NLMSG_DONE (the process connector). An error message from the kernel or a length that
// does not fit ends the walk with an error; the messages before it are kept.
runtime::Error ParseEvents(std::span<const std::byte> b, bool doneIsData, std::vector<Message>& out);

}  // namespace deep::netlink
