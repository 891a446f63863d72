// Any text, cut into lines, goes through the rpm parser without a crash or an overread.
#include "unix/packages/processor/rpm/rpm.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  deep::rpm::Parser parser;
  std::optional<SensorProto::PackageInfo> done;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    parser.Feed(text.substr(0, nl), done);
    done.reset();
  }
  parser.Feed(text, done);
  done.reset();
  parser.Finish(done);
  return 0;
}
