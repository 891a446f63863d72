#ifndef QRV_ENFORCEMENT_AGENT_COMMON_IP_ADDRESS_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_IP_ADDRESS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvalis {
namespace enforcement_agent {

// Same numbers as the protocol enums, so conversions copy the number.
enum class IpAddressFamily : uint32_t {
  INVALID = 0,
  IPv4 = 1,
  IPv6 = 2,
};

enum class Direction : uint32_t {
  INVALID = 0,
  INGRESS = 1,
  EGRESS = 2,
};

inline uint32_t ToNumber(IpAddressFamily family) { return static_cast<uint32_t>(family); }
inline uint32_t ToNumber(Direction direction) { return static_cast<uint32_t>(direction); }

uint64_t htonll(uint64_t value);
uint64_t ntohll(uint64_t value);

// 16 bytes in network byte order held as two 64-bit words; IPv4 fills bytes 0 to 3.
// Ordered as an unsigned 128-bit number.
struct IPAddress {
  static constexpr size_t kSize = 16;

  uint64_t words[2] = {0, 0};

  IPAddress() = default;
  // Copies n bytes (at most 16) of a network-order address into the first bytes.
  static IPAddress FromBytes(const void* bytes, size_t n);
  // An IPv4 address from its 32-bit value, first octet most significant.
  static IPAddress FromV4(uint32_t host_order_value);

  void ToBytes(uint8_t out[kSize]) const { std::memcpy(out, words, kSize); }
  // Standard text form: IPv4 for family IPv4, IPv6 for every other value.
  std::string ToString(IpAddressFamily family) const;

  bool IsEmpty() const { return words[0] == 0 && words[1] == 0; }
  bool Smaller(const IPAddress& other) const;
  bool Equal(const IPAddress& other) const {
    return words[0] == other.words[0] && words[1] == other.words[1];
  }
  bool SmallerOrEqual(const IPAddress& other) const { return Smaller(other) || Equal(other); }
  IPAddress Increment(IpAddressFamily family) const;
  // This address with every bit after the first prefix_length bits cleared.
  IPAddress Masked(uint32_t prefix_length) const;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_IP_ADDRESS_H_
