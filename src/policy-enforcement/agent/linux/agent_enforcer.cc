/*
 * Runs the privileged enforcer side of the agent. One worker thread stays in a loop reading the
 * controller mailbox. Front-end messages are queued and handled one at a time on a strand: they
 * are checked for signature, uuid and version, and their agent config and network policy go to the
 * firewall context and the container tool. A monitor timer checks the live firewall and fills
 * report_cache_ with status, counters and dumps. A heartbeat timer turns those caches into one
 * AgentToEFE report written back to the controller. stats_mtx_ guards the caches and counters,
 * enforcer_mtx_ keeps message handling, monitor passes and ShutDown apart, and Init must finish
 * before the threads start.
 */
#include "policy-enforcement/agent/linux/agent_enforcer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <glog/logging.h>

#include "policy-enforcement/agent/common/agent_config.h"
#include "policy-enforcement/agent/common/agent_flags.h"
#include "policy-enforcement/agent/common/proto_utils.h"
#include "policy-enforcement/agent/common/signature.h"
#include "policy-enforcement/agent/common/utils.h"
#include "policy-enforcement/agent/linux/container_tool.h"
#include "policy-enforcement/agent/linux/os_impl.h"
#include "policy-enforcement/agent/linux/worker_threads.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace asio = boost::asio;
using PolicyEnforcementProto::AgentStats;
using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::AgentConfigStatus;
using PolicyEnforcementProto::EFEToAgent;
using PolicyEnforcementProto::NetworkPolicyConfig;
using PolicyEnforcementProto::NetworkPolicyConfigStatus;
using PolicyEnforcementProto::NetworkPolicyStats;

// Upper bound on the bytes Init reads from the sensor id file; that id becomes uuid_.
constexpr int kSensorIdSizeLimit = 1024;
// The mailbox reader keeps one thread; timers, the strand and the container tool's
// reader need the others.
constexpr uint32_t kMinEnforcerThreads = 3;

// Adds one to a stats_cache_ counter. Every use in this file runs with stats_mtx_ held, which is
// why callers take that lock around it.
#define QRV_COUNT(field) stats_cache_.set_##field(stats_cache_.field() + 1)

// Adds every counter of from into into: successive replies of the controller each
// cover their own period.
void AddCounters(const AgentStats& from, AgentStats* into) {
  // Uses reflection, so a counter added to AgentStats is summed with no change here. Only fields
  // whose C++ type is uint32 or uint64 are added; fields of any other type keep the value they
  // already had in into.
  const auto* d = AgentStats::descriptor();
  const auto* r = AgentStats::GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT32) {
      // For example, into holding ac_cpu_usage_us 500 and from holding 300 leaves 800 in into.
      r->SetUInt32(into, f, r->GetUInt32(*into, f) + r->GetUInt32(from, f));
    } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64) {
      r->SetUInt64(into, f, r->GetUInt64(*into, f) + r->GetUInt64(from, f));
    }
  }
}

// True when handling older before newer would leave nothing that newer does not set again:
// newer announces versions at least as high and delivers each part that older carries.
bool Supersedes(const EFEToAgent& newer, bool delivers_config, bool delivers_policy,
                const EFEToAgent& older) {
  // Example: older carries config bytes at version 3. A newer message announcing config version 4
  // that delivers a config supersedes it. A newer one that delivers only a policy does not,
  // because older's config would be lost.
  return newer.agent_config_version() >= older.agent_config_version() &&
         (older.serialized_agent_config().empty() || delivers_config) &&
         newer.network_policy_config_version() >= older.network_policy_config_version() &&
         (older.serialized_network_policy_config().empty() || delivers_policy);
}

// One pass of a periodic task: a pass that fails is logged and the task runs again at its
// next interval; a task that cannot be re-armed ends the process for the supervisor to
// restart it.
template <typename Pass, typename Rearm>
void RunPeriodicPass(const char* task, Pass pass, Rearm rearm) {
  // Exceptions from the pass are caught so that the re-arm below still runs and the task survives
  // a bad pass.
  try {
    pass();
  } catch (const std::exception& e) {
    LOG(ERROR) << task << " pass failed: " << e.what();
  }
  try {
    rearm();
  } catch (const std::exception& e) {
    LOG(ERROR) << task << " cannot run again: " << e.what();
    // Without a re-armed timer the task would never run again, so the process ends instead of
    // running on without it.
    EndProcess(kLostTaskStatus);
  }
}

}  // namespace

// Outcome of CheckEfeMessage, held by value so it can be computed before a message's turn and used
// later by TakeEfeMessage and RecordSignatureChecks.
struct AgentEnforcer::EfeChecks {
  // The checks in the order they run; the first that fails refuses the message.
  enum Fault {
    kNone,
    kSigningCert,
    kConfigSignature,
    kPolicySignature,
    kConfigUuid,
    kPolicyUuid,
    kConfigVersion,
    kPolicyVersion,
  };
  // Holds only the first fault found; CheckEfeMessage stops looking once one is set.
  Fault fault = kNone;
  // Set only when signature checking is on and the message carries a config or a policy.
  // RecordSignatureChecks updates signing_cert_error_ only then.
  bool cert_checked = false;
  uint32_t cert_error = 0;
  // A part that does not parse is left out; the message is not refused for it.
  bool config_unparsable = false;
  bool policy_unparsable = false;
  // Filled only when the bytes were present and parsed. A signature fault returns before parsing,
  // so both stay empty in that case.
  std::optional<PolicyEnforcementProto::AgentConfig> config;
  std::optional<NetworkPolicyConfig> policy;
};

// Only stores its arguments; nothing is read, opened or started until Init.
AgentEnforcer::AgentEnforcer(SharedMailboxes* shm, const std::string& name,
                             FirewallContext* fw_context)
    : shm_(shm), name_(name), fw_context_(fw_context), container_tool_dirs_(kContainerToolDirs) {}

AgentEnforcer::~AgentEnforcer() = default;

