// Test support: a tiny pcap file writer and builders of crafted Ethernet frames.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sensor_test {

using Bytes = std::vector<uint8_t>;

// Classic pcap file (microsecond stamps, Ethernet link type).
class PcapWriter {
 public:
  // The 24-byte global header is written in host byte order. Readers recognise that order from how
  // the magic number 0xa1b2c3d4 appears. When fopen fails, f_ stays null and ok() reports false.
  explicit PcapWriter(const std::string &path, uint32_t linktype = 1) : f_(fopen(path.c_str(), "wb")) {
    if (f_ == nullptr) return;
    const uint32_t magic = 0xa1b2c3d4;
    const uint16_t major = 2, minor = 4;
    const int32_t zone = 0;
    const uint32_t sigfigs = 0, snaplen = 65535;
    fwrite(&magic, 4, 1, f_);
    fwrite(&major, 2, 1, f_);
    fwrite(&minor, 2, 1, f_);
    fwrite(&zone, 4, 1, f_);
    fwrite(&sigfigs, 4, 1, f_);
    fwrite(&snaplen, 4, 1, f_);
    fwrite(&linktype, 4, 1, f_);
  }
  ~PcapWriter() { Close(); }
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  bool ok() const { return f_ != nullptr; }

  // One record; wire_len 0 means the frame's own length.
  void Add(uint64_t time_us, const Bytes &frame, uint32_t wire_len = 0) {
    // The record header holds seconds, microseconds, captured length and original length. For
    // example, time_us 1500000 gives 1 s and 500000 µs. A wire_len larger than the frame records a
    // frame cut short at capture.
    uint32_t hdr[4] = {static_cast<uint32_t>(time_us / 1000000u), static_cast<uint32_t>(time_us % 1000000u),
                       static_cast<uint32_t>(frame.size()), wire_len != 0 ? wire_len : static_cast<uint32_t>(frame.size())};
    fwrite(hdr, sizeof hdr, 1, f_);
    if (!frame.empty()) fwrite(frame.data(), 1, frame.size(), f_);
  }

  void Close() {
    if (f_ != nullptr) fclose(f_);
    f_ = nullptr;
  }

 private:
  FILE *f_;
};

