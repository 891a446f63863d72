// Test support: flow keys built the way the parser builds them (every unused byte zero).
#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "sensor/common/flow_table.h"

namespace sensor_test {

// IPv4 key; addresses in host order.
inline flow_key Key4(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto, uint32_t iface = 0) {
  flow_key k;
  memset(&k, 0, sizeof k);
  k.key_type = KEY_TYPE_IPV4;
  k.proto = proto;
  k.src_port = sport;
  k.dst_port = dport;
  k.eth_type = 0x0800;
  k.iface_id = iface;
  k.ipv4.src_ip = htonl(src);
  k.ipv4.dst_ip = htonl(dst);
  return k;
}

// IPv6 key between 2001::<src_last> and 2001::<dst_last>, or between two textual addresses.
inline flow_key Key6(const uint8_t src[16], const uint8_t dst[16], uint16_t sport, uint16_t dport, uint8_t proto) {
  flow_key k;
  memset(&k, 0, sizeof k);
  k.key_type = KEY_TYPE_IPV6;
  k.proto = proto;
  k.src_port = sport;
  k.dst_port = dport;
  k.eth_type = 0x86DD;
  memcpy(k.ipv6.src_ip, src, 16);
  memcpy(k.ipv6.dst_ip, dst, 16);
  return k;
}

inline flow_key Key6(uint8_t src_last, uint8_t dst_last, uint16_t sport, uint16_t dport, uint8_t proto) {
  uint8_t s[16] = {0x20, 0x01};
  uint8_t d[16] = {0x20, 0x01};
  s[15] = src_last;
  d[15] = dst_last;
  return Key6(s, d, sport, dport, proto);
}

// The bucket a record is filed under.
inline uint32_t Bucket(const flow_record *rec) { return ordered_flow_key_hash(&rec->key) & (flow_records_size - 1); }

}  // namespace sensor_test
