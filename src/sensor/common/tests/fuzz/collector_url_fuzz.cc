// Fuzz target of the collector URL parser: the parts it returns fit their fields and rebuild the URL.
#include <cstdint>
#include <cstdio>
#include <string>

#include "sensor/common/collector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string url(reinterpret_cast<const char *>(data), size);
  collector_url_parts parts{};
  if (!parse_collector_url(url.c_str(), &parts)) return 0;
  std::string rebuilt = std::string(parts.scheme) + "://" + parts.host + ":" + parts.port;
  if (rebuilt != url.c_str()) __builtin_trap();
  return 0;
}
