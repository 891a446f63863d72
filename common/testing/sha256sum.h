// SHA-256 digests as the sha256sum tool gives them, to check the worker's own digests against.
#pragma once

#include <stdio.h>

#include <cstdio>
#include <string>

namespace qrv_test {

// Lower-case hexadecimal of raw bytes.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The digest sha256sum prints for the file at path (a path the test made); empty on failure.
inline std::string Sha256sum(const std::string& path) {
  std::string out;
  FILE* f = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out.substr(0, 64);
}

}  // namespace qrv_test
