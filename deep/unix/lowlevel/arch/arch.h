// The host byte order, fixed once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deep::arch {

extern bool bigEndian;

// Finds the host byte order; the first of the start-up steps.
void Init();

// A 64-bit word as the host stores it.
uint64_t Uint64(const std::byte* p);

}  // namespace deep::arch
