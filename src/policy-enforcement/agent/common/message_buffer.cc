/*
 * Builds an outgoing frame in one heap block and decodes the header of an incoming one; the header
 * is the body length, most significant byte first.
 */
#include "policy-enforcement/agent/common/message_buffer.h"

#include <cstring>

#include <glog/logging.h>

namespace quorvalis {
namespace enforcement_agent {

MessageBuffer::MessageBuffer(const char* body, size_t body_length) {
  if (body == nullptr || body_length == 0) {
    LOG(ERROR) << "Invalid input data";
    return;
  }
  if (body_length > kMaxMessageLength) {
    LOG(ERROR) << "Body length exceeded threshold of " << kMaxMessageLength;
    return;
  }
  data = new char[body_length + kFrameHeaderLength];
  const uint32_t n = static_cast<uint32_t>(body_length);
  data[0] = static_cast<char>(n >> 24);
  data[1] = static_cast<char>(n >> 16);
  data[2] = static_cast<char>(n >> 8);
  data[3] = static_cast<char>(n);
  memcpy(data + kFrameHeaderLength, body, body_length);
  // length holds the body length only; the block is kFrameHeaderLength bytes longer.
  length = body_length;
}

MessageBuffer::~MessageBuffer() { delete[] data; }

uint32_t FrameBodyLength(const uint8_t header[kFrameHeaderLength]) {
  // Example: header bytes 00 00 01 02 give 258.
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
         uint32_t{header[3]};
}

}  // namespace enforcement_agent
}  // namespace quorvalis
