#include "unix/lowlevel/capabilities/capabilities.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace deep::capabilities {

namespace {
constexpr uint32_t kVersion3 = 0x20080522;  // two 32-bit words per set
}  // namespace

runtime::Error Capget(UserCapHeader* header, UserCapData* data) {
  if (::syscall(SYS_capget, header, data) != 0) return runtime::Error::FromErrno(errno, "capget");
  return runtime::Error();
}

Capabilities Combine(const UserCapData (&data)[2]) {
  auto wide = [](uint32_t lo, uint32_t hi) { return (static_cast<uint64_t>(hi) << 32) | lo; };
  return {wide(data[0].Effective, data[1].Effective), wide(data[0].Permitted, data[1].Permitted),
          wide(data[0].Inheritable, data[1].Inheritable)};
}

runtime::Error Get(int32_t pid, Capabilities& out) {
  UserCapHeader header{kVersion3, pid};
  UserCapData data[2] = {};
  // A second try with the header as the first call left it (the kernel may have put its own
  // version there).
  if (Capget(&header, data) && Capget(&header, data)) return runtime::Error::New("capabilities unsupported");
  out = Combine(data);
  return runtime::Error();
}

}  // namespace deep::capabilities
