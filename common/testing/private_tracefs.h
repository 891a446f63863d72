// Gives the calling process a private mount namespace with tracefs mounted at
// /sys/kernel/tracing, so tests read and change the tracing directory without touching the
// host's mounts. Call it before the process starts threads (unshare refuses otherwise).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qrv::testing {

inline constexpr const char* kPrivateTracefsDir = "/sys/kernel/tracing";

// Empty on success, else why it cannot be done (for GTEST_SKIP).
inline std::string MountPrivateTracefs() {
  static std::string result = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    if (::mount("nodev", kPrivateTracefsDir, "tracefs", 0, nullptr) != 0) {
      return std::string("mount tracefs: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return result;
}

}  // namespace qrv::testing
