/*
 * Holds IP addresses as 16 bytes in network order inside two 64-bit words. Methods that need
 * numeric order or arithmetic convert a word to host order, work on it, then convert it back.
 * Because IPv4 uses only the first 4 bytes, the family argument decides which part Increment and
 * ToString look at.
 */
#include "policy-enforcement/agent/common/ip_address.h"

#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>

namespace quorvalis {
namespace enforcement_agent {

uint64_t htonll(uint64_t value) { return htobe64(value); }
uint64_t ntohll(uint64_t value) { return be64toh(value); }

IPAddress IPAddress::FromBytes(const void* bytes, size_t n) {
  IPAddress address;
  std::memcpy(address.words, bytes, std::min(n, kSize));
  return address;
}

IPAddress IPAddress::FromV4(uint32_t host_order_value) {
  const uint32_t network = htonl(host_order_value);
  return FromBytes(&network, sizeof(network));
}

std::string IPAddress::ToString(IpAddressFamily family) const {
  // The buffer starts zeroed, so a failed inet_ntop returns an empty string.
  char text[INET6_ADDRSTRLEN] = {0};
  if (family == IpAddressFamily::IPv4) {
    inet_ntop(AF_INET, words, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, words, text, sizeof(text));
  }
  return text;
}

bool IPAddress::Smaller(const IPAddress& other) const {
  if (ntohll(words[0]) < ntohll(other.words[0])) {
    return true;
  }
  // Equal high words are compared as raw bytes, where byte order does not matter; only then do the
  // low words decide.
  if (words[0] != other.words[0]) {
    return false;
  }
  return ntohll(words[1]) < ntohll(other.words[1]);
}

IPAddress IPAddress::Increment(IpAddressFamily family) const {
  IPAddress next = *this;
  if (family == IpAddressFamily::IPv4) {
    uint32_t v4;
    std::memcpy(&v4, next.words, sizeof(v4));
    v4 = htonl(ntohl(v4) + 1);
    std::memcpy(next.words, &v4, sizeof(v4));
  } else if (family == IpAddressFamily::IPv6) {
    const uint64_t low = ntohll(words[1]) + 1;
    next.words[1] = htonll(low);
    // A low word that wrapped to 0 carries into the high word, e.g. ::ffff:ffff:ffff:ffff + 1
    // gives 0:0:0:1::.
    if (low == 0) {
      next.words[0] = htonll(ntohll(words[0]) + 1);
    }
  }
  return next;
}

IPAddress IPAddress::Masked(uint32_t prefix_length) const {
  uint8_t bytes[kSize];
  ToBytes(bytes);
  for (uint32_t i = 0; i < kSize; ++i) {
    const uint32_t first_bit = i * 8;
    if (prefix_length <= first_bit) {
      bytes[i] = 0;
    } else if (prefix_length < first_bit + 8) {
      bytes[i] &= static_cast<uint8_t>(0xff << (8 - (prefix_length - first_bit)));
    }
  }
  return FromBytes(bytes, kSize);
}

}  // namespace enforcement_agent
}  // namespace quorvalis
