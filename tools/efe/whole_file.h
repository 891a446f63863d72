// Reads a file whole, for the front-end tools: a file they cannot read is refused with the
// system's reason (a directory, too), never taken as empty.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qrv_tools {

// The whole file into *text; false with the system's reason in *why.
inline bool ReadWhole(const std::string& path, std::string* text, std::string* why) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = strerror(errno);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool ok = ferror(f) == 0;
  if (!ok) *why = strerror(errno);
  fclose(f);
  return ok;
}

}  // namespace qrv_tools
