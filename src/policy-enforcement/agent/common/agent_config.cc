/*
 * Loads the agent's configuration file into an AgentConfig::Config and makes it usable. The file
 * must parse, name at least one front-end connection and give every connection an address and a
 * port text. Settings left at zero, which is how an absent field reads, are then filled from a
 * table of defaults through member pointers. Finally the two worker-thread counts are capped.
 */
#include "policy-enforcement/agent/common/agent_config.h"

#include <cstdint>

#include <glog/logging.h>

#include "common/read_proto_on_disk.h"

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

namespace {

// Each value is paired with its field in kDefaults below; the two thread-count defaults also serve
// as the fallback in kThreadCounts.
constexpr uint32_t kDefaultSleepRetrySsl = 5;
constexpr uint32_t kDefaultNumWorkerThreadAgentController = 4;
constexpr uint32_t kDefaultRegistrationRequestInterval = 30;
constexpr uint32_t kDefaultMaxConnRetriesPerEfe = 5;
constexpr uint32_t kDefaultMaxEfeKeepAliveTime = 60;
constexpr uint32_t kDefaultFailModeWaitTime = 60;
constexpr uint32_t kDefaultEnforcerInterval = 5;
constexpr uint32_t kDefaultNumWorkerThreadAgentEnforcer = 4;
constexpr uint32_t kDefaultMaxMissedHeartbeatAllowed = 12;
constexpr uint32_t kDefaultStatsInterval = 60;
constexpr uint32_t kDefaultFirewallDumpInterval = 60;
constexpr uint32_t kDefaultAgentStatsInterval = 300;
constexpr uint32_t kDefaultCaChildPollInterval = 30;
constexpr uint32_t kDefaultCaKubeletPort = 10255;
// Each worker thread is a real thread of the event loop: a count beyond this is a typo, not a plan.
constexpr uint32_t kMaxWorkerThreads = 256;

// One defaulted setting: its getter and setter, its default and the text announcing it.
struct DefaultSetting {
  // Pointers to the generated protobuf getter and setter, so one loop can handle every field.
  uint32_t (AgentConfig::Config::*get)() const;
  void (AgentConfig::Config::*set)(uint32_t);
  uint32_t value;
  const char* text;
};

using C = AgentConfig::Config;
// An entry is applied only when its field reads zero, so an explicit zero in the file cannot be
// told from absence and also gets the default.
const DefaultSetting kDefaults[] = {
    {&C::sleep_retry_ssl, &C::set_sleep_retry_ssl, kDefaultSleepRetrySsl,
     "SSL wait time config missing, use default: "},
    {&C::num_worker_thread_agent_controller, &C::set_num_worker_thread_agent_controller,
     kDefaultNumWorkerThreadAgentController,
     "Number of worker threads for Agent Controller missing, use default: "},
    {&C::registration_request_interval, &C::set_registration_request_interval,
     kDefaultRegistrationRequestInterval, "Registration request interval missing, use default: "},
    {&C::max_conn_retries_per_efe, &C::set_max_conn_retries_per_efe,
     kDefaultMaxConnRetriesPerEfe, "Max number of retries per EFE missing, use default: "},
    {&C::max_efe_keep_alive_time, &C::set_max_efe_keep_alive_time, kDefaultMaxEfeKeepAliveTime,
     "Max EFE keep alive time missing, use default: "},
    {&C::fail_mode_wait_time, &C::set_fail_mode_wait_time, kDefaultFailModeWaitTime,
     "Fail mode wait time missing, use default: "},
    {&C::enforcer_interval, &C::set_enforcer_interval, kDefaultEnforcerInterval,
     "Enforcer interval missing, use default: "},
    {&C::num_worker_thread_agent_enforcer, &C::set_num_worker_thread_agent_enforcer,
     kDefaultNumWorkerThreadAgentEnforcer,
     "Number of worker threads for Agent Enforcer missing, use default: "},
    {&C::max_missed_heartbeat_allowed, &C::set_max_missed_heartbeat_allowed,
     kDefaultMaxMissedHeartbeatAllowed, "Max heartbeart allowed missing, use default: "},
    {&C::stats_interval, &C::set_stats_interval, kDefaultStatsInterval,
     "Stats interval missing, use default: "},
    {&C::firewall_dump_interval, &C::set_firewall_dump_interval, kDefaultFirewallDumpInterval,
     "Firewall dump interval missing, use default: "},
    {&C::agent_stats_interval, &C::set_agent_stats_interval, kDefaultAgentStatsInterval,
     "Agent stats interval missing, use default: "},
    {&C::ca_child_poll_interval, &C::set_ca_child_poll_interval, kDefaultCaChildPollInterval,
     "CA child poll interval missing, use default: "},
    {&C::ca_kubelet_port, &C::set_ca_kubelet_port, kDefaultCaKubeletPort,
     "CA kubelet port missing, use default: "},
};

// The thread counts, bounded above; a count beyond the bound falls back to the default.
const DefaultSetting kThreadCounts[] = {
    {&C::num_worker_thread_agent_controller, &C::set_num_worker_thread_agent_controller,
     kDefaultNumWorkerThreadAgentController, "Number of worker threads for Agent Controller "},
    {&C::num_worker_thread_agent_enforcer, &C::set_num_worker_thread_agent_enforcer,
     kDefaultNumWorkerThreadAgentEnforcer, "Number of worker threads for Agent Enforcer "},
};

}  // namespace