bool AgentEnforcer::Init() {
  // A bad local config makes Init fail before any thread or timer exists, so the caller has
  // nothing to stop.
  if (!utils::ParseAndValidateConfig(FLAGS_config_file, &agent_config_)) {
    LOG(ERROR) << "Unable to parse local config file";
    return false;
  }
  if (!utils::ReadTextToString(FLAGS_sensor_id_file, &uuid_, kSensorIdSizeLimit)) {
    LOG(ERROR) << "Unable to read sensor_id from file";
    return false;
  }
  // Drops a trailing carriage return so the id compares equal to the agent_uuid fields in pushed
  // configs.
  utils::RemoveLastCarriageReturn(&uuid_);
  // Said once: the setting is read only here, and no pushed message changes it.
  if (!agent_config_.enable_config_signature_validate()) {
    LOG(WARNING) << "Signatures of pushed policies and agent configurations are not checked "
                 << "(enable_config_signature_validate is off)";
  }
  // fw_context_ may be null; every later use in this file checks it first.
  if (fw_context_ && !fw_context_->Init()) {
    LOG(ERROR) << "Failed to initialize platform firewall context";
    return false;
  }
  // Everything the handlers use is in place before the first thread that runs them starts.
  std::error_code made;
  std::filesystem::create_directories("proto", made);  // the front-end message copies
  // Failure is only logged. The message copies written into proto/ later have no directory, but
  // enforcement goes on.
  if (made) LOG(ERROR) << "Unable to create directory proto: " << made.message();
  num_cpus_ = static_cast<int>(get_num_cpus_impl());
  // The CPU budget covers one agent_stats_interval, in microseconds. With an interval of 60 the
  // period is 60,000,000 us, and the budget is the smaller of the all-core cap and num_cpus_ times
  // the per-core cap over that period.
  const double period_us = agent_config_.agent_stats_interval() * 1000000.0;
  max_cpu_usage_us_ = static_cast<uint64_t>(
      std::min(period_us * kMaxCpuUsageAllCores, num_cpus_ * kMaxCpuUsagePerCore * period_us));
  // Starts with the control-rules-only flag off; only ProcessAgentConfig turns it on from a pushed
  // config.
  if (fw_context_) fw_context_->UpdateControlQrvRulesOnlyFlag(false);
  container_tool_ = "enforcer";
  pod_list_file_ = "/var/run/quorvalis/enforcer_pod_list";
  latest_e2a_file_ = "proto/latest_e2a_proto_file";
  sign_err_e2a_file_ = "proto/sign_err_e2a_proto_file";
  // The work guard keeps run() from returning on an empty queue between timer expiries; ShutDown
  // resets it.
  io_service_ = std::make_shared<asio::io_context>();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_service_->get_executor());
  // The strand lets at most one HandleWaitingEfeMessages run at a time, so front-end messages are
  // taken in queue order.
  strand_ = std::make_unique<asio::strand<asio::io_context::executor_type>>(
      asio::make_strand(*io_service_));
  uint32_t threads = agent_config_.num_worker_thread_agent_enforcer();
  // Example: a configured value of 1 becomes 3, so the reader loop, the strand and the timers are
  // never left waiting for a thread.
  if (threads < kMinEnforcerThreads) {
    LOG(INFO) << "Raising num_worker_thread_agent_enforcer from " << threads << " to "
              << kMinEnforcerThreads << ": the mailbox reader keeps one thread";
    threads = kMinEnforcerThreads;
  }
  // Posted before the threads start. This handler loops until stop_ is set, so it keeps one pool
  // thread for its whole life.
  asio::post(*io_service_, [this] { ProcessMessageFromAgentController(); });
  const uint32_t interval = agent_config_.enforcer_interval();
  monitor_timer_ = std::make_shared<Timer>(*io_service_);
  // Both timers first fire one enforcer_interval after Init; each handler then re-arms its own
  // timer.
  monitor_timer_->expires_after(std::chrono::seconds(interval));
  LOG(INFO) << "Starting enforcement timer for " << interval << " seconds";
  monitor_timer_->async_wait(
      [this](const boost::system::error_code& ec) { MonitorSystemFirewall(ec); });
  heartbeat_timer_ = std::make_shared<Timer>(*io_service_);
  heartbeat_timer_->expires_after(std::chrono::seconds(interval));
  LOG(INFO) << "Starting heartbeat timer for " << interval << " seconds";
  heartbeat_timer_->async_wait(
      [this](const boost::system::error_code& ec) { SendHeartbeatStatusStats(ec); });
  // Started last, so every field the handlers read is already set.
  threads_.Start(io_service_.get(), threads, &stop_);
  return true;
}

bool AgentEnforcer::WaitForCompletion() {
  // Waits no longer than kStopDeadline in total; false means some thread had not stopped by then.
  return threads_.JoinUntil(std::chrono::steady_clock::now() + kStopDeadline);
}

void AgentEnforcer::NotifyWhenComplete(std::function<void()> callback) {
  threads_.NotifyWhenComplete(std::move(callback));
}

void AgentEnforcer::ShutDown() {
  // Holding enforcer_mtx_ keeps shutdown from running in the middle of a front-end message or a
  // monitor pass.
  std::lock_guard<std::mutex> lock(enforcer_mtx_);
  LOG(INFO) << "Shutting all agent enforcer's resources";
  // Set before the timers are cancelled. MonitorSystemFirewall and ArmHeartbeatTimer check it
  // under the same locks, so a timer cannot be re-armed after its cancel.
  stop_.store(true);
  work_.reset();
  if (monitor_timer_) monitor_timer_->cancel();
  if (heartbeat_timer_) {
    // ArmHeartbeatTimer checks stop_ under stats_mtx_. Cancelling under that lock means it either
    // sees stop_ or has already armed the wait this cancel aborts.
    std::lock_guard<std::mutex> stats(stats_mtx_);
    heartbeat_timer_->cancel();
  }
  if (io_service_) io_service_->stop();
  {
    std::lock_guard<std::mutex> waiting(waiting_mtx_);
    // Emptying the queue and notifying wakes a QueueEfeMessage blocked on a full queue, which then
    // sees stop_ and returns.
    waiting_.clear();
  }
  waiting_cv_.notify_all();
  if (shm_->controller_to_enforcer == nullptr) {
    LOG(ERROR) << "Unable to find ControllerToEnforcer";
    return;
  }
  // Wakes the reader blocked on the mailbox so its loop can see stop_ and end.
  WakeReader(shm_->controller_to_enforcer);
}

void AgentEnforcer::ProcessMessageFromAgentController() {
  // The mailbox was resolved before the fork; the segment's index, which the other
  // process can write, is never walked here.
  if (shm_->controller_to_enforcer == nullptr) {
    LOG(ERROR) << "Unable to find or construct ControllerToEnforcer";
    return;
  }
  // A message whose handling fails is dropped and the next one read; a reader that fails
  // itself reads again.
  const auto handle = [this](ControllerToEnforcer& box) {
    try {
      HandleControllerMessage(box);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Message from AgentController dropped: " << e.what();
    }
  };
  // Only stop_ ends the loop; each call reads messages until it returns or throws.
  while (!stop_.load()) {
    try {
      ReadControllerToEnforcer(shm_->controller_to_enforcer, stop_, handle);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Mailbox reader failed, reading again: " << e.what();
    }
  }
}

void AgentEnforcer::HandleControllerMessage(ControllerToEnforcer& box) {
  LOG_EVERY_N(INFO, 100) << "Message from AgentController available, start processing";
  // Any message from the controller, an ack included, proves it is alive. HeartbeatPass counts up
  // from this reset and ends the process past the allowed number.
  missed_controller_heartbeat_.store(0);
  VLOG(3) << "Number of missed_controller_heartbeat_: 0";
  {
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ae_num_msg_c_to_e_rcvd);
  }
  const bool connected = box.efe_connected;
  VLOG(1) << "is_efe_connected set to: " << (connected ? 1 : 0);
  if (is_efe_connected && !connected) LOG(INFO) << "EFE is now disconnected to Agent";
  if (!is_efe_connected && connected) LOG(INFO) << "EFE is now connected to Agent";
  // Tracks only the connection state the controller last reported; the change is logged in each
  // direction.
  is_efe_connected = connected;
  const int32_t kind = box.msg_type;
  // An ack only carries the flag and the heartbeat, so there is no payload to check.
  if (kind == kIpcMsgAck) return;
  const int32_t length = box.length;  // read once: the other process can change it
  // Rejects the length before data is touched, so parsing never reads past the mailbox buffer.
  if (!IsValidPayloadLength(length)) {
    LOG(ERROR) << "Protobuf size is larger than supported: " << length << " vs. "
               << kMaxMessageLength;
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ae_num_msg_c_to_e_error);
    return;
  }
  // Front-end messages are queued, not handled here, so this reader keeps draining the mailbox
  // while a policy is being applied.
  if (kind == kIpcMsgEfeMessage) {
    auto message = std::make_shared<EFEToAgent>();
    if (!message->ParseFromArray(box.data, length)) {
      LOG(ERROR) << "Unable to parse protobuf message from AgentController";
      std::lock_guard<std::mutex> lock(stats_mtx_);
      QRV_COUNT(ae_num_msg_c_to_e_error);
      return;
    }
    QueueEfeMessage(std::move(message));
    return;
  }
  // Any other kind is taken as an AgentToEFE from the controller; only its agent_stats is used.
  AgentToEFE message;
  if (!message.ParseFromArray(box.data, length)) {
    LOG(ERROR) << "Unable to parse AgentToEFE protobuf message from AgentController";
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ae_num_msg_c_to_e_error);
    return;
  }
  ProcessProtobufMessageFromController(message);
}

