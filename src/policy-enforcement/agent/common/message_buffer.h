#ifndef QRV_ENFORCEMENT_AGENT_COMMON_MESSAGE_BUFFER_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_MESSAGE_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace quorvalis {
namespace enforcement_agent {

// Largest body of one frame on the front-end link, and of one mailbox payload.
constexpr size_t kMaxMessageLength = 16777216;
constexpr size_t kFrameHeaderLength = 4;

// One frame as it goes on the wire: a 4-byte big-endian body length, then the body.
// Empty (data null, length 0) when the body was refused.
struct MessageBuffer {
  MessageBuffer(const char* body, size_t body_length);
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  char* data = nullptr;
  size_t length = 0;
};

// The body length a received header announces, in host order.
uint32_t FrameBodyLength(const uint8_t header[kFrameHeaderLength]);

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_MESSAGE_BUFFER_H_
