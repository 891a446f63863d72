// Gives the calling process a private mount namespace with tracefs mounted at
// /sys/kernel/tracing, so tests read and change the tracing directory without touching the
// host's mounts. Call it before the process starts threads (unshare refuses otherwise).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qrv::testing {

inline constexpr const char* kPrivateTracefsDir = "/sys/kernel/tracing";
inline constexpr long kTracefsMagic = 0x74726163;

// Empty on success, else why it cannot be done (for GTEST_SKIP).
inline std::string MountPrivateTracefs() {
  static std::string result = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    // Busy when the host has it mounted there already: that mount, now private, serves as well.
    if (::mount("nodev", kPrivateTracefsDir, "tracefs", 0, nullptr) != 0) {
      const int err = errno;
      struct statfs fs {};
      if (err != EBUSY || ::statfs(kPrivateTracefsDir, &fs) != 0 || fs.f_type != kTracefsMagic) {
        return std::string("mount tracefs: ") + std::strerror(err);
      }
    }
    return std::string();
  }();
  return result;
}

}  // namespace qrv::testing