void AgentEnforcer::QueueEfeMessage(std::shared_ptr<const EFEToAgent> message) {
  std::unique_lock<std::mutex> lock(waiting_mtx_);
  // Only a message that its checks let be taken may take the place of another. It is checked
  // here when it could, without the lock (the strand may take waiting messages meanwhile, but
  // only this thread adds any), and again in its turn: the authority file is read at each check
  // and the signing certificate may have expired since.
  const bool could = std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& older) {
    return Supersedes(*message, !message->serialized_agent_config().empty(),
                      !message->serialized_network_policy_config().empty(), *older);
  });
  if (could) {
    lock.unlock();
    // Signature checks and parsing run with the lock released, so the strand can keep taking
    // queued messages.
    const EfeChecks checks = CheckEfeMessage(*message);
    lock.lock();
    // Older messages are dropped only if the new one has no fault. They count as delivered only
    // for the parts that parsed. Example: a waiting config-v5 message is erased by a checked
    // config-v6 message, but not by one whose config failed to parse.
    const size_t dropped =
        checks.fault != EfeChecks::kNone ? 0 : std::erase_if(waiting_, [&](const auto& older) {
          return Supersedes(*message, checks.config.has_value(), checks.policy.has_value(),
                            *older);
        });
    if (dropped > 0) {
      LOG(INFO) << "Dropped " << dropped
                << " waiting front-end messages that a newer one supersedes";
    }
  }
  // The stop flag is not set under this mutex: look at it again now and then.
  while (waiting_.size() >= kMaxWaitingEfeMessages && !stop_.load()) {
    waiting_cv_.wait_for(lock, std::chrono::seconds(1));
  }
  // After shutdown the message is discarded without being queued.
  if (stop_.load()) return;
  waiting_.push_back(std::move(message));
  // At most one drain task is posted at a time. The drain clears the flag under this mutex when it
  // finds the queue empty, so a message pushed after that posts a new task.
  if (!waiting_posted_) {
    waiting_posted_ = true;
    asio::post(*strand_, [this] { HandleWaitingEfeMessages(); });
  }
}

