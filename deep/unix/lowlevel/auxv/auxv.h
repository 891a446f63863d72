// The worker's own auxiliary vector, read once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "runtime/error.h"

namespace deep::auxv {

using AuxvType = uint64_t;
using AuxvValue = uint64_t;
using Auxv = std::map<AuxvType, AuxvValue>;

extern Auxv auxVector;

// Reads /proc/self/auxv into auxVector (after arch::Init).
runtime::Error Init();
// Decodes every whole 16-byte row of `raw`; a later row of a type replaces an earlier one.
Auxv Parse(std::string_view raw);

}  // namespace deep::auxv
