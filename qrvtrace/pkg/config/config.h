// The tracing library's settings, read once from "VESPID77_*" environment variables at start.
// Only CgroupName, RingBufferPages and ChannelBufferLength change behaviour; the rest are
// checked in form only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace qrvtrace::config {

struct GlobalConfig {
  std::string RunDir = "/var/run/vespid77";
  std::string ProfilingListenAddr;
};

struct SensorConfig {
  std::string DockerContainerDir = "/var/lib/docker/containers";
  std::string OciContainerDir = "/var/run/docker/libcontainerd";
  std::string ListenAddr = "unix:/var/run/vespid77/sensor.sock";
  bool UseTLS = false;
  std::string TLSCACertPath = "/var/lib/vespid77/tls/ca.crt";
  std::string TLSServerCertPath = "/var/lib/vespid77/tls/server.crt";
  std::string TLSServerKeyPath = "/var/lib/vespid77/tls/server.key";
  std::vector<std::string> CgroupName;
  bool DontMountTracing = false;
  bool DontMountPerfEvent = false;
  int64_t RingBufferPages = 8;  // data pages per leader's ring buffer
  int64_t ChannelBufferLength = 1024;  // capacity, in batches, of dispatch and stream queues
  uint64_t ProcessInfoCacheSize = 131072;
};

// Written once by Init, only read afterwards.
extern GlobalConfig Global;
extern SensorConfig Sensor;

// Looks up one environment variable; nothing when it is unset.
using LookupFunc = std::function<std::optional<std::string>(const std::string& name)>;

// The variable of a field: the field name split into words, joined with "_" after the prefix,
// in upper case ("TLSCACertPath" under "VESPID77_SENSOR" gives VESPID77_SENSOR_TLSCAC_ERT_PATH).
std::string VariableName(const std::string& prefix, const std::string& field);

// Fills both records from `lookup`, Global first; the first bad value ends the filling with an
// error naming the variable, the field, the value and the type.
deep::runtime::Error Load(const LookupFunc& lookup, GlobalConfig& global, SensorConfig& sensor);

// Fills Global and Sensor from the process environment; a bad value ends the process with
// status 255.
void Init();

}  // namespace qrvtrace::config