// Each message is taken out under the lock and handled without it, so the reader can queue more
// meanwhile.
void AgentEnforcer::HandleWaitingEfeMessages() {
  for (;;) {
    std::shared_ptr<const EFEToAgent> next;
    {
      std::lock_guard<std::mutex> lock(waiting_mtx_);
      if (waiting_.empty() || stop_.load()) {
        waiting_posted_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A slot has just been freed; wakes a QueueEfeMessage waiting on a full queue.
    waiting_cv_.notify_all();
    try {
      // An exception drops only this message; the loop goes on with the next one.
      ProcessProtobufMessageFromEFE(*next);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Front-end message dropped: " << e.what();
    }
  }
}

bool AgentEnforcer::ProcessProtobufMessageFromController(const AgentToEFE& message) {
  if (!message.has_agent_stats()) return true;
  VLOG(1) << "Received Agent Stats from Controller";
  std::lock_guard<std::mutex> lock(stats_mtx_);
  // Adds the controller's counters, such as ac_cpu_usage_us, into the cache. The next agent_stats
  // report then covers both processes, and GetEnforcerStats adds that CPU time to its total.
  AddCounters(message.agent_stats(), &stats_cache_);
  return true;
}

bool AgentEnforcer::ProcessProtobufMessageFromEFE(const EFEToAgent& message) {
  // Checks run again at the message's turn even if QueueEfeMessage already ran them, since the
  // certificate and authority file may have changed since.
  return TakeEfeMessage(message, CheckEfeMessage(message));
}

AgentEnforcer::EfeChecks AgentEnforcer::CheckEfeMessage(const EFEToAgent& message) const {
  EfeChecks checks;
  const std::string& config_bytes = message.serialized_agent_config();
  const std::string& policy_bytes = message.serialized_network_policy_config();
  // With checking off, or with neither part present, no certificate is looked at and cert_checked
  // stays false.
  if (agent_config_.enable_config_signature_validate() &&
      (!config_bytes.empty() || !policy_bytes.empty())) {
    const std::string& cert = message.config_signing_cert();
    checks.cert_checked = true;
    checks.cert_error = utils::ValidateSigningCert(cert, agent_config_.ca_cert_file());
    const auto verify = [&cert](const std::string& data, const std::string& signature) {
      return utils::VerifyRSASignature(
          reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
          reinterpret_cast<const uint8_t*>(cert.data()), static_cast<uint32_t>(cert.size()),
          reinterpret_cast<const uint8_t*>(signature.data()),
          static_cast<uint32_t>(signature.size()));
    };
    // Order is certificate, then config signature, then policy signature; the first failure is the
    // one recorded.
    if (checks.cert_error != 0) {
      checks.fault = EfeChecks::kSigningCert;
    } else if (!config_bytes.empty() && !verify(config_bytes, message.agent_config_signature())) {
      checks.fault = EfeChecks::kConfigSignature;
    } else if (!policy_bytes.empty() &&
               !verify(policy_bytes, message.network_policy_config_signature())) {
      checks.fault = EfeChecks::kPolicySignature;
    }
    // A signature fault returns before parsing, so config and policy stay empty.
    if (checks.fault != EfeChecks::kNone) return checks;
  }
  if (!config_bytes.empty()) {
    checks.config.emplace();
    // A parse failure clears the part and sets the flag; the message is not refused for it.
    if (!checks.config->ParseFromString(config_bytes)) {
      checks.config.reset();
      checks.config_unparsable = true;
    }
  }
  if (!policy_bytes.empty()) {
    checks.policy.emplace();
    if (!checks.policy->ParseFromString(policy_bytes)) {
      checks.policy.reset();
      checks.policy_unparsable = true;
    }
  }
  // Uuid checks come before version checks, in the order of the Fault enum. Each check applies
  // only to a part that parsed.
  if (checks.config && checks.config->agent_uuid() != uuid_) {
    checks.fault = EfeChecks::kConfigUuid;
  } else if (checks.policy && checks.policy->agent_uuid() != uuid_) {
    checks.fault = EfeChecks::kPolicyUuid;
  } else if (checks.config && message.agent_config_version() != checks.config->version()) {
    checks.fault = EfeChecks::kConfigVersion;
  } else if (checks.policy && message.network_policy_config_version() != checks.policy->version()) {
    checks.fault = EfeChecks::kPolicyVersion;
  }
  return checks;
}

bool AgentEnforcer::TakeEfeMessage(const EFEToAgent& message, EfeChecks checks) {
  LOG_EVERY_N(INFO, 100) << "Process EFE Message";
  // enforcer_mtx_ is held for the whole message, so the monitor pass never sees a policy half
  // applied.
  std::lock_guard<std::mutex> lock(enforcer_mtx_);
  VLOG(1) << "Acquired enforcer_mtx_ lock";
  VLOG(3) << "EFEToAgent Protobuf dump:\n" << message.DebugString();
  // Every message is copied to the latest-message file before any check, refused ones included.
  utils::WriteE2AProtoToFile(message, latest_e2a_file_);
  bool enforce = false;
  {
    std::lock_guard<std::mutex> stats(stats_mtx_);
    VLOG(1) << "Acquired stats_mtx_ lock";
    if (message.has_registration_response()) {
      // The uuid is the sensor id and stays so: the response is not signed, and taking
      // its uuid would let a policy signed for another agent pass the uuid check.
      const std::string& uuid = message.registration_response().uuid();
      if (uuid.empty() || uuid == uuid_) {
        VLOG(1) << "Processing registration response, set uuid to " << uuid_;
      } else {
        LOG(ERROR) << "Ignoring uuid " << uuid << " of registration response, agent uuid stays "
                   << uuid_;
      }
      QRV_COUNT(ae_num_reg_response_rcvd);
    }
    // The highest versions are raised before any check, so a message refused later still raises
    // them. Example: highest 7 and an announced 9 with a bad signature leaves highest at 9.
    highest_agent_config_version_ =
        std::max(highest_agent_config_version_, message.agent_config_version());
    highest_policy_version_ =
        std::max(highest_policy_version_, message.network_policy_config_version());
    if (!message.serialized_agent_config().empty()) {
      VLOG(1) << "Message contains serialized agent config, size: "
              << message.serialized_agent_config().size();
      QRV_COUNT(ae_num_agent_config_msg_rcvd);
    }
    if (!message.serialized_network_policy_config().empty()) {
      VLOG(1) << "Message contains serialized network policy config, size: "
              << message.serialized_network_policy_config().size();
      QRV_COUNT(ae_num_policy_config_msg_rcvd);
    }
    // A signature fault refuses the whole message; neither part is applied.
    if (!RecordSignatureChecks(message, checks)) return false;
    if (checks.config_unparsable) {
      LOG(ERROR) << "Unable to parse agent config from serialized proto,"
                 << " size: " << message.serialized_agent_config().size();
      QRV_COUNT(ae_num_msg_c_to_e_error);
      agent_config_error_ = AgentConfigStatus::FAILED_TO_DESERIALIZE;
    }
    if (checks.policy_unparsable) {
      LOG(ERROR) << "Unable to parse network config from serialized proto,"
                 << " size: " << message.serialized_network_policy_config().size();
      QRV_COUNT(ae_num_msg_c_to_e_error);
      policy_error_ = NetworkPolicyConfigStatus::FAILED_TO_DESERIALIZE;
    }
    // A uuid fault in the config refuses the policy part too, because the function returns here.
    if (checks.fault == EfeChecks::kConfigUuid) {
      LOG(ERROR) << "Invalid agent_uuid in AgentConfig proto:" << checks.config->agent_uuid();
      QRV_COUNT(ae_num_agent_config_invalid_agent_uuid);
      agent_config_error_ = AgentConfigStatus::INVALID_AGENT_UUID;
      return false;
    }
    if (checks.fault == EfeChecks::kPolicyUuid) {
      LOG(ERROR) << "Invalid agent_uuid in NetworkPolicyConfig proto: "
                 << checks.policy->agent_uuid() << " vs. " << uuid_;
      QRV_COUNT(ae_num_network_policy_config_invalid_agent_uuid);
      policy_error_ = NetworkPolicyConfigStatus::INVALID_AGENT_UUID;
      return false;
    }
    if (checks.config) {
      const auto& config = *checks.config;
      VLOG(1) << "Processing agent config";
      VLOG(3) << "AgentConfig protobuf dump:\n" << config.DebugString();
      if (checks.fault == EfeChecks::kConfigVersion) {
        LOG(ERROR) << "Agent config mismatch version: " << message.agent_config_version()
                   << " vs. " << config.version();
        QRV_COUNT(ae_num_msg_c_to_e_error);
        agent_config_error_ = AgentConfigStatus::VERSION_MISMATCHED;
        return false;
      }
      // Only a config newer than the one applied is taken. enforce then becomes true only if that
      // config turns enforcement on.
      if (agent_config_version_ < config.version()) {
        enforce = ProcessAgentConfig(config);
      } else {
        VLOG(1) << "Ignoring known agent config version: " << message.agent_config_version()
                << " vs. " << agent_config_version_;
      }
    }
  }
  // Handled outside the stats block: ProcessNetworkPolicyPush and the container push take
  // stats_mtx_ themselves, and a std::mutex cannot be taken twice by one thread.
  if (checks.policy) {
    auto& policy = *checks.policy;
    VLOG(1) << "Processing network policy config";
    VLOG(3) << "NPC protobuf dump:\n" << policy.DebugString();
    if (checks.fault == EfeChecks::kPolicyVersion) {
      LOG(ERROR) << "Network policy config mismatch version: "
                 << message.network_policy_config_version() << " vs. " << policy.version();
      {
        std::lock_guard<std::mutex> stats(stats_mtx_);
        QRV_COUNT(ae_num_msg_c_to_e_error);
      }
      policy_error_ = NetworkPolicyConfigStatus::VERSION_MISMATCHED;
      return false;
    }
    if (policy_version_ < policy.version()) {
      // The newest policy is kept even if it cannot be enforced now; the enforce step below and
      // later monitor passes push latest_policy_.
      latest_policy_ = std::move(policy);
      enforce = true;
    } else {
      VLOG(1) << "Ignoring known policy config version: " << message.network_policy_config_version()
              << " vs. " << highest_policy_version_;
    }
  }
  // enforce is true when a new policy arrived or a new config turned enforcement on; in the second
  // case the stored latest_policy_ is pushed.
  if (enforce && fw_context_) {
    if (IsFirewallUsable()) {
      firewall_enabled_ = 1;
      if (policy_error_ == NetworkPolicyConfigStatus::FIREWALL_DISABLED) {
        LOG(INFO) << "Firewall enabled!!!";
        policy_error_ = 0;
      }
      VLOG(3) << "Enforcing the latest network policy config, version: "
              << latest_policy_.version();
      ProcessNetworkPolicyPush(latest_policy_);
    } else {
      LOG(WARNING) << "Firewall disabled, did not enforce network policy config, version: "
                   << latest_policy_.version();
      // With the firewall unusable, the policy waits; MonitorPass pushes it once the firewall
      // becomes usable again.
      policy_error_ = NetworkPolicyConfigStatus::FIREWALL_DISABLED;
      firewall_enabled_ = 0;
    }
  }
  return true;
}

bool AgentEnforcer::RecordSignatureChecks(const EFEToAgent& message, const EfeChecks& checks) {
  // Records the certificate result only when a check ran, so messages without signed parts leave
  // the earlier value in the report.
  if (checks.cert_checked) signing_cert_error_ = static_cast<int>(checks.cert_error);
  const std::string& cert = message.config_signing_cert();
  // Runs under stats_mtx_, taken by TakeEfeMessage, which QRV_COUNT needs.
  switch (checks.fault) {
    case EfeChecks::kSigningCert:
      LOG(ERROR) << "Failed to validate the signing cert in proto";
      QRV_COUNT(ae_num_failed_cert_validation);
      return false;
    case EfeChecks::kConfigSignature:
      LOG(ERROR) << "Unable to verify agent config signature,"
                 << " Agent config size: " << message.serialized_agent_config().size()
                 << " Cert pem size: " << cert.size()
                 << " Agent config signature size: " << message.agent_config_signature().size();
      QRV_COUNT(ae_num_failed_agent_config_signature);
      agent_config_error_ = AgentConfigStatus::FAILED_TO_VERIFY_CERT;
      // A copy of the refused message goes to its own file, so the latest-message file does not
      // overwrite it.
      utils::WriteE2AProtoToFile(message, sign_err_e2a_file_);
      return false;
    case EfeChecks::kPolicySignature:
      LOG(ERROR) << "Unable to verify network policy config signature,"
                 << " Network policy size: " << message.serialized_network_policy_config().size()
                 << " Cert pem size: " << cert.size() << " Network config signature size: "
                 << message.network_policy_config_signature().size();
      QRV_COUNT(ae_num_failed_policy_config_signature);
      policy_error_ = NetworkPolicyConfigStatus::FAILED_TO_VERIFY_CERT;
      utils::WriteE2AProtoToFile(message, sign_err_e2a_file_);
      return false;
    default:
      return true;
  }
}

bool AgentEnforcer::ProcessAgentConfig(const PolicyEnforcementProto::AgentConfig& config) {
  // Equal or lower versions change nothing and return false, so no push is triggered.
  if (agent_config_version_ >= config.version()) {
    VLOG(1) << "Ignored agent config version, last version was " << agent_config_version_
            << " vs. new version " << config.version();
    return false;
  }
  agent_config_version_ = config.version();
  LOG(INFO) << "Received agent config version: " << config.version();
  enforcement_enabled_ = config.enforcement_enabled();
  LOG(INFO) << "Enforcement mode set to: " << (enforcement_enabled_ ? 1 : 0);
  if (fw_context_) {
    fw_context_->UpdateControlQrvRulesOnlyFlag(config.control_qrv_rules_only());
    LOG(INFO) << "Control Qrv Rules Only flag set to:"
              << (fw_context_->GetControlQrvRulesOnlyFlag() ? 1 : 0);
  }
  agent_config_error_ = 0;
  // A kubelet port of 0 keeps the port already set; PopulateContainerPolicies sends this value to
  // the container tool.
  if (config.kubelet_port() != 0) agent_config_.set_ca_kubelet_port(config.kubelet_port());
  // Returning the enforcement flag makes a config that turns enforcement on also trigger a policy
  // push.
  return enforcement_enabled_;
}

bool AgentEnforcer::ProcessNetworkPolicyPush(const NetworkPolicyConfig& policy) {
  // Version 0 is never applied, nor a version at or below the one in force.
  if (policy.version() == 0 || policy.version() <= policy_version_) {
    VLOG(1) << "Ignored policy config version, current version is " << policy_version_
            << " vs. new version " << policy.version();
    return false;
  }
  LOG(INFO) << "Processing network policy config from EFE, version: " << policy.version();
  // With enforcement off, nothing is applied and policy_version_ stays as it was. The policy is
  // still in latest_policy_ when a later config turns enforcement on.
  if (!enforcement_enabled_) return true;
  if (fw_context_) {
    LOG(INFO) << "Storing the policy and enforcing";
    policy_error_ = fw_context_->ApplyPolicyConfigFromController(policy);
    if (policy_error_ == 0) {
      // policy_version_ moves up only when the firewall took the policy; policy_error_ holds the
      // failure code otherwise.
      policy_version_ = policy.version();
      LOG(INFO) << "Policy config has been applied successfully, "
                << "current version: " << policy.version()
                << ", highest version: " << highest_policy_version_;
    } else {
      LOG(ERROR) << "Policy config failed to be applied, "
                 << "current version: " << policy_version_
                 << ", highest version: " << highest_policy_version_;
    }
  }
  VLOG(1) << "Check for Container Agent Policies";
  if (policy.container_network_policy_size() == 0) {
    VLOG(1) << "Check for existing pods with enforced policies";
    std::error_code ec;
    // With no container policies and no pod list file (missing or empty), there is nothing to
    // clear in pods, so only the cached container state is reset.
    if (std::filesystem::file_size(pod_list_file_, ec) == 0 || ec) {
      if (container_policy_.container_network_policy_size() > 0) {
        container_policy_.Clear();
        std::lock_guard<std::mutex> stats(stats_mtx_);
        container_status_cache_.Clear();
        container_stats_cache_.Clear();
      }
      return true;
    }
    // A non-empty pod list means pods still hold policies; the tool runs with an empty set to
    // clear them.
    VLOG(1) << "Triggering container enforcer to clear existing pod policies";
  }
  VLOG(1) << "Process Container Agent Policies:" << policy.container_network_policy_size();
  container_error_ = ProcessContainerNetworkPolicyPush(policy);
  // container_policy_ is kept only when the tool succeeded; MonitorPass runs the tool with it
  // again on every pass.
  if (container_error_ == 0) container_policy_ = policy;
  std::lock_guard<std::mutex> stats(stats_mtx_);
  QRV_COUNT(ae_num_container_policies_received);
  return true;
}

void AgentEnforcer::GetAgentStatus(AgentConfigStatus* status) {
  LOG_EVERY_N(INFO, 100) << "Send agent status";
  status->set_disabled(!enforcement_enabled_);
  status->set_current_version(agent_config_version_);
  status->set_highest_seen_version(highest_agent_config_version_);
  status->set_error_reason(
      static_cast<AgentConfigStatus::AgentConfigErrorReason>(agent_config_error_.load()));
}

bool AgentEnforcer::IsFirewallUsable() {
  // Usable means the firewall is on and has no conflict with the newest stored policy, not only
  // with the one in force.
  return fw_context_->IsFirewallEnabled() && !fw_context_->CheckForConflictsWithNPC(latest_policy_);
}

void AgentEnforcer::MonitorSystemFirewall(const boost::system::error_code& ec) {
  // A cancelled wait, from ShutDown, returns without re-arming.
  if (ec == asio::error::operation_aborted) {
    LOG(INFO) << "Enforcement timer cancelled.";
    return;
  }
  // Any other timer error also returns without re-arming, so no further monitor passes run.
  if (ec) {
    LOG(ERROR) << "Error in enforcement timer: " << ec.value() << " " << ec.message();
    return;
  }
  LOG_EVERY_N(INFO, 100) << "Enforcement timer expired, processing";
  // The stop_ check comes after taking enforcer_mtx_, which ShutDown holds while cancelling, so no
  // timer is re-armed after shutdown.
  std::lock_guard<std::mutex> lock(enforcer_mtx_);
  if (stop_.load()) return;
  VLOG(1) << "Acquired enforcer_mtx_ lock";
  RunPeriodicPass(
      "Firewall monitor", [this] { MonitorPass(); }, [this] { ArmMonitorTimer(); });
}

void AgentEnforcer::MonitorPass() {
  const time_t now = time(nullptr);
  // The first pass starts both intervals at now, so the first stats and dump come one interval
  // after it.
  if (last_policy_stats_ == 0) last_policy_stats_ = now;
  if (last_firewall_dump_ == 0) last_firewall_dump_ = now;
  if (fw_context_) {
    const bool usable = IsFirewallUsable();
    // The live rules are compared only when enforcement is on and a policy has been applied.
    if (enforcement_enabled_ && policy_version_ != 0) {
      if (!usable) {
        firewall_enabled_ = 0;
        LOG_EVERY_N(WARNING, 1000) << "Firewall disabled!!!";
        policy_error_ = NetworkPolicyConfigStatus::FIREWALL_DISABLED;
      } else {
        CheckLiveFirewall(now);
      }
    }
    // On the change to usable, only the FIREWALL_DISABLED reason is cleared, through the
    // compare-exchange; any other error code stays.
    if (usable && firewall_enabled_ == 0) {
      LOG(INFO) << "Firewall enabled!!!";
      firewall_enabled_ = 1;
      int disabled = NetworkPolicyConfigStatus::FIREWALL_DISABLED;
      policy_error_.compare_exchange_strong(disabled, 0);
      // Pushes a policy that arrived while the firewall was unusable, as TakeEfeMessage left it in
      // latest_policy_.
      if (policy_version_ < latest_policy_.version()) {
        LOG(INFO) << "Firewall enabled, enforcing the latest network policy config, version: "
                  << latest_policy_.version();
        ProcessNetworkPolicyPush(latest_policy_);
      }
    }
    // Runs the container tool on each pass with the last policy it accepted.
    if (container_policy_.container_network_policy_size() > 0) {
      container_error_ = ProcessContainerNetworkPolicyPush(container_policy_);
    }
    PrepareStatus();
  }
  PrepareDump(now);
}

// The firewall is usable and a policy in force: repair a deviation, or prepare counters.
void AgentEnforcer::CheckLiveFirewall(time_t now) {
  std::vector<FirewallRule> live;
  std::vector<StringRepRule> others;
  bool deviation = false;
  // A true return goes to the counters; a false return is taken as a firewall that cannot be read
  // or differs, and the policy in force is applied again.
  if (fw_context_->GetSystemFirewallState(&live, &deviation, &others)) {
    const auto interval = static_cast<time_t>(agent_config_.stats_interval());
    // Example: last stats at 100, now 150, interval 60: nothing is prepared until a pass at 160 or
    // later.
    if (now - last_policy_stats_ < interval) return;
    LOG_EVERY_N(INFO, 100) << "Time to send policy stats to EFE";
    NetworkPolicyStats stats;
    stats.set_agent_uuid(uuid_);
    stats.set_version(highest_policy_version_);
    stats.set_enforcement_enabled(enforcement_enabled_);
    stats.set_interval_start_time_sec(static_cast<uint64_t>(last_policy_stats_));
    stats.set_interval_end_time_sec(static_cast<uint64_t>(now));
    // Per-rule counters are asked for only once both a config and a policy have been applied.
    if (agent_config_version_ != 0 && policy_version_ != 0 &&
        !fw_context_->PopulatePolicyStatsProto(&stats)) {
      LOG(ERROR) << "Unable to populate per-rule stats";
    }
    stats.set_policy_stats_not_available(!fw_context_->IsPerRuleStatsAvailable());
    stats.set_current_version(policy_version_);
    last_policy_stats_ = now;
    std::lock_guard<std::mutex> lock(stats_mtx_);
    *report_cache_.mutable_network_policy_stats() = std::move(stats);
    return;
  }
  LOG(ERROR) << "Unable to get system firewall status, "
             << "current policy version: " << policy_version_;
  if (deviation) {
    LOG(ERROR) << "Policy deviation detected";
    std::lock_guard<std::mutex> lock(stats_mtx_);
    VLOG(1) << "Acquired stats_mtx_ lock";
    QRV_COUNT(ae_num_policy_deviation_detected);
  }
  // The policy in force is applied again whether or not a deviation was reported.
  policy_error_ = fw_context_->ApplyCurrentPolicyConfig();
  if (policy_error_ != 0) {
    LOG(ERROR) << "Failed to perform policy enforcement, current "
               << "version: " << policy_version_;
  } else {
    LOG(INFO) << "Successfully reverted firewall to expected policy, "
              << "version: " << policy_version_;
  }
}

void AgentEnforcer::PrepareStatus() {
  LOG_EVERY_N(INFO, 100) << "Time to send network status to EFE";
  NetworkPolicyConfigStatus status;
  status.set_disabled(!enforcement_enabled_);
  status.set_version(highest_policy_version_);
  status.set_current_version(policy_version_);
  int reason = 0;
  bool error = false;
  // With enforcement off, the status carries no error. With no policy seen yet, only a disabled
  // firewall counts as an error.
  if (enforcement_enabled_) {
    if (highest_policy_version_ == 0) {
      if (firewall_enabled_ == 0) {
        reason = policy_error_;
        error = true;
      }
    } else {
      const int code = fw_context_->PopulatePolicyStatusProto(&status, firewall_enabled_ != 0);
      // A code from the firewall context wins over policy_error_. Example: code 0 with
      // policy_error_ FIREWALL_DISABLED reports FIREWALL_DISABLED.
      reason = code != 0 ? code : policy_error_.load();
      error = reason != 0;
    }
  }
  status.set_error_reason(static_cast<NetworkPolicyConfigStatus::PolicyErrorReason>(reason));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  status.set_error(error);
#pragma GCC diagnostic pop
  status.set_container_error_reason(
      static_cast<NetworkPolicyConfigStatus::PolicyErrorReason>(container_error_.load()));
  std::lock_guard<std::mutex> lock(stats_mtx_);
  *report_cache_.mutable_network_policy_config_status() = std::move(status);
}

void AgentEnforcer::PrepareDump(time_t now) {
  const auto interval = static_cast<time_t>(agent_config_.firewall_dump_interval());
  // A dump is taken only every firewall_dump_interval seconds. With enforcement off,
  // send_firewall_dump_always must be set for one to be taken.
  if (now - last_firewall_dump_ < interval || !fw_context_ ||
      !(enforcement_enabled_ || agent_config_.send_firewall_dump_always())) {
    return;
  }
  // The time is stored before the tables are read, so a failed read waits a full interval before
  // the next try.
  last_firewall_dump_ = now;
  std::vector<FirewallTablesDump> dumps;
  if (!fw_context_->GetFirewallTablesContent(&dumps) || dumps.empty()) {
    LOG(ERROR) << "Unable to get firewall dump.";
    return;
  }
  PolicyEnforcementProto::PlatformSpecificStateDump dump;
  dump.set_provisioned_npc_version(policy_version_);
  dump.set_endpoint_timestamp_secs(static_cast<uint64_t>(now));
  for (auto& d : dumps) {
    auto* table = dump.add_firewall_tables();
    table->set_address_family(static_cast<PolicyEnforcementProto::IpAddressFamily>(d.family));
    table->set_fw_namespace(std::move(d.fw_namespace));
    table->set_table_content(std::move(d.table_content));
  }
  std::lock_guard<std::mutex> lock(stats_mtx_);
  *report_cache_.mutable_full_state_dump() = std::move(dump);
}

void AgentEnforcer::ArmMonitorTimer() {
  // Called from MonitorSystemFirewall with enforcer_mtx_ held, after stop_ was checked under it.
  const uint32_t interval = agent_config_.enforcer_interval();
  monitor_timer_->expires_after(std::chrono::seconds(interval));
  LOG_EVERY_N(INFO, 100) << "Restarted system monitor timer for " << interval << " seconds";
  monitor_timer_->async_wait(
      [this](const boost::system::error_code& e) { MonitorSystemFirewall(e); });
}

// Called with stats_mtx_ held. The policy status stays cached and is sent on every heartbeat.
// Stats and the dump are moved out, so each goes out once.
void AgentEnforcer::PopulateAtoEProtobuf(AgentToEFE* report) {
  report->set_uuid(uuid_);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  report->set_last_agent_config_version(highest_agent_config_version_);
#pragma GCC diagnostic pop
  report->set_signing_cert_validate_error(static_cast<uint32_t>(signing_cert_error_.load()));
  GetAgentStatus(report->mutable_agent_config_status());
  if (report_cache_.has_network_policy_config_status()) {
    LOG_EVERY_N(INFO, 100) << "Send policy status";
    *report->mutable_network_policy_config_status() = report_cache_.network_policy_config_status();
    PopulateContainerPolicyStatus(report->mutable_network_policy_config_status(),
                                  container_status_cache_, false);
  }
  if (report_cache_.has_network_policy_stats()) {
    LOG_EVERY_N(INFO, 100) << "Send Policy stats";
    report->mutable_network_policy_stats()->Swap(report_cache_.mutable_network_policy_stats());
    report_cache_.clear_network_policy_stats();
    // Container counters are added only with the policy counters and cleared once sent.
    PopulateContainerStats(report->mutable_network_policy_stats(), container_stats_cache_);
    container_stats_cache_.Clear();
  }
  const time_t now = time(nullptr);
  if (last_agent_stats_ == 0) last_agent_stats_ = now;
  // Agent stats go out at most once per agent_stats_interval; the first call only starts the
  // period.
  if (now - last_agent_stats_ >= static_cast<time_t>(agent_config_.agent_stats_interval())) {
    LOG_EVERY_N(INFO, 100) << "Send Agent stats";
    GetEnforcerStats(report->mutable_agent_stats(), now);
    last_agent_stats_ = now;
  }
  if (report_cache_.has_full_state_dump()) {
    LOG_EVERY_N(INFO, 100) << "Send Firewall Dump";
    report->mutable_full_state_dump()->Swap(report_cache_.mutable_full_state_dump());
    report_cache_.clear_full_state_dump();
  }
}

int64_t AgentEnforcer::GetEnforcerStats(AgentStats* stats, int64_t now) {
  VLOG(2) << "Copy Agent Stats from Enforcer stats cache";
  *stats = stats_cache_;
  VLOG(2) << "Clear Agent Stats from Enforcer stats cache";
  stats_cache_.Clear();
  if (fw_context_) {
    VLOG(2) << "Get Firewall stats";
    fw_context_->GetFirewallStats(stats);
  }
  stats->set_timestamp_sec(static_cast<uint64_t>(now));
  VLOG(2) << "Get Enforcer CPU stats";
  const int64_t current = get_cpu_stats_impl();
  VLOG(3) << "Got Current CPU stats:" << current;
  VLOG(3) << "Prev CPU stats:" << prev_cpu_usage_us_;
  // CPU time is the difference from the previous call. Example: previous 2,000,000 us and current
  // 2,500,000 us give ae 500,000. With ac 300,000 from the controller, total is 800,000.
  const uint64_t ae = static_cast<uint64_t>(current - prev_cpu_usage_us_);
  stats->set_ae_cpu_usage_us(ae);
  VLOG(3) << "ae_cpu_usage_us:" << ae;
  const uint64_t total = stats->ac_cpu_usage_us() + ae;
  stats->set_total_cpu_usage_us(total);
  VLOG(3) << "Total CPU usage:" << total;
  stats->set_num_system_cpus(static_cast<uint32_t>(num_cpus_));
  prev_cpu_usage_us_ = current;
  VLOG(3) << "CPU Threshold:" << max_cpu_usage_us_;
  // Over the budget computed in Init, the values are logged and the process ends with status 1.
  if (total <= max_cpu_usage_us_) return static_cast<int64_t>(total);
  LOG(ERROR) << "!!MAX CPU THRESHOLD:" << max_cpu_usage_us_;
  LOG(ERROR) << "num cpus:" << num_cpus_;
  LOG(ERROR) << "agent_config_.agent_stats_interval():" << agent_config_.agent_stats_interval();
  LOG(ERROR) << "kMaxCpuUsagePerCore:" << kMaxCpuUsagePerCore;
  LOG(ERROR) << "kMaxCpuUsageAllCores:" << kMaxCpuUsageAllCores;
  LOG(ERROR) << "!!AE CPU:" << ae;
  LOG(ERROR) << "!!AC CPU:" << stats->ac_cpu_usage_us();
  LOG(ERROR) << "!!CPU EXCEEDED MAX THRESHOLD!!" << total;
  EndProcess(1);
}

void AgentEnforcer::SendHeartbeatStatusStats(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) {
    LOG(INFO) << "Heartbeat timer cancelled.";
    return;
  }
  if (ec) {
    LOG(ERROR) << "Error in heartbeat timer: " << ec.value() << " " << ec.message();
    return;
  }
  VLOG(1) << "Heartbeat timer expired, processing";
  // Unlike the monitor, the heartbeat pass does not take enforcer_mtx_, so reports keep flowing
  // while a policy is being applied.
  RunPeriodicPass(
      "Heartbeat", [this] { HeartbeatPass(); }, [this] { ArmHeartbeatTimer(); });
}

void AgentEnforcer::HeartbeatPass() {
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(stats_mtx_);
    VLOG(1) << "Acquired stats_mtx_ lock";
    AgentToEFE report;
    // Built under stats_mtx_, which PopulateAtoEProtobuf requires.
    PopulateAtoEProtobuf(&report);
    VLOG(3) << "AtoE Protobuf dump:\n" << report.DebugString();
    const size_t size = report.ByteSizeLong();
    VLOG(3) << "AtoE Protobuf size = " << size;
    // An oversized report is not sent, but the moved-out stats and dump are already gone from the
    // caches.
    if (size < kMaxReportSize) {
      report.SerializeToString(&bytes);
    } else {
      LOG(ERROR) << "Message too large. Skipping report. Size = " << size;
    }
    // These counts go into stats_cache_ after GetEnforcerStats may have cleared it, so they are
    // reported in the next period.
    QRV_COUNT(ae_num_agent_config_status_msg_sent);
    if (report.has_network_policy_config_status()) QRV_COUNT(ae_num_policy_config_status_msg_sent);
    if (report.has_network_policy_stats()) QRV_COUNT(ae_num_policy_stats_msg_sent);
    if (report.has_agent_stats()) QRV_COUNT(ae_num_agent_stats_msg_sent);
    if (report.has_full_state_dump()) QRV_COUNT(fw_num_full_dump_sent);
    if (report.network_policy_config_status().container_policy_status_size() > 0) {
      QRV_COUNT(ae_num_ca_status_msg_sent);
    }
    if (report.network_policy_stats().container_stats_list_size() > 0) {
      QRV_COUNT(ae_num_ca_stats_msg_sent);
    }
  }
  // Written after stats_mtx_ is released: the enforcer's reader takes stats_mtx_
  // while holding the other mailbox, and no ring of waits may close.
  if (!bytes.empty()) {
    LOG_EVERY_N(INFO, 100) << "Sending message to controller";
    WriteMessageToAgentController(bytes.data(), static_cast<int>(bytes.size()));
  }
  // Counts heartbeats since the last controller message. Example: with 6 allowed, errors are
  // logged from 4 and the process exits at 7.
  const int missed = ++missed_controller_heartbeat_;
  const int allowed = static_cast<int>(agent_config_.max_missed_heartbeat_allowed());
  if (missed > allowed / 2) LOG(ERROR) << "Number of missed_controller_heartbeat_: " << missed;
  if (missed > allowed) {
    LOG(ERROR) << "Missed too many heartbeats from AgentController";
    LOG(ERROR) << "Exiting AgentEnforcer process";
    EndProcess(255);
  }
}

