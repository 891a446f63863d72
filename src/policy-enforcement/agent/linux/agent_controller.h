#ifndef QRV_ENFORCEMENT_AGENT_LINUX_AGENT_CONTROLLER_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_AGENT_CONTROLLER_H_

#include "agent_config.pb.h"
#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "policy-enforcement/agent/common/message_buffer.h"
#include "policy-enforcement/agent/common/shared_mem.h"
#include "policy-enforcement/agent/common/ssl_client.h"
#include "policy-enforcement/agent/linux/worker_threads.h"

namespace quorvalis {
namespace enforcement_agent {

// The unprivileged process of the pair: registers with the front end, passes its
// messages to the enforcer and relays the enforcer's reports.
class AgentController {
 public:
  AgentController(SharedMailboxes* shared_memory, const std::string& name);
  virtual ~AgentController();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  // Reads configuration, sensor id, certificate and key and starts the threads and
  // timers; connects to nothing yet.
  bool Init();
  // First connection to the front end; called once privileges are dropped.
  void Start();
  // Joins every worker thread; false, logged, when some did not stop within kStopDeadline.
  [[nodiscard]] bool WaitForCompletion();
  void NotifyWhenComplete(std::function<void()> callback);
  void ShutDown();

  virtual void ProcessMessageFromAgentEnforcer();
  void MonitorAgentEnforcerHeartbeat(const boost::system::error_code& ec);
  void ProcessEFEConnection(bool connected);
  bool ProcessRegistrationResponse(const PolicyEnforcementProto::RegistrationResponse& response);
  void ProcessMessageFromEFE(std::unique_ptr<MessageBuffer> buffer);
  bool WriteMessageToAgentEnforcer(const char* data, int length, IpcMsgType kind);
  void GetControllerStats(PolicyEnforcementProto::AgentStats* stats);

 private:
  using Timer = boost::asio::steady_timer;

  void SendRegistrationRequest(std::shared_ptr<Timer> timer, const boost::system::error_code& ec);
  void ProcessMessageBuffer(std::shared_ptr<MessageBuffer> buffer);
  void HandleEnforcerMessage(EnforcerToController& box);

  PolicyEnforcementProto::AgentStats stats_;
  std::mutex stats_mtx_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> missed_enforcer_heartbeat_{0};
  std::atomic<bool> registered_{false};
  int64_t prev_cpu_us_ = 0;
  SharedMailboxes* shared_memory_;
  AgentConfig::Config config_;
  std::string name_;
  std::unique_ptr<SSLClient> ssl_client_;
  std::shared_ptr<boost::asio::io_context> io_service_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  WorkerThreads worker_threads_;
  std::unique_ptr<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  std::atomic<bool> efe_connected_{false};
  std::string sensor_id_;
  std::mutex timer_mtx_;  // the timers are touched from several threads
  std::shared_ptr<Timer> registration_timer_;
  std::shared_ptr<Timer> watchdog_timer_;
  time_t last_stats_reply_ = 0;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_AGENT_CONTROLLER_H_
