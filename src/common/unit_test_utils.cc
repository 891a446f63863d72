/*
 * Prefixes any path with "./", leaving the rest unchanged, even a leading slash.
 */
#include "common/unit_test_utils.h"

namespace quorvalis {
namespace common {

std::string UnitTestUtils::GetAbsolutePath(const std::string& path) {
  return std::string(".") + "/" + path;
}

}  // namespace common
}  // namespace quorvalis
