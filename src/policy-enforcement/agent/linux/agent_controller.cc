/*
 * Runs the controller side of the agent: it relays messages between the front end reached over
 * SSLClient and the enforcer process reached through SharedMailboxes. Init must succeed before
 * Start. It parses the config, reads the sensor id, sets up the io_context, strand and worker
 * threads, posts the mailbox reader, builds the SSL client with callbacks into this object, and
 * arms the watchdog. On each connection a registration timer repeats the request until a response
 * carrying this sensor id sets registered_. Only after that are front-end messages passed to the
 * enforcer, and enforcer reports sent to the front end. Every enforcer message resets the watchdog
 * count and is answered with an ack or a stats report. Timers are guarded by timer_mtx_, counters
 * by stats_mtx_, and stop_ ends the loops.
 */
#include "policy-enforcement/agent/linux/agent_controller.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <glog/logging.h>

#include "policy-enforcement/agent/common/agent_config.h"
#include "policy-enforcement/agent/common/agent_flags.h"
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

// Sensor id files larger than this many bytes make Init fail.
constexpr int kSensorIdSizeLimit = 1024;
// A registration request or stats reply that serializes to more than this many bytes is not sent.
constexpr size_t kSmallMessageLimit = 2048;
// The mailbox reader keeps one thread; the link and the timers need another.
constexpr uint32_t kMinControllerThreads = 2;
// ShutDown waits this long after shutting down the SSL client and before stopping the io_context.
constexpr auto kShutDownGrace = std::chrono::seconds(5);

// Adds one to a stats_ counter through its getter and setter. Callers hold stats_mtx_ while using
// it.
#define QRV_COUNT(field) stats_.set_##field(stats_.field() + 1)

}  // namespace

// The pointer to the shared mailboxes is kept and used by the reader, by ShutDown and by every
// write to the enforcer.
AgentController::AgentController(SharedMailboxes* shared_memory, const std::string& name)
    : shared_memory_(shared_memory), name_(name) {}

// ssl_client_ is released in the body, so it is gone before any other member is destroyed. Its
// callbacks capture this.
AgentController::~AgentController() { ssl_client_.reset(); }

// Returns false on a config or sensor id failure, before any thread or timer exists.
bool AgentController::Init() {
  if (!utils::ParseAndValidateConfig(FLAGS_config_file, &config_)) {
    LOG(ERROR) << "Unable to parse local config file";
    return false;
  }
  if (!utils::ReadTextToString(FLAGS_sensor_id_file, &sensor_id_, kSensorIdSizeLimit)) {
    LOG(ERROR) << "Unable to read sensor_id from file";
    return false;
  }
  // The trailing newline is stripped so that the id matches the uuid in the front end's
  // registration response.
  utils::RemoveLastCarriageReturn(&sensor_id_);
  io_service_ = std::make_shared<asio::io_context>();
  // The work guard keeps the worker threads' run loop from returning while no handler is queued.
  // ShutDown resets it.
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_service_->get_executor());
  // The strand runs ProcessMessageBuffer calls one at a time, in the order they were posted.
  strand_ = std::make_unique<asio::strand<asio::io_context::executor_type>>(
      asio::make_strand(*io_service_));
  uint32_t threads = config_.num_worker_thread_agent_controller();
  if (threads < kMinControllerThreads) {
    LOG(INFO) << "Raising num_worker_thread_agent_controller from " << threads << " to "
              << kMinControllerThreads << ": the mailbox reader keeps one thread";
    threads = kMinControllerThreads;
  }
  // The workers share stop_ with the handlers that check it.
  worker_threads_.Start(io_service_.get(), threads, &stop_);
  asio::post(*io_service_, [this] { ProcessMessageFromAgentEnforcer(); });
  // The certificate and key are read here, before the process gives up root.
  ssl_client_ = std::make_unique<SSLClient>(
      config_, io_service_.get(),
      [this](std::unique_ptr<MessageBuffer> m) { ProcessMessageFromEFE(std::move(m)); },
      [this](bool up) { ProcessEFEConnection(up); });
  {
    std::lock_guard<std::mutex> lock(timer_mtx_);
    // The first watchdog check fires one enforcer_interval after Init.
    watchdog_timer_ = std::make_shared<Timer>(*io_service_);
    watchdog_timer_->expires_after(std::chrono::seconds(config_.enforcer_interval()));
    LOG(INFO) << "Started watchdog timer for " << config_.enforcer_interval() << " seconds";
    watchdog_timer_->async_wait(
        [this](const boost::system::error_code& ec) { MonitorAgentEnforcerHeartbeat(ec); });
  }
  return true;
}

// Only valid after a successful Init, because ssl_client_ is created there.
void AgentController::Start() { ssl_client_->Start(); }

