#include "policy-enforcement/agent/linux/agent_enforcer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <glog/logging.h>

#include "policy-enforcement/agent/common/agent_config.h"
#include "policy-enforcement/agent/common/agent_flags.h"
#include "policy-enforcement/agent/common/proto_utils.h"
#include "policy-enforcement/agent/common/utils.h"
#include "policy-enforcement/agent/linux/os_impl.h"
#include "policy-enforcement/agent/linux/worker_threads.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace asio = boost::asio;
using PolicyEnforcementProto::AgentStats;
using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::EFEToAgent;

constexpr int kSensorIdSizeLimit = 1024;
// The mailbox reader keeps one thread; timers, the strand and the container tool's
// reader need the others.
constexpr uint32_t kMinEnforcerThreads = 3;

#define QRV_COUNT(field) stats_cache_.set_##field(stats_cache_.field() + 1)

// Adds every counter of from into into: successive replies of the controller each
// cover their own period.
void AddCounters(const AgentStats& from, AgentStats* into) {
  const auto* d = AgentStats::descriptor();
  const auto* r = AgentStats::GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT32) {
      r->SetUInt32(into, f, r->GetUInt32(*into, f) + r->GetUInt32(from, f));
    } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64) {
      r->SetUInt64(into, f, r->GetUInt64(*into, f) + r->GetUInt64(from, f));
    }
  }
}

}  // namespace

AgentEnforcer::AgentEnforcer(SharedMailboxes* shm, const std::string& name,
                             FirewallContext* fw_context)
    : shm_(shm), name_(name), fw_context_(fw_context) {}

AgentEnforcer::~AgentEnforcer() = default;

bool AgentEnforcer::Init() {
  if (!utils::ParseAndValidateConfig(FLAGS_config_file, &agent_config_)) {
    LOG(ERROR) << "Unable to parse local config file";
    return false;
  }
  if (!utils::ReadTextToString(FLAGS_sensor_id_file, &uuid_, kSensorIdSizeLimit)) {
    LOG(ERROR) << "Unable to read sensor_id from file";
    return false;
  }
  utils::RemoveLastCarriageReturn(&uuid_);
  if (fw_context_ && !fw_context_->Init()) {
    LOG(ERROR) << "Failed to initialize platform firewall context";
    return false;
  }
  io_service_ = std::make_shared<asio::io_context>();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_service_->get_executor());
  strand_ = std::make_unique<asio::strand<asio::io_context::executor_type>>(
      asio::make_strand(*io_service_));
  uint32_t threads = agent_config_.num_worker_thread_agent_enforcer();
  if (threads < kMinEnforcerThreads) {
    LOG(INFO) << "Raising num_worker_thread_agent_enforcer from " << threads << " to "
              << kMinEnforcerThreads << ": the mailbox reader keeps one thread";
    threads = kMinEnforcerThreads;
  }
  threads_.Start(io_service_.get(), threads, &stop_);
  asio::post(*io_service_, [this] { ProcessMessageFromAgentController(); });
  const uint32_t interval = agent_config_.enforcer_interval();
  heartbeat_timer_ = std::make_shared<Timer>(*io_service_);
  heartbeat_timer_->expires_after(std::chrono::seconds(interval));
  LOG(INFO) << "Starting heartbeat timer for " << interval << " seconds";
  heartbeat_timer_->async_wait(
      [this](const boost::system::error_code& ec) { SendHeartbeatStatusStats(ec); });
  num_cpus_ = static_cast<int>(get_num_cpus_impl());
  const double period_us = agent_config_.agent_stats_interval() * 1000000.0;
  max_cpu_usage_us_ = static_cast<uint64_t>(
      std::min(period_us * kMaxCpuUsageAllCores, num_cpus_ * kMaxCpuUsagePerCore * period_us));
  if (fw_context_) fw_context_->UpdateControlQrvRulesOnlyFlag(false);
  latest_e2a_file_ = "proto/latest_e2a_proto_file";
  return true;
}

void AgentEnforcer::WaitForCompletion() { threads_.Join(); }

void AgentEnforcer::NotifyWhenComplete(std::function<void()> callback) {
  threads_.NotifyWhenComplete(std::move(callback));
}

void AgentEnforcer::ShutDown() {
  std::lock_guard<std::mutex> lock(enforcer_mtx_);
  LOG(INFO) << "Shutting all agent enforcer's resources";
  stop_.store(true);
  work_.reset();
  if (heartbeat_timer_) {
    std::lock_guard<std::mutex> stats(stats_mtx_);
    heartbeat_timer_->cancel();
  }
  if (io_service_) io_service_->stop();
  if (shm_->controller_to_enforcer == nullptr) {
    LOG(ERROR) << "Unable to find ControllerToEnforcer";
    return;
  }
  WakeReader(shm_->controller_to_enforcer);
}

void AgentEnforcer::ProcessMessageFromAgentController() {
  // The mailbox was resolved before the fork; the segment's index, which the other
  // process can write, is never walked here.
  if (shm_->controller_to_enforcer == nullptr) {
    LOG(ERROR) << "Unable to find or construct ControllerToEnforcer";
    return;
  }
  ReadControllerToEnforcer(shm_->controller_to_enforcer, stop_,
                           [this](ControllerToEnforcer& box) { HandleControllerMessage(box); });
}

