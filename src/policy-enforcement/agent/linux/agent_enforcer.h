#ifndef QRV_ENFORCEMENT_AGENT_LINUX_AGENT_ENFORCER_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_AGENT_ENFORCER_H_

#include "agent_config.pb.h"
#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "policy-enforcement/agent/common/firewall_context.h"
#include "policy-enforcement/agent/common/shared_mem.h"
#include "policy-enforcement/agent/linux/worker_threads.h"

namespace quorvalis {
namespace enforcement_agent {

constexpr double kMaxCpuUsageAllCores = 0.9;
constexpr double kMaxCpuUsagePerCore = 0.25;
// A report of this size or more is skipped.
constexpr size_t kMaxReportSize = 8388608;
// Front-end messages taken from the mailbox that may wait for their turn; the mailbox reader
// waits when this many do, and the controller's writes then time out.
constexpr size_t kMaxWaitingEfeMessages = 4;

// The root process of the pair: owns the firewall, reports through the controller.
class AgentEnforcer {
 public:
  AgentEnforcer(SharedMailboxes* shm, const std::string& name, FirewallContext* fw_context);
  virtual ~AgentEnforcer();
  AgentEnforcer(const AgentEnforcer&) = delete;
  AgentEnforcer& operator=(const AgentEnforcer&) = delete;

  bool Init();
  // Joins every worker thread; false, logged, when some did not stop within kStopDeadline.
  [[nodiscard]] bool WaitForCompletion();
  void NotifyWhenComplete(std::function<void()> callback);
  void ShutDown();

  void ProcessMessageFromAgentController();
  bool ProcessProtobufMessageFromController(const PolicyEnforcementProto::AgentToEFE& message);
  // Front-end messages, one at a time on the strand; false when a check refused it.
  bool ProcessProtobufMessageFromEFE(const PolicyEnforcementProto::EFEToAgent& message);
  bool ProcessAgentConfig(const PolicyEnforcementProto::AgentConfig& config);
  bool ProcessNetworkPolicyPush(const PolicyEnforcementProto::NetworkPolicyConfig& policy);
  void MonitorSystemFirewall(const boost::system::error_code& ec);
  // One run of the container tool; a PolicyErrorReason number.
  int ProcessContainerNetworkPolicyPush(const PolicyEnforcementProto::NetworkPolicyConfig& policy);
  // Takes one output of the container tool.
  void ProcessMessageFromContainerEnforcer(const std::string& output);
  uint64_t GetPodCurrentVersion(const std::string& pod_id);
  void SendHeartbeatStatusStats(const boost::system::error_code& ec);
  void PopulateAtoEProtobuf(PolicyEnforcementProto::AgentToEFE* report);
  int64_t GetEnforcerStats(PolicyEnforcementProto::AgentStats* stats, int64_t now);
  bool WriteMessageToAgentController(const char* data, int length);

  uint64_t max_cpu_usage_us() const { return max_cpu_usage_us_; }
  // Tests only: look for the container tool in dir instead of the system's directories.
  void set_container_tool_dir_for_test(const std::string& dir) { container_tool_dirs_ = {dir}; }

 private:
  using Timer = boost::asio::steady_timer;

  // The outcome of the checks that decide whether a front-end message's parts may be taken.
  struct EfeChecks;