void AgentEnforcer::ArmHeartbeatTimer() {
  // stop_ is checked under stats_mtx_, the lock ShutDown holds while cancelling, so a shut-down
  // timer is never armed again.
  std::lock_guard<std::mutex> lock(stats_mtx_);
  if (stop_.load()) return;
  heartbeat_timer_->expires_after(std::chrono::seconds(agent_config_.enforcer_interval()));
  LOG_EVERY_N(INFO, 1000) << "Restarted heartbeat timer for " << agent_config_.enforcer_interval()
                          << " seconds";
  heartbeat_timer_->async_wait(
      [this](const boost::system::error_code& e) { SendHeartbeatStatusStats(e); });
}

bool AgentEnforcer::WriteMessageToAgentController(const char* data, int length) {
  // The counter rises only when the mailbox write succeeded.
  if (!WriteEnforcerToController(shm_->enforcer_to_controller, data, length)) return false;
  std::lock_guard<std::mutex> lock(stats_mtx_);
  QRV_COUNT(ae_num_msg_e_to_c_sent);
  return true;
}

int AgentEnforcer::ProcessContainerNetworkPolicyPush(const NetworkPolicyConfig& policy) {
  LOG(INFO) << "CA: Container Policies available, start processing";
  {
    std::lock_guard<std::mutex> lock(stats_mtx_);  // the heartbeat reads it
    // Written under stats_mtx_ because the heartbeat reads it when filling container versions.
    container_policy_version_ = policy.version();
  }
  PolicyEnforcementProto::ContainerEnforcerInput input;
  PopulateContainerPolicies(policy, &input);
  VLOG(3) << "CA: kubelet port:" << input.kubelet_port();
  VLOG(3) << "CA: CEI Protobuf dump:" << input.DebugString();
  const size_t size = input.ByteSizeLong();
  // An oversized input is refused before the tool is opened.
  if (size > kMaxContainerInputSize) {
    LOG(ERROR) << "CA: CEI Message too large:" << size;
    return NetworkPolicyConfigStatus::FAILED_TO_DELIVER_CONTAINER_POLICY;
  }
  std::string why;
  const int tool = OpenContainerTool(container_tool_, container_tool_dirs_, &why);
  if (tool < 0) {
    LOG(ERROR) << "CA: Tool execution failed - " << why;
    return NetworkPolicyConfigStatus::CA_EXECV_FAILED;
  }
  LOG(INFO) << "CA: Execute container tool";
  ContainerToolRun run = RunContainerTool(tool, input.SerializeAsString(),
                                          agent_config_.ca_child_poll_interval());
  // The tool's descriptor is closed whatever the run's outcome.
  close(tool);
  // Output is parsed only when the run took some; the run's result code is returned either way.
  if (run.output_taken) ProcessMessageFromContainerEnforcer(run.output);
  return run.result;
}

