/*
 * Loads this process's auxiliary vector from procfs into auxVector. Each 16-byte row is a type
 * word and a value word, read in host order through arch::Uint64.
 */
#include "unix/lowlevel/auxv/auxv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "unix/lowlevel/arch/arch.h"

namespace deep::auxv {

Auxv auxVector;

Auxv Parse(std::string_view raw) {
  constexpr size_t kRow = 16;
  Auxv v;
  for (size_t at = 0; at + kRow <= raw.size(); at += kRow) {
    const auto* row = reinterpret_cast<const std::byte*>(raw.data() + at);
    v[arch::Uint64(row)] = arch::Uint64(row + 8);
  }
  return v;
}

runtime::Error Init() {
  int fd = ::open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Error::FromErrno(errno, "open /proc/self/auxv");
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return runtime::Error::FromErrno(err, "read /proc/self/auxv");
  auxVector = Parse(raw);
  return runtime::Error();
}

}  // namespace deep::auxv
