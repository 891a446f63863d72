// Any text goes through the audit line parser and the watchers without a crash or an overread.
#include "unix/audit/audit.h"

#include <cstddef>
#include <cstdint>

#include "runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (deep::runtime::log::SetSink([](std::string_view) {}), true);
  (void)quiet;
  static const deep::audit::FileMap files = deep::audit::initFileMap("/");
  std::string_view line(reinterpret_cast<const char*>(data), size);
  deep::audit::watchers(line, 0, files);
  return 0;
}