bool AgentController::WaitForCompletion() {
  // Waits until kStopDeadline from now and returns JoinUntil's result.
  return worker_threads_.JoinUntil(std::chrono::steady_clock::now() + kStopDeadline);
}

void AgentController::NotifyWhenComplete(std::function<void()> callback) {
  worker_threads_.NotifyWhenComplete(std::move(callback));
}

// The order matters. stop_ is set first, so handlers that still run return early. Next the work
// guard and timers are released, then the SSL client gets a grace period to close, and then the
// io_context is stopped. The blocked mailbox reader is woken last so it can see stop_.
void AgentController::ShutDown() {
  LOG(INFO) << "Shutting all agent controller's resources";
  stop_.store(true);
  work_.reset();
  {
    std::lock_guard<std::mutex> lock(timer_mtx_);
    if (registration_timer_) registration_timer_->cancel();
    if (watchdog_timer_) watchdog_timer_->cancel();
  }
  if (ssl_client_) {
    ssl_client_->ShutDown();
    std::this_thread::sleep_for(kShutDownGrace);
  }
  if (io_service_) io_service_->stop();
  if (shared_memory_->enforcer_to_controller == nullptr) {
    LOG(ERROR) << "Unable to find EnforcerToController";
    return;
  }
  WakeReader(shared_memory_->enforcer_to_controller);
}

// A connection creates a new registration timer that fires at once and replaces any earlier one.
// The lambda holds that timer so each firing can check whether it is still the current one. A
// disconnect clears registered_, so the next connection registers again.
void AgentController::ProcessEFEConnection(bool connected) {
  efe_connected_.store(connected);
  std::lock_guard<std::mutex> lock(timer_mtx_);
  if (connected) {
    LOG(INFO) << "Agent is connected to SSL server";
    if (registration_timer_) registration_timer_->cancel();
    auto timer = std::make_shared<Timer>(*io_service_);
    registration_timer_ = timer;
    timer->expires_after(std::chrono::seconds(0));
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
      SendRegistrationRequest(timer, ec);
    });
    return;
  }
  LOG(INFO) << "Agent disconnected to SSL server, cancel registration timer";
  registered_.store(false);
  if (registration_timer_) registration_timer_->cancel();
}

void AgentController::SendRegistrationRequest(std::shared_ptr<Timer> timer,
                                              const boost::system::error_code& ec) {
  // A cancelled timer, a stop, a finished registration or a lost link each end the chain without
  // re-arming it.
  if (ec == asio::error::operation_aborted) {
    LOG(INFO) << "Registration timer aborted";
    return;
  }
  if (stop_.load()) {
    VLOG(1) << "Shutting down registration timer";
    return;
  }
  if (registered_.load()) {
    VLOG(1) << "Registration is done, timer no longer needed";
    return;
  }
  if (!efe_connected_.load()) {
    VLOG(1) << "EFE is currently disconnected";
    return;
  }
  LOG(INFO) << "Sending registration request to EFE";
  AgentToEFE request;
  request.set_uuid(sensor_id_);
  request.mutable_registration_request()->set_uuid(sensor_id_);
  request.mutable_registration_request()->set_agent_sw_version(FLAGS_agent_sw_version);
  std::string bytes;
  // Requests above kSmallMessageLimit are not sent, but the timer is still re-armed below, so
  // another attempt follows.
  if (request.ByteSizeLong() > kSmallMessageLimit || !request.SerializeToString(&bytes)) {
    LOG(ERROR) << "Unable to serialize the registration request";
  } else {
    ssl_client_->SendMessage(std::make_unique<MessageBuffer>(bytes.data(), bytes.size()));
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ac_num_msg_sent_to_efe);
    QRV_COUNT(ac_num_reg_request_sent);
  }
  VLOG(1) << "Setting registration timer to wake up next internal";
  std::lock_guard<std::mutex> lock(timer_mtx_);
  // An old chain stops here when a reconnect has installed a newer timer. Otherwise two chains
  // would each keep sending requests.
  if (timer != registration_timer_) return;  // replaced by a newer connection's timer
  timer->expires_after(std::chrono::seconds(config_.registration_request_interval()));
  timer->async_wait([this, timer](const boost::system::error_code& e) {
    SendRegistrationRequest(timer, e);
  });
}

