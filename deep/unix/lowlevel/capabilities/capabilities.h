// The capability sets of a process, from the capget system call.
#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace deep::capabilities {

struct Capabilities {
  uint64_t Effective = 0;
  uint64_t Permitted = 0;
  uint64_t Inheritable = 0;
};

// The kernel's header and data records, as they lie in memory.
struct UserCapHeader {
  uint32_t Version;
  int32_t Pid;
};
struct UserCapData {
  uint32_t Effective;
  uint32_t Permitted;
  uint32_t Inheritable;
};

// The three 64-bit sets of `pid`; "capabilities unsupported" after two failed queries.
runtime::Error Get(int32_t pid, Capabilities& out);
// The system call itself; `data` holds two records.
runtime::Error Capget(UserCapHeader* header, UserCapData* data);
// Each set: the first record's word low, the second record's word high.
Capabilities Combine(const UserCapData (&data)[2]);

}  // namespace deep::capabilities
