// The netlink message header of a received datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

// The header and the bytes after it up to its Len; bytes past Len are ignored. On a length
// error the header is still returned as read.
runtime::Error Parse(std::span<const std::byte> b, NlMsghdr& hdr, std::span<const std::byte>& payload);

// The 16 header bytes.
void Put(const NlMsghdr& hdr, std::span<std::byte, kHeaderLen> out);

}  // namespace deep::netlink