  void HandleControllerMessage(ControllerToEnforcer& box);
  // Signatures, parse, uuid and announced versions, in this order; nothing is logged or
  // counted. They depend on nothing that changes after Init.
  EfeChecks CheckEfeMessage(const PolicyEnforcementProto::EFEToAgent& message) const;
  // Records what the checks found, then takes the message's parts.
  bool TakeEfeMessage(const PolicyEnforcementProto::EFEToAgent& message, EfeChecks checks);
  // Queues a front-end message for the strand, dropping the waiting ones it supersedes.
  void QueueEfeMessage(std::shared_ptr<const PolicyEnforcementProto::EFEToAgent> message);
  // On the strand: handles the waiting messages in order.
  void HandleWaitingEfeMessages();
  void GetAgentStatus(PolicyEnforcementProto::AgentConfigStatus* status);
  // Logs, counts and records the outcome of the signature checks; false when they refuse the
  // message. stats_mtx_ is held.
  bool RecordSignatureChecks(const PolicyEnforcementProto::EFEToAgent& message,
                             const EfeChecks& checks);
  bool IsFirewallUsable();
  void CheckLiveFirewall(time_t now);
  void PrepareStatus();
  void PrepareDump(time_t now);
  void MonitorPass();
  void ArmMonitorTimer();
  void HeartbeatPass();
  void ArmHeartbeatTimer();
  void PopulateContainerPolicies(const PolicyEnforcementProto::NetworkPolicyConfig& policy,
                                 PolicyEnforcementProto::ContainerEnforcerInput* input);
  void PopulateContainerPolicyStatus(PolicyEnforcementProto::NetworkPolicyConfigStatus* to,
                                     const PolicyEnforcementProto::NetworkPolicyConfigStatus& from,
                                     bool from_tool);
  void PopulateContainerStats(PolicyEnforcementProto::NetworkPolicyStats* to,
                              const PolicyEnforcementProto::NetworkPolicyStats& from);
  void UpdatePodHashMap();

  int num_cpus_ = 0;
  uint64_t max_cpu_usage_us_ = 0;
  SharedMailboxes* shm_;
  AgentConfig::Config agent_config_;
  std::string name_;
  std::shared_ptr<boost::asio::io_context> io_service_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  WorkerThreads threads_;
  std::unique_ptr<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  std::mutex enforcer_mtx_;
  std::mutex stats_mtx_;
  std::mutex waiting_mtx_;
  std::condition_variable waiting_cv_;
  std::deque<std::shared_ptr<const PolicyEnforcementProto::EFEToAgent>> waiting_;
  bool waiting_posted_ = false;  // a HandleWaitingEfeMessages is on the strand
  std::string uuid_;
  std::shared_ptr<Timer> monitor_timer_;
  std::shared_ptr<Timer> heartbeat_timer_;
  std::atomic<int> missed_controller_heartbeat_{0};
  uint64_t highest_agent_config_version_ = 0;
  uint64_t agent_config_version_ = 0;
  uint64_t highest_policy_version_ = 0;
  uint64_t policy_version_ = 0;
  std::atomic<int> agent_config_error_{0};
  std::atomic<int> policy_error_{0};
  std::atomic<int> container_error_{0};
  std::atomic<int> signing_cert_error_{0};
  bool enforcement_enabled_ = false;
  bool is_efe_connected = false;
  std::atomic<bool> stop_{false};
  PolicyEnforcementProto::AgentStats stats_cache_;
  std::shared_ptr<FirewallContext> fw_context_;
  int64_t prev_cpu_usage_us_ = 0;
  PolicyEnforcementProto::AgentToEFE report_cache_;
  PolicyEnforcementProto::NetworkPolicyConfigStatus container_status_cache_;
  PolicyEnforcementProto::NetworkPolicyStats container_stats_cache_;
  std::unordered_map<std::string, uint64_t> pod_versions_;
  uint64_t container_policy_version_ = 0;
  PolicyEnforcementProto::NetworkPolicyConfig container_policy_;
  PolicyEnforcementProto::NetworkPolicyConfig latest_policy_;
  std::string container_tool_;
  std::vector<std::string> container_tool_dirs_;
  std::string pod_list_file_;
  std::string latest_e2a_file_;
  std::string sign_err_e2a_file_;
  std::atomic<int> firewall_enabled_{1};
  time_t last_agent_stats_ = 0;
  // Monitor periods; 0 until the first pass.
  time_t last_policy_stats_ = 0;
  time_t last_firewall_dump_ = 0;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_AGENT_ENFORCER_H_
