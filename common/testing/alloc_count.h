// Counts every heap allocation of the program, so a benchmark can show that a path makes none.
// It replaces the global operator new and delete: include it in one source file per program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qrv_test {
inline std::atomic<uint64_t> allocations{0};
}  // namespace qrv_test

// GCC takes the replaced operators' malloc and free for a mismatch where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  qrv_test::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
