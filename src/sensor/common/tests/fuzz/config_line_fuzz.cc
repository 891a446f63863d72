// Fuzz target of the configuration: arbitrary text as one "key: value" line through the key table
// and its handlers, at start-up and at run time, then the running configuration written out.
#include <netdb.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"

namespace {

// The collector module's keys as far as they read text: no channel is opened and no name is
// looked up, so the fuzzer never reaches the network.
int parse_only_collector_addr(const char *address) {
  collector_url_parts parts{};
  return parse_collector_url((std::string("udp://") + address).c_str(), &parts) ? 1 : -1;
}
int parse_only_collector_url(const char *url, int) {
  collector_url_parts parts{};
  return parse_collector_url(url, &parts) ? 1 : -1;
}
int no_collector_url(int, char *, size_t) { return -1; }
int numeric_only_resolve(const char *host, const char *port, sockaddr_storage *addr, int) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
  memcpy(addr, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return 1;
}
const config_hooks kHooks = {parse_only_collector_addr, parse_only_collector_url, no_collector_url,
                             numeric_only_resolve};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    log_output = 0;
    set_config_hooks(&kHooks);
    // The running configuration is written into a directory of the run's own, removed at exit.
    static char dir[] = "/tmp/qrv_config_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return false;
    atexit([] {
      unlink("current_sensor_config");
      unlink("current_sensor_config.tmp");
      rmdir(dir);
    });
    return init_sensor_config() == 0;
  }();
  if (!ready || size < 1) return 0;
  std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
  process_conf_string(line.c_str(), data[0] & 1);
  if (data[0] & 2) write_current_config_to_file("current_sensor_config");
  return 0;
}
