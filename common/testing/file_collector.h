// What a file collector wrote, read as a test ends the sensor's collectors.
#pragma once

#include <string>

#include "export_peers.h"
#include "sensor/common/collector.h"

namespace export_test {

// The bytes of the file collector at `path`, read once every collector is closed (so all its
// records are on disk and the next test starts with none).
inline std::string read_collector_file(const std::string &path) {
  close_collectors(0);
  return read_file(path);
}

}  // namespace export_test
