#ifndef QRV_COMMON_UNIT_TEST_UTILS_H_
#define QRV_COMMON_UNIT_TEST_UTILS_H_

#include <string>

namespace quorvalis {
namespace common {

class UnitTestUtils {
 public:
  // Every file the agent names lives below its working directory, also a path that begins
  // with "/": the result is "./" followed by the path.
  static std::string GetAbsolutePath(const std::string& path);
};

}  // namespace common
}  // namespace quorvalis

#endif  // QRV_COMMON_UNIT_TEST_UTILS_H_