// Stops at the first connection with an empty address or port text and logs which one; the port is
// checked only as text, not as a number. An empty list passes, which is why the caller checks the
// count first.
bool ValidateEfeAddress(const AgentConfig::Config& config) {
  for (const auto& connection : config.efe_connections()) {
    const auto& endpoint = connection.endpoint();
    if (endpoint.address().empty()) {
      LOG(WARNING) << "Invalid EFE address (empty)";
      return false;
    }
    if (endpoint.port_str().empty()) {
      LOG(WARNING) << "Invalid EFE port (empty)";
      return false;
    }
  }
  return true;
}

bool ParseAndValidateConfig(const std::string& path, AgentConfig::Config* config) {
  // Refuses an empty path before any file access.
  if (path.empty()) {
    LOG(ERROR) << "Config file needs to be provided by setting command line "
               << "flag --config_file";
    return false;
  }
  if (!quorvalis::common::ReadProtoOnDisk::FromStringFormat(path, config)) {
    LOG(ERROR) << "Error in parsing config file: " << path;
    return false;
  }
  // Checked before ValidateEfeAddress because that check passes an empty list.
  if (config->efe_connections_size() == 0) {
    LOG(ERROR) << "Invalid number of EFE connections";
    return false;
  }
  if (!ValidateEfeAddress(*config)) {
    LOG(ERROR) << "Invalid EFE connections";
    return false;
  }
  // Defaults are filled only after the connection checks pass. Example: enforcer_interval absent
  // reads 0 and becomes 5, while 7 is kept.
  for (const auto& setting : kDefaults) {
    if ((config->*setting.get)() == 0) {
      VLOG(2) << setting.text << setting.value;
      (config->*setting.set)(setting.value);
    }
  }
  // Runs after the defaults, so a zero count has already become 4 and is not checked again. Counts
  // from 1 to 256 are kept; 300 is logged and replaced by 4.
  for (const auto& setting : kThreadCounts) {
    const uint32_t count = (config->*setting.get)();
    if (count > kMaxWorkerThreads) {
      LOG(ERROR) << setting.text << count << " is above " << kMaxWorkerThreads
                 << ", use default: " << setting.value;
      (config->*setting.set)(setting.value);
    }
  }
  // On true, every defaulted field is nonzero and both thread counts are at most 256.
  return true;
}

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis
