/*
 * Wraps fstat and stat into the Stat struct, with both times flattened to nanoseconds and failures
 * carrying errno and the path; GetUID reads only the owner.
 */
#include "unix/lowlevel/file/file.h"

#include <sys/stat.h>

#include <cerrno>

namespace deep::file {

namespace {
uint64_t Nanos(const timespec& ts) {
  // Example: 1700000000 s and 123456789 ns give 1700000000123456789.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void Fill(const struct stat& st, Stat& out) {
  out.Dev = st.st_dev;
  out.Inode = st.st_ino;
  out.Mtime = Nanos(st.st_mtim);
  out.Ctime = Nanos(st.st_ctim);
  out.Size = static_cast<uint64_t>(st.st_size);
  out.Mode = st.st_mode;
}
}  // namespace

runtime::Error Fstat(int fd, Stat& out) {
  struct stat st;
  // On failure out is left untouched, and errno is read straight after the failing call.
  if (::fstat(fd, &st) != 0) return runtime::Error::FromErrno(errno, "fstat");
  Fill(st, out);
  return runtime::Error();
}

runtime::Error StatPath(const std::string& path, Stat& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return runtime::Error::FromErrno(errno, "stat " + path);
  Fill(st, out);
  return runtime::Error();
}

runtime::Error GetUID(const std::string& path, uint32_t& uid) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return runtime::Error::FromErrno(errno, "stat " + path);
  uid = st.st_uid;
  return runtime::Error();
}

}  // namespace deep::file