void AgentEnforcer::ProcessMessageFromContainerEnforcer(const std::string& output) {
  LOG(INFO) << "CA: Message received from Container tool: " << output.size() << " bytes";
  PolicyEnforcementProto::ContainerEnforcerOutput message;
  if (!message.ParseFromString(output)) {
    LOG(ERROR) << "CA: Unable to parse protobuf message from Container";
    return;
  }
  VLOG(3) << "CA: CEO Protobuf dump:" << message.DebugString();
  std::lock_guard<std::mutex> lock(stats_mtx_);
  // Pods that failed keep their version from before this report.
  NetworkPolicyConfigStatus status;
  PopulateContainerPolicyStatus(&status, message.status(), true);
  // The tool's status replaces the cached one, and its stats replace the old counters.
  container_status_cache_ = std::move(status);
  container_stats_cache_.Clear();
  QRV_COUNT(ae_num_ca_status_msg_rcvd);
  // Rebuilt after the status above was filled from the old map and before the stats below, so
  // stats carry this report's versions.
  UpdatePodHashMap();
  PopulateContainerStats(&container_stats_cache_, message.stats());
  QRV_COUNT(ae_num_ca_stats_msg_rcvd);
}

void AgentEnforcer::PopulateContainerPolicies(const NetworkPolicyConfig& policy,
                                              PolicyEnforcementProto::ContainerEnforcerInput* input) {
  for (const auto& pod : policy.container_network_policy()) {
    auto* to = input->add_policies();
    to->set_pod_id(pod.pod_id());
    *to->mutable_network_policy() = pod.network_policy();
    if (pod.has_catch_all_ingress_policy()) {
      *to->mutable_catch_all_ingress_policy() = pod.catch_all_ingress_policy();
    }
    if (pod.has_catch_all_egress_policy()) {
      *to->mutable_catch_all_egress_policy() = pod.catch_all_egress_policy();
    }
  }
  *input->mutable_sets() = policy.address_sets();
  // Uses the port from the local config, or the one a pushed config set last.
  input->set_kubelet_port(agent_config_.ca_kubelet_port());
}