void AgentEnforcer::HandleControllerMessage(ControllerToEnforcer& box) {
  LOG_EVERY_N(INFO, 100) << "Message from AgentController available, start processing";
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
  is_efe_connected = connected;
  const int32_t kind = box.msg_type;
  if (kind == kIpcMsgAck) return;
  const int32_t length = box.length;  // read once: the other process can change it
  if (!IsValidPayloadLength(length)) {
    LOG(ERROR) << "Protobuf size is larger than supported: " << length << " vs. "
               << kMaxMessageLength;
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ae_num_msg_c_to_e_error);
    return;
  }
  if (kind == kIpcMsgEfeMessage) {
    auto message = std::make_shared<EFEToAgent>();
    if (!message->ParseFromArray(box.data, length)) {
      LOG(ERROR) << "Unable to parse protobuf message from AgentController";
      std::lock_guard<std::mutex> lock(stats_mtx_);
      QRV_COUNT(ae_num_msg_c_to_e_error);
      return;
    }
    asio::post(*strand_, [this, message] { ProcessProtobufMessageFromEFE(*message); });
    return;
  }
  AgentToEFE message;
  if (!message.ParseFromArray(box.data, length)) {
    LOG(ERROR) << "Unable to parse AgentToEFE protobuf message from AgentController";
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ae_num_msg_c_to_e_error);
    return;
  }
  ProcessProtobufMessageFromController(message);
}

bool AgentEnforcer::ProcessProtobufMessageFromController(const AgentToEFE& message) {
  if (!message.has_agent_stats()) return true;
  VLOG(1) << "Received Agent Stats from Controller";
  std::lock_guard<std::mutex> lock(stats_mtx_);
  AddCounters(message.agent_stats(), &stats_cache_);
  return true;
}

void AgentEnforcer::ProcessProtobufMessageFromEFE(const EFEToAgent& message) {
  std::lock_guard<std::mutex> lock(enforcer_mtx_);
  utils::WriteE2AProtoToFile(message, latest_e2a_file_);
}

void AgentEnforcer::GetAgentStatus(PolicyEnforcementProto::AgentConfigStatus* status) {
  status->set_disabled(!enforcement_enabled_);
  status->set_current_version(agent_config_version_);
  status->set_highest_seen_version(highest_agent_config_version_);
  status->set_error_reason(static_cast<PolicyEnforcementProto::AgentConfigStatus::AgentConfigErrorReason>(
      agent_config_error_.load()));
}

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
  }
  if (report_cache_.has_network_policy_stats()) {
    LOG_EVERY_N(INFO, 100) << "Send Policy stats";
    report->mutable_network_policy_stats()->Swap(report_cache_.mutable_network_policy_stats());
    report_cache_.clear_network_policy_stats();
  }
  const time_t now = time(nullptr);
  if (last_agent_stats_ == 0) last_agent_stats_ = now;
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
  const uint64_t ae = static_cast<uint64_t>(current - prev_cpu_usage_us_);
  stats->set_ae_cpu_usage_us(ae);
  VLOG(3) << "ae_cpu_usage_us:" << ae;
  const uint64_t total = stats->ac_cpu_usage_us() + ae;
  stats->set_total_cpu_usage_us(total);
  VLOG(3) << "Total CPU usage:" << total;
  stats->set_num_system_cpus(static_cast<uint32_t>(num_cpus_));
  prev_cpu_usage_us_ = current;
  VLOG(3) << "CPU Threshold:" << max_cpu_usage_us_;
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
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(stats_mtx_);
    VLOG(1) << "Acquired stats_mtx_ lock";
    AgentToEFE report;
    PopulateAtoEProtobuf(&report);
    VLOG(3) << "AtoE Protobuf dump:\n" << report.DebugString();
    const size_t size = report.ByteSizeLong();
    VLOG(3) << "AtoE Protobuf size = " << size;
    if (size < kMaxReportSize) {
      report.SerializeToString(&bytes);
    } else {
      LOG(ERROR) << "Message too large. Skipping report. Size = " << size;
    }
    QRV_COUNT(ae_num_agent_config_status_msg_sent);
    if (report.has_network_policy_config_status()) QRV_COUNT(ae_num_policy_config_status_msg_sent);
    if (report.has_network_policy_stats()) QRV_COUNT(ae_num_policy_stats_msg_sent);
    if (report.has_agent_stats()) QRV_COUNT(ae_num_agent_stats_msg_sent);
    if (report.has_full_state_dump()) QRV_COUNT(fw_num_full_dump_sent);
  }
  // Written after stats_mtx_ is released: the enforcer's reader takes stats_mtx_
  // while holding the other mailbox, and no ring of waits may close.
  if (!bytes.empty()) {
    LOG_EVERY_N(INFO, 100) << "Sending message to controller";
    WriteMessageToAgentController(bytes.data(), static_cast<int>(bytes.size()));
  }
  const int missed = ++missed_controller_heartbeat_;
  const int allowed = static_cast<int>(agent_config_.max_missed_heartbeat_allowed());
  if (missed > allowed / 2) LOG(ERROR) << "Number of missed_controller_heartbeat_: " << missed;
  if (missed > allowed) {
    LOG(ERROR) << "Missed too many heartbeats from AgentController";
    LOG(ERROR) << "Exiting AgentEnforcer process";
    EndProcess(255);
  }
  std::lock_guard<std::mutex> lock(stats_mtx_);
  if (stop_.load()) return;
  heartbeat_timer_->expires_after(std::chrono::seconds(agent_config_.enforcer_interval()));
  LOG_EVERY_N(INFO, 1000) << "Restarted heartbeat timer for " << agent_config_.enforcer_interval()
                          << " seconds";
  heartbeat_timer_->async_wait(
      [this](const boost::system::error_code& e) { SendHeartbeatStatusStats(e); });
}

bool AgentEnforcer::WriteMessageToAgentController(const char* data, int length) {
  if (!WriteEnforcerToController(shm_->enforcer_to_controller, data, length)) return false;
  std::lock_guard<std::mutex> lock(stats_mtx_);
  QRV_COUNT(ae_num_msg_e_to_c_sent);
  return true;
}

}  // namespace enforcement_agent
}  // namespace quorvalis
