// File status and owner.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace deep::file {

struct Stat {
  uint64_t Dev = 0;
  uint64_t Inode = 0;
  uint64_t Mtime = 0;  // nanoseconds since the Unix epoch
  uint64_t Ctime = 0;
  uint64_t Size = 0;
  uint32_t Mode = 0;  // type and permission bits
};

runtime::Error Fstat(int fd, Stat& out);
// The same of the file `path` leads to, links followed.
runtime::Error StatPath(const std::string& path, Stat& out);
// The owner of `path`, links followed.
runtime::Error GetUID(const std::string& path, uint32_t& uid);

}  // namespace deep::file
