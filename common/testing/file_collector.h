// The sensor's collectors as a test ends them: closing a file collector leaves all its bytes on disk.
#pragma once

#include <cstdint>
#include <string>

#include "export_peers.h"
#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/transport.h"

namespace export_test {

// Closes every configured collector and forgets them, so the next test starts with none.
inline void close_collectors() {
  lock_collector_conf();
  uint32_t n = sensor_conf.num_of_collectors;
  sensor_conf.num_of_collectors = 0;
  unlock_collector_conf();
  for (uint32_t i = 0; i < n; i++) {
    close_transport(sensor_conf.collector_channels[i]);
    sensor_conf.collector_channels[i] = nullptr;
  }
}

// What a file collector wrote to `path`, read once every collector is closed.
inline std::string read_collector_file(const std::string &path) {
  close_collectors();
  return read_file(path);
}

}  // namespace export_test
