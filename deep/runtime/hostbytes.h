// Fixed-width numbers read from and written to byte buffers in host byte order, as the kernel
// lays out its structures in memory. The caller checks the bounds first.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

namespace deep::runtime {

template <class T>
T LoadHost(std::span<const std::byte> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

template <class T>
void StoreHost(std::span<std::byte> b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

}  // namespace deep::runtime