// A response is accepted only when its status is true and its uuid equals the sensor id read in
// Init. Acceptance sets registered_ and cancels the resend timer.
bool AgentController::ProcessRegistrationResponse(
    const PolicyEnforcementProto::RegistrationResponse& response) {
  if (!response.status()) {
    LOG(ERROR) << "EFE returns false in registration response";
    return false;
  }
  if (response.uuid().empty() || response.uuid() != sensor_id_) {
    LOG(ERROR) << "Invalid agent uuid received from EFE";
    return false;
  }
  LOG(INFO) << "Registration with EFE is complete, cancel registration timer";
  registered_.store(true);
  {
    std::lock_guard<std::mutex> lock(timer_mtx_);
    if (registration_timer_) registration_timer_->cancel();
  }
  if (response.has_efe_info()) VLOG(1) << "Processing EFE Info from the initial EFE";
  // Old front ends still fill these retired fields; they are only noted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (response.need_binary_update()) VLOG(1) << "Time to do an upgrade, TBD";
  if (response.has_agent_config()) VLOG(1) << "Processing agent config within registration response";
  if (response.has_network_policy_config()) {
    VLOG(1) << "Processing network policy config within registration response";
  }
#pragma GCC diagnostic pop
  return true;
}

// Only a count is taken on the caller's thread. Parsing and forwarding are posted to the strand,
// and the buffer's ownership moves into a shared_ptr that the posted handler keeps until it runs.
void AgentController::ProcessMessageFromEFE(std::unique_ptr<MessageBuffer> buffer) {
  if (!buffer) {
    LOG(ERROR) << "Invalid message buffer";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ac_num_msg_rcvd_frm_efe);
  }
  LOG_EVERY_N(INFO, 100) << "Start message processing from EFE";
  std::shared_ptr<MessageBuffer> owned(std::move(buffer));
  asio::post(*strand_, [this, owned] { ProcessMessageBuffer(owned); });
}

void AgentController::ProcessMessageBuffer(std::shared_ptr<MessageBuffer> buffer) {
  if (stop_.load()) return;
  // The protobuf body starts kFrameHeaderLength bytes into the buffer.
  const char* body = buffer->data + kFrameHeaderLength;
  const int length = static_cast<int>(buffer->length);
  EFEToAgent message;
  if (!message.ParseFromArray(body, length)) {
    LOG(ERROR) << "Unable to parse message from EFE," << " buf body length: " << length;
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ac_num_msg_error_frm_efe);
    return;
  }
  VLOG(2) << "Protobuf dump:\n" << message.DebugString();
  if (message.has_registration_response()) {
    LOG_EVERY_N(INFO, 100) << "Processing registration response";
    // The response is handled before the registered_ check below, so a message that completes
    // registration is also forwarded in the same pass.
    ProcessRegistrationResponse(message.registration_response());
  }
  if (!message.serialized_network_policy_config().empty()) {
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ac_num_reg_response_rcvd);
    QRV_COUNT(ac_num_policy_config_msg_rcvd);
  }
  // Messages that arrive before registration are dropped here.
  if (!registered_.load()) return;
  LOG_EVERY_N(INFO, 100) << "Write the protobuf to AgentEnforcer";
  // A message of the front end (a policy push) is never resent, so it waits here, in
  // order, until the enforcer takes it.
  while (!stop_.load() && !WriteMessageToAgentEnforcer(body, length, kIpcMsgEfeMessage)) {
  }
}

// Only a successful write is counted. The current link state is passed along with every message.
bool AgentController::WriteMessageToAgentEnforcer(const char* data, int length,
                                                  IpcMsgType kind) {
  if (!WriteControllerToEnforcer(shared_memory_->controller_to_enforcer, data, length, kind,
                                 efe_connected_.load())) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stats_mtx_);
  QRV_COUNT(ac_num_msg_c_to_e_sent);
  return true;
}

// The cached counters are merged into stats and then cleared, so each count is reported once. CPU
// usage is the difference from the previous call: with prev_cpu_us_ at 1000 and a current reading
// of 1500, 500 is reported.
void AgentController::GetControllerStats(AgentStats* stats) {
  std::lock_guard<std::mutex> lock(stats_mtx_);
  VLOG(2) << "Merge stats from Controller stats cache";
  stats->MergeFrom(stats_);
  VLOG(2) << "Clear stats from Controller stats cache";
  stats_.Clear();
  VLOG(2) << "Get Controller CPU stats";
  const int64_t now = get_cpu_stats_impl();
  VLOG(3) << "Got Current CPU stats:" << now;
  VLOG(3) << "Prev CPU stats:" << prev_cpu_us_;
  stats->set_ac_cpu_usage_us(static_cast<uint64_t>(now - prev_cpu_us_));
  VLOG(3) << "ac_cpu_usage_us:" << stats->ac_cpu_usage_us();
  prev_cpu_us_ = now;
}

