// Any text goes through the syslog line parser without a crash or an overread.
#include "unix/syslog/parse.h"

#include <cstddef>
#include <cstdint>

#include "runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (deep::runtime::log::SetSink([](std::string_view) {}), true);
  (void)quiet;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  deep::syslog::parseLog(line, 0, 1798000000000000000);
  return 0;
}
