// The kernel connector's message header, which follows the netlink header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/error.h"

namespace deep::connector {

constexpr size_t kHeaderLen = 20;
// The largest payload the kernel's connector carries.
constexpr size_t kMaxPayload = 16384;
// The process-event connector's id, both index and value.
constexpr uint32_t kIdxProc = 1;
constexpr uint32_t kValProc = 1;

struct CbId {
  uint32_t Idx = 0;
  uint32_t Val = 0;
};

struct CnMsg {
  CbId Id;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  uint16_t Len = 0;  // payload bytes
  uint16_t Flags = 0;
};

// The header and its Len payload bytes; later bytes are ignored. On a length error the header
// is still returned.
runtime::Error Parse(std::span<const std::byte> b, CnMsg& hdr, std::span<const std::byte>& payload);

// The header (its Len set from the payload) followed by the payload.
runtime::Error Pack(CnMsg hdr, std::span<const std::byte> payload, std::vector<std::byte>& out);

}  // namespace deep::connector