void AgentController::ProcessMessageFromAgentEnforcer() {
  // Starting the clock here makes the first stats reply wait a full stats_interval.
  last_stats_reply_ = time(nullptr);
  if (shared_memory_->enforcer_to_controller == nullptr) {
    LOG(ERROR) << "Unable to find EnforcerToController";
    return;
  }
  // The reader runs until stop_ is set and calls HandleEnforcerMessage for each message. It blocks
  // the worker thread it runs on for that whole time.
  ReadEnforcerToController(shared_memory_->enforcer_to_controller, stop_,
                           [this](EnforcerToController& box) { HandleEnforcerMessage(box); });
}

void AgentController::HandleEnforcerMessage(EnforcerToController& box) {
  // Any message from the enforcer counts as a heartbeat and resets the watchdog's count to zero.
  missed_enforcer_heartbeat_.store(0);
  VLOG(3) << "Number of missed_enforcer_heartbeat_: 0";
  {
    std::lock_guard<std::mutex> lock(stats_mtx_);
    QRV_COUNT(ac_num_msg_e_to_c_rcvd);
  }
  if (box.has_payload) {
    // The length field is the other process's to write: checked before any use.
    AgentToEFE report;
    if (!IsValidPayloadLength(box.length) || !report.ParseFromArray(box.data, box.length)) {
      LOG(ERROR) << "Unable to parse protobuf message from AgentController";
    } else {
      VLOG(2) << "Protobuf dump:\n" << report.DebugString();
      if (registered_.load()) {
        LOG_EVERY_N(INFO, 100) << "Forwarding message from Enforcer to EFE";
        // The payload is sent to the front end unchanged, once it has been checked to parse as an
        // AgentToEFE.
        ssl_client_->SendMessage(
            std::make_unique<MessageBuffer>(box.data, static_cast<size_t>(box.length)));
        std::lock_guard<std::mutex> lock(stats_mtx_);
        QRV_COUNT(ac_num_msg_sent_to_efe);
      } else {
        LOG_EVERY_N(INFO, 100) << "Registration with EFE not yet done, cannot forward message";
      }
    }
  }
  LOG_EVERY_N(INFO, 100) << "Sending an ack to AgentEnforcer";
  const time_t now = time(nullptr);
  // Each enforcer message gets exactly one kind of reply. For example, with stats_interval 60, a
  // last reply at 1000 and a message at 1060, a stats report is sent; a message at 1059 gets a
  // plain ack.
  if (now - last_stats_reply_ >= static_cast<time_t>(config_.stats_interval())) {
    AgentToEFE reply;
    GetControllerStats(reply.mutable_agent_stats());
    ssl_client_->GetSSLStats(reply.mutable_agent_stats());
    VLOG(1) << "Write the protobuf to AgentEnforcer with AgentStats";
    VLOG(2) << "Protobuf dump:\n" << reply.DebugString();
    const std::string bytes = reply.SerializeAsString();
    // A report above kSmallMessageLimit is not written, but last_stats_reply_ still moves forward.
    if (bytes.size() <= kSmallMessageLimit) {
      WriteMessageToAgentEnforcer(bytes.data(), static_cast<int>(bytes.size()),
                                  kIpcMsgAgentStats);
    }
    last_stats_reply_ = now;
  } else {
    VLOG(1) << "Write the protobuf to AgentEnforcer without AgentStats";
    WriteMessageToAgentEnforcer(nullptr, 0, kIpcMsgAck);
  }
}

// Each firing counts one missed heartbeat and re-arms the timer. With max_missed_heartbeat_allowed
// 6, errors are logged from the 4th miss, and the process ends on the 7th.
void AgentController::MonitorAgentEnforcerHeartbeat(const boost::system::error_code&) {
  // The error code is not checked, so the stop_ test is what ends the loop once ShutDown cancels
  // the timer.
  if (stop_.load()) return;
  const uint32_t missed = ++missed_enforcer_heartbeat_;
  const uint32_t allowed = config_.max_missed_heartbeat_allowed();
  if (missed > allowed / 2) LOG(ERROR) << "Number of missed_enforcer_heartbeat_: " << missed;
  if (missed > allowed) {
    LOG(ERROR) << "Missed too many heartbeats from AgentEnforcer";
    LOG(ERROR) << "Exiting AgentController process";
    EndProcess(255);
  }
  std::lock_guard<std::mutex> lock(timer_mtx_);
  watchdog_timer_->expires_after(std::chrono::seconds(config_.enforcer_interval()));
  LOG_EVERY_N(INFO, 1000) << "Restarted watchdog monitor timer for "
                          << config_.enforcer_interval() << " seconds";
  watchdog_timer_->async_wait(
      [this](const boost::system::error_code& ec) { MonitorAgentEnforcerHeartbeat(ec); });
}

}  // namespace enforcement_agent
}  // namespace quorvalis