// Little-endian pcapng file: a section, one interface (microsecond stamps; if_tsoffset in
// seconds when tsoffset is not 0) and enhanced packet blocks; Raw adds any bytes, e.g. a damaged block.
class PcapngWriter {
 public:
  explicit PcapngWriter(const std::string &path, uint16_t linktype = 1, int64_t tsoffset = 0)
      : f_(fopen(path.c_str(), "wb")) {
    if (f_ == nullptr) return;
    // This is the section header block: the byte-order magic 0x1A2B3C4D in little-endian, version
    // 1.0, and section length -1 (unspecified).
    Block(0x0A0D0D0A, {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    // The interface description body is link type, two reserved bytes and snaplen: 8 bytes, so a
    // 20-byte block. The option adds 16 bytes: code 14, length 8, the value, and the end marker.
    Bytes idb;
    Le(idb, linktype, 2);
    Le(idb, 0, 2);
    Le(idb, 65535, 4);
    if (tsoffset != 0) {
      Le(idb, 14, 2);  // if_tsoffset
      Le(idb, 8, 2);
      Le(idb, static_cast<uint64_t>(tsoffset), 8);
      Le(idb, 0, 4);   // end of options
    }
    Block(1, idb);
  }
  ~PcapngWriter() { Close(); }
  PcapngWriter(const PcapngWriter &) = delete;
  PcapngWriter &operator=(const PcapngWriter &) = delete;

  bool ok() const { return f_ != nullptr; }
  void Add(uint64_t time_us, const Bytes &frame) {
    Bytes epb;
    // The enhanced packet body is interface 0, the timestamp's high then low 32 bits, captured and
    // original length, then the frame padded to 4 bytes. A 61-byte frame gives 20+61=81 bytes,
    // padded to 84.
    Le(epb, 0, 4);
    Le(epb, time_us >> 32, 4);
    Le(epb, time_us & 0xffffffffu, 4);
    Le(epb, frame.size(), 4);
    Le(epb, frame.size(), 4);
    epb.insert(epb.end(), frame.begin(), frame.end());
    epb.resize((epb.size() + 3) & ~size_t{3}, 0);
    Block(6, epb);
  }
  // Raw writes bytes straight to the file with no block framing.
  void Raw(const Bytes &bytes) { fwrite(bytes.data(), 1, bytes.size(), f_); }
  void Close() {
    if (f_ != nullptr) fclose(f_);
    f_ = nullptr;
  }

 private:
  static void Le(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A block is type, total length, body, and total length again, so total = body + 12. The body
  // must already be a multiple of 4 bytes.
  void Block(uint32_t type, const Bytes &body) {
    Bytes b;
    uint64_t total = body.size() + 12;
    Le(b, type, 4);
    Le(b, total, 4);
    b.insert(b.end(), body.begin(), body.end());
    Le(b, total, 4);
    Raw(b);
  }
  FILE *f_;
};

// put16 and put32 write big-endian (network order) over bytes that must already exist at at.
inline void put16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// This packs the dotted quad with a highest, so ip4(10,0,0,1) is 0x0A000001. put32 then writes it
// in network order.
inline uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

// Ethernet header with optional VLAN tags (TPIDs listed) and the inner EtherType.
inline Bytes Ethernet(uint16_t ether_type, const std::vector<uint16_t> &vlan_tpids = {}) {
  // Destination is 02:03:04:05:06:07 and source is 12:13:14:15:16:17. Each VLAN tag adds 4 bytes,
  // its TPID and TCI 100 (VLAN 100, priority 0). One tag gives an 18-byte header.
  Bytes b(12, 0);
  for (int i = 0; i < 6; i++) {
    b[i] = static_cast<uint8_t>(0x02 + i);
    b[6 + i] = static_cast<uint8_t>(0x12 + i);
  }
  for (uint16_t tpid : vlan_tpids) {
    size_t at = b.size();
    b.resize(at + 4);
    put16(b, at, tpid);
    put16(b, at + 2, 100);
  }
  size_t at = b.size();
  b.resize(at + 2);
  put16(b, at, ether_type);
  return b;
}

struct Ipv4Opts {
  uint32_t src = ip4(10, 0, 0, 1);
  uint32_t dst = ip4(10, 0, 0, 2);
  uint8_t proto = 6;
  uint8_t ttl = 64;
  uint16_t id = 0x1234;
  uint16_t flags_frag = 0x4000;  // DF
  uint8_t options_words = 0;     // extra 32-bit option words
  int total_len = -1;            // -1: computed
};

// The first byte is version 4 with the header length in words: options_words 1 gives hl 24, so
// 0x46. The checksum stays zero. A total_len of 0 or more is written as given, whatever the real
// length.
inline Bytes Ipv4(const Ipv4Opts &o, const Bytes &payload) {
  size_t hl = 20 + 4u * o.options_words;
  Bytes b(hl, 0);
  b[0] = static_cast<uint8_t>(0x40 | (hl / 4));
  put16(b, 2, static_cast<uint16_t>(o.total_len >= 0 ? o.total_len : static_cast<int>(hl + payload.size())));
  put16(b, 4, o.id);
  put16(b, 6, o.flags_frag);
  b[8] = o.ttl;
  b[9] = o.proto;
  put32(b, 12, o.src);
  put32(b, 16, o.dst);
  for (size_t i = 20; i < hl; i++) b[i] = 1;  // NOP options
  append(b, payload);
  return b;
}

struct Ipv6Opts {
  uint8_t src_last = 1;
  uint8_t dst_last = 2;
  uint8_t next_header = 6;
  uint8_t hop_limit = 64;
  int payload_len = -1;
};

// IPv6 header; `ext` are the extension headers already encoded, `payload` follows them.
inline Bytes Ipv6(const Ipv6Opts &o, const Bytes &ext, const Bytes &payload) {
  // Version 6 with zero traffic class and flow label. The addresses are 2001::src_last and
  // 2001::dst_last. A negative payload_len means ext plus payload sizes.
  Bytes b(40, 0);
  b[0] = 0x60;
  put16(b, 4, static_cast<uint16_t>(o.payload_len >= 0 ? o.payload_len : static_cast<int>(ext.size() + payload.size())));
  b[6] = o.next_header;
  b[7] = o.hop_limit;
  b[8] = 0x20;
  b[9] = 0x01;
  b[23] = o.src_last;
  b[24] = 0x20;
  b[25] = 0x01;
  b[39] = o.dst_last;
  append(b, ext);
  append(b, payload);
  return b;
}

struct TcpOpts {
  uint16_t sport = 40000;
  uint16_t dport = 80;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint16_t flags = 0x02;  // SYN; bit 8 is NS
  uint16_t window = 64240;
  uint16_t urg = 0;
  uint8_t option_words = 0;
  size_t payload = 0;
};

// Byte 12 holds the data offset in its high nibble and NS (flags bit 8) in its low bit.
// option_words 1 gives hl 24, so 0x60. The checksum and the payload bytes stay zero.
inline Bytes Tcp(const TcpOpts &o) {
  size_t hl = 20 + 4u * o.option_words;
  Bytes b(hl + o.payload, 0);
  put16(b, 0, o.sport);
  put16(b, 2, o.dport);
  put32(b, 4, o.seq);
  put32(b, 8, o.ack);
  b[12] = static_cast<uint8_t>(((hl / 4) << 4) | ((o.flags >> 8) & 1));
  b[13] = static_cast<uint8_t>(o.flags);
  put16(b, 14, o.window);
  put16(b, 18, o.urg);
  for (size_t i = 20; i < hl; i++) b[i] = 1;
  return b;
}

inline Bytes Udp(uint16_t sport, uint16_t dport, const Bytes &payload) {
  Bytes b(8, 0);
  put16(b, 0, sport);
  put16(b, 2, dport);
  // The length covers the 8-byte header and the payload, and the checksum stays zero.
  put16(b, 4, static_cast<uint16_t>(8 + payload.size()));
  append(b, payload);
  return b;
}

// The checksum and the remaining bytes are zero. With the default payload the message is 16 bytes.
inline Bytes Icmp(uint8_t type, uint8_t code, size_t payload = 8) {
  Bytes b(8 + payload, 0);
  b[0] = type;
  b[1] = code;
  return b;
}

// BOOTP/DHCP message with the given hardware address and transaction id.
inline Bytes Dhcp4(uint32_t xid, const Bytes &chaddr, uint8_t hlen = 6) {
  // The 240 bytes start as BOOTREQUEST with hardware type Ethernet. hlen is written as given,
  // whatever chaddr's length. At most 16 chaddr bytes go in at offset 28, and everything else
  // stays zero.
  Bytes b(240, 0);
  b[0] = 1;
  b[1] = 1;
  b[2] = hlen;
  put32(b, 4, xid);
  for (size_t i = 0; i < chaddr.size() && i < 16; i++) b[28 + i] = chaddr[i];
  return b;
}

// DHCPv6 message: type, 24-bit transaction id, then options (code, data).
inline Bytes Dhcp6(uint8_t type, uint32_t xid, const std::vector<std::pair<uint16_t, Bytes>> &options) {
  // Only the low 24 bits of xid are kept. Each option's length is its data size cut to 16 bits.
  Bytes b(4, 0);
  b[0] = type;
  b[1] = static_cast<uint8_t>(xid >> 16);
  b[2] = static_cast<uint8_t>(xid >> 8);
  b[3] = static_cast<uint8_t>(xid);
  for (const auto &[code, data] : options) {
    size_t at = b.size();
    b.resize(at + 4);
    put16(b, at, code);
    put16(b, at + 2, static_cast<uint16_t>(data.size()));
    append(b, data);
  }
  return b;
}

inline Bytes Arp(uint16_t op, uint32_t sender_ip, uint32_t target_ip) {
  // Hardware type Ethernet, protocol IPv4, address lengths 6 and 4. Sender IP goes at 14 and
  // target IP at 24, and both hardware addresses stay zero.
  Bytes b(28, 0);
  put16(b, 0, 1);
  put16(b, 2, 0x0800);
  b[4] = 6;
  b[5] = 4;
  put16(b, 6, op);
  put32(b, 14, sender_ip);
  put32(b, 24, target_ip);
  return b;
}

// Frame concatenates the two layers as given; nothing checks that eth's EtherType matches l3.
inline Bytes Frame(const Bytes &eth, const Bytes &l3) {
  Bytes b = eth;
  append(b, l3);
  return b;
}

}  // namespace sensor_test