void AgentEnforcer::PopulateContainerPolicyStatus(NetworkPolicyConfigStatus* to,
                                                  const NetworkPolicyConfigStatus& from,
                                                  bool from_tool) {
  for (const auto& entry : from.container_policy_status()) {
    auto* pod = to->add_container_policy_status();
    *pod = entry;
    pod->set_pod_id(entry.pod_id());
    // Status already in the cache is copied as it stands; only status fresh from the tool gets its
    // versions set.
    if (!from_tool) continue;
    pod->set_highest_seen_version(container_policy_version_);
    // A pod without an error is at the version just sent. A failed pod keeps the version from the
    // map.
    pod->set_current_version(entry.error_reason() == 0 ? container_policy_version_
                                                       : GetPodCurrentVersion(entry.pod_id()));
  }
}

void AgentEnforcer::PopulateContainerStats(NetworkPolicyStats* to, const NetworkPolicyStats& from) {
  for (const auto& entry : from.container_stats_list()) {
    auto* pod = to->add_container_stats_list();
    *pod = entry;
    pod->set_pod_id(entry.pod_id());
    pod->set_highest_seen_version(container_policy_version_);
    pod->set_current_version(GetPodCurrentVersion(entry.pod_id()));
  }
}

void AgentEnforcer::UpdatePodHashMap() {
  pod_versions_.clear();
  for (const auto& entry : container_status_cache_.container_policy_status()) {
    // emplace keeps the first entry when a pod id repeats.
    pod_versions_.emplace(entry.pod_id(), entry.current_version());
  }
}

uint64_t AgentEnforcer::GetPodCurrentVersion(const std::string& pod_id) {
  // An empty map and an unknown pod both give version 0.
  if (pod_versions_.empty()) {
    LOG(INFO) << "CA: Hash Pod-id/container-version is empty";
    return 0;
  }
  const auto it = pod_versions_.find(pod_id);
  return it == pod_versions_.end() ? 0 : it->second;
}

}  // namespace enforcement_agent
}  // namespace quorvalis
