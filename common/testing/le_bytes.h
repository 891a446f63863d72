// Little-endian byte strings built field by field, for crafted binary records in tests and
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qrv::testing {

struct LeBytes {
  std::vector<std::byte> b;
  LeBytes& u16(uint16_t v) { return put(v, 2); }
  LeBytes& u32(uint32_t v) { return put(v, 4); }
  LeBytes& u64(uint64_t v) { return put(v, 8); }
  LeBytes& str(std::string_view s) {
    for (char c : s) b.push_back(std::byte(c));
    return *this;
  }
  // A perf record header.
  LeBytes& header(uint32_t type, uint16_t size) { return u32(type).u16(0).u16(size); }
  LeBytes& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(std::byte((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // A tracepoint sample of sample type 0x10684 (identifier, time, stream ID, CPU, raw data)
  // whose raw data is `raw` padded to keep the record 8-byte aligned.
  LeBytes& tracepointSample(uint64_t id, uint64_t time, uint64_t stream, uint32_t cpu, std::string_view raw) {
    const size_t rawPadded = (4 + raw.size() + 7) / 8 * 8 - 4;
    header(9, static_cast<uint16_t>(8 + 8 + 8 + 8 + 8 + 4 + rawPadded));
    u64(id).u64(time).u64(stream).u32(cpu).u32(0).u32(static_cast<uint32_t>(rawPadded)).str(raw);
    for (size_t i = raw.size(); i < rawPadded; ++i) b.push_back(std::byte(0));
    return *this;
  }
};

}  // namespace qrv::testing
