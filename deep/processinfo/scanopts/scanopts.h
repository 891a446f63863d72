// What a snapshot reads: the processes, and with them their sockets.
#pragma once

#include <cstdint>

namespace deep::scanopts {

enum ScanOpts : uint32_t {
  ScanProcesses = 2,
  ScanNetComm = 4,
};

// True when every bit of `bits` is set in `opts`.
constexpr bool Has(uint32_t opts, uint32_t bits) { return (opts & bits) == bits; }

}  // namespace deep::scanopts
