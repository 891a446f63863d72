// Any text line goes through the dpkg line parser without a crash or an overread.
#include "unix/packages/processor/dpkg/dpkg.h"

#include <cstddef>
#include <cstdint>

#include "runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (deep::runtime::log::SetSink([](std::string_view) {}), true);
  (void)quiet;
  SensorProto::PackageInfo p;
  deep::dpkg::parseLine(std::string_view(reinterpret_cast<const char*>(data), size), p);
  return 0;
}
