/*
 * Keeps one TLS connection from the agent to one of the configured EFE endpoints, reads framed
 * protobuf messages from it, and writes queued frames to it. Control runs on strand_. Start posts
 * DoStart, which resolves and tries each address in turn, then handshakes, then loops header read,
 * body read and callback. Every failure path goes to Reconnect, which tears the link down and arms
 * a retry timer that calls DoStart again. state_mtx_ guards flags, counters and timers touched
 * from other threads, and choice_mtx_ guards the endpoint choice. Completions carry the stream
 * they were started for and are dropped once ssl_ has moved on or closing began; after ShutDown
 * nothing reconnects.
 */
#include "policy-enforcement/agent/common/ssl_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "enforcement_control.pb.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <glog/logging.h>

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// An established link gets this long to close in TLS before its socket is closed.
constexpr auto kShutdownDeadline = std::chrono::seconds(2);

// Bumps one stats_ counter by reading and setting it. Every use below holds state_mtx_, since
// GetSSLStats reads and clears stats_ under that lock.
#define QRV_COUNT(field) stats_.set_##field(stats_.field() + 1)

// The front end went away: a clean end of stream, or one without close_notify, which
// OpenSSL 3 reports as an unexpected end of file.
bool IsPeerClosed(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return true;
  // The category is checked first, so a value from another category is never decoded as an OpenSSL
  // error code.
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
             SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

// config is kept by pointer and must outlive the client. data_ holds one message body of up to
// kMaxMessageLength bytes. The CHECK on a non-empty endpoint list protects the modulo operations
// here and in PickNextEFE.
SSLClient::SSLClient(const AgentConfig::Config& config, asio::io_context* io_service,
                     MessageCallback callback, ConnectedCallback on_connected_cb)
    : config_(&config),
      io_service_(io_service),
      strand_(asio::make_strand(*io_service)),
      context_(ssl::context::tls_client),
      callback_(std::move(callback)),
      on_connected_cb_(std::move(on_connected_cb)),
      data_(new (std::nothrow) char[kMaxMessageLength]) {
  CHECK(data_ != nullptr);
  CHECK(config.efe_connections_size() > 0);
  for (const auto& efe : config.efe_connections()) {
    endpoints_.push_back({efe.endpoint().address(), efe.endpoint().port_str()});
  }
  srand(static_cast<unsigned>(time(nullptr)));
  // A clock-seeded random start means agents started apart do not all try the first endpoint.
  current_index_ = rand() % static_cast<int>(endpoints_.size());
  if (!SetSSLParameters(context_)) {
    LOG(ERROR) << "Unable to set SSL parameters";
    google::FlushLogFiles(google::GLOG_INFO);
    // _exit skips destructors and exit handlers, so the log is flushed by hand first.
    _exit(1);
  }
}

SSLClient::~SSLClient() = default;

// Each setting is optional: an empty cipher list or path leaves the context as it is. The asio
// overloads report failure through ec, and a set error_code tests true, so any load error returns
// false.
bool SSLClient::SetSSLParameters(ssl::context& context) {
  if (!config_->ssl_cipher().empty() &&
      SSL_CTX_set_cipher_list(context.native_handle(), config_->ssl_cipher().c_str()) != 1) {
    LOG(ERROR) << "Failed to set SSL cipher";
    return false;
  }
  error_code ec;
  const std::string& cert = config_->client_cert_file();
  if (!cert.empty() && context.use_certificate_file(cert, ssl::context::pem, ec)) {
    LOG(ERROR) << "Failed to set SSL certificate: " << ec.message() << ", file path: " << cert;
    return false;
  }
  const std::string& key = config_->client_key_file();
  if (!key.empty() && context.use_private_key_file(key, ssl::context::pem, ec)) {
    LOG(ERROR) << "Failed to set SSL key: " << ec.message() << ", file path: " << key;
    return false;
  }
  const std::string& ca = config_->ca_cert_file();
  if (!ca.empty() && context.load_verify_file(ca, ec)) {
    LOG(ERROR) << "Failed to load SSL verify file: " << ec.message() << ", file path: " << ca;
    return false;
  }
  // Named options: the raw mask of older OpenSSL releases means other things in OpenSSL 3.
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3);
  // The handshake fails unless the server presents a certificate that verifies against the loaded
  // CA.
  context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return true;
}

// Has two modes. With an address and a nonzero port, it looks for an exact match of address and
// decimal port text, and on a match sets current_index_. imposed_ is set before the search, so the
// next DoStart keeps the index and resets attempts_. An unknown pair returns false without moving
// the index. Otherwise it steps round robin: with 3 endpoints at index 2, (2 + 1) % 3 gives 0.
bool SSLClient::PickNextEFE(const std::string& address, uint32_t port) {
  std::lock_guard<std::mutex> lock(choice_mtx_);
  if (!address.empty() && port != 0) {
    imposed_ = true;
    const std::string port_text = std::to_string(port);
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      if (endpoints_[i].address == address && endpoints_[i].port == port_text) {
        current_index_ = static_cast<int>(i);
        LOG(INFO) << "Picking imposed EFE: " << address << ":" << endpoints_[i].port;
        return true;
      }
    }
    LOG(WARNING) << "Unknown imposed EFE: " << address << ":" << port;
    return false;
  }
  imposed_ = false;
  current_index_ = (current_index_ + 1) % static_cast<int>(endpoints_.size());
  const ConnectionEndpoint& next = endpoints_[static_cast<size_t>(current_index_)];
  LOG(INFO) << "Picking new EFE: " << next.address << ":" << next.port;
  return true;
}

std::string SSLClient::curEFEConnAddress() {
  std::lock_guard<std::mutex> lock(choice_mtx_);
  // Read under choice_mtx_ because redirects and DoStart change the index.
  return endpoints_[static_cast<size_t>(current_index_)].address;
}

// Start only posts, so DoStart and every later handler run one at a time on strand_.
void SSLClient::Start() { asio::post(strand_, [this] { DoStart(); }); }

// Begins one connection attempt. An imposed endpoint is used as is, with attempts_ zeroed.
// Otherwise the endpoint advances only when attempts_ is 0, which Reconnect sets once
// max_conn_retries_per_efe is reached. Where both mutexes are held, choice_mtx_ is always taken
// after state_mtx_.
void SSLClient::DoStart() {
  ConnectionEndpoint endpoint;
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_) {
      LOG(INFO) << "Shutdown in progress";
      return;
    }
    connected_ = false;
    closing_ = false;
    bool imposed;
    {
      std::lock_guard<std::mutex> choice(choice_mtx_);
      imposed = imposed_;
      imposed_ = false;
    }
    if (imposed) {
      attempts_ = 0;
    } else if (attempts_ == 0) {
      PickNextEFE("", 0);
    }
    QRV_COUNT(ssl_tcp_num_connection_attempt);
    std::lock_guard<std::mutex> choice(choice_mtx_);
    endpoint = endpoints_[static_cast<size_t>(current_index_)];
  }
  LOG_EVERY_N(INFO, 100) << "Trying to connect to EFE..";
  auto conn = std::make_shared<Stream>(*io_service_, context_);
  // The front end's certificate must name the address connected to.
  SSL* native = conn->native_handle();
  error_code ec;
  // Parsing decides the identity check. An IP literal is matched against the certificate's IP
  // entries. A host name is matched as a DNS name and also sent as SNI.
  asio::ip::make_address(endpoint.address, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), endpoint.address.c_str());
  } else {
    SSL_set1_host(native, endpoint.address.c_str());
    SSL_set_tlsext_host_name(native, endpoint.address.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    // Publishing conn as ssl_ makes every earlier stream stale for IsStale and the read and write
    // handlers.
    ssl_ = conn;
  }
  VLOG(1) << "New SSL address: " << conn.get();
  tcp::resolver resolver(*io_service_);
  // resolve is synchronous and holds the strand until it returns. On failure the empty result list
  // sends StartConnect straight to Reconnect.
  auto results = std::make_shared<Results>(
      resolver.resolve(endpoint.address, endpoint.port, tcp::resolver::address_configured, ec));
  if (ec) {
    LOG(ERROR) << "Unable to resolve the EFE endpoint: " << endpoint.address << ":"
               << endpoint.port;
    *results = Results();
  }
  StartConnect(conn, results, results->begin());
}

// Handlers return without acting when this is true.
bool SSLClient::IsStale(const std::shared_ptr<Stream>& conn) const {
  std::lock_guard<std::mutex> lock(state_mtx_);
  return shut_down_ || closing_ || conn != ssl_;
}

// Tries one resolved address; the shared results and the iterator travel through the completion.
// attempts_ counts every call, including the final one that finds the list exhausted.
void SSLClient::StartConnect(std::shared_ptr<Stream> conn, std::shared_ptr<Results> results,
                             Results::const_iterator next) {
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_) {
      VLOG(1) << "Shutdown in progress: " << conn.get();
      return;
    }
    ++attempts_;
  }
  if (next == results->end()) {
    LOG(ERROR) << "Failed to connect to the EFE";
    Reconnect(conn);
    return;
  }
  LOG(INFO) << "Trying EFE endpoint " << next->endpoint();
  VLOG(1) << "Calling async connect by socket: " << conn.get();
  conn->lowest_layer().async_connect(
      next->endpoint(), asio::bind_executor(strand_, [this, conn, results, next](error_code e) {
        HandleConnect(conn, results, next, e);
      }));
}

// A failed or closed connect moves on to the next address. On success, a new one-second deadline
// timer replaces deadline_timer_ before the handshake, so a stalled handshake also counts as idle
// time.
void SSLClient::HandleConnect(std::shared_ptr<Stream> conn, std::shared_ptr<Results> results,
                              Results::const_iterator next, const error_code& ec) {
  if (IsStale(conn)) return;
  if (!conn->lowest_layer().is_open()) {
    VLOG(1) << "Connect timed out";
    StartConnect(conn, results, std::next(next));
    return;
  }
  if (ec) {
    VLOG(1) << "Connect error: " << ec.message() << ": " << conn.get();
    {
      std::lock_guard<std::mutex> lock(state_mtx_);
      QRV_COUNT(ssl_tcp_num_connection_failed);
    }
    error_code ignored;
    // Closing after a failed connect lets async_connect open the socket again for the next
    // address.
    conn->lowest_layer().close(ignored);
    StartConnect(conn, results, std::next(next));
    return;
  }
  VLOG(1) << "TCP connected, now starting SSL handshake";
  std::shared_ptr<Timer> timer = std::make_shared<Timer>(*io_service_);
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    QRV_COUNT(ssl_tcp_num_connection_success);
    idle_seconds_ = 0;
    deadline_timer_ = timer;
    QRV_COUNT(ssl_num_handshake_attempt);
  }
  timer->expires_after(std::chrono::seconds(1));
  VLOG(2) << "Started timer for checking missed message from EFE: " << timer.get();
  timer->async_wait(
      asio::bind_executor(strand_, [this, timer](error_code e) { CheckDeadlineTimer(timer, e); }));
  conn->async_handshake(ssl::stream_base::client,
                        asio::bind_executor(strand_, [this, conn](error_code e) {
                          HandleHandshake(conn, e);
                        }));
}

// A failed handshake is counted and reconnects, except an aborted one, which ends here. Success
// sets connected_, reports true to on_connected_cb_ and starts the read loop.
void SSLClient::HandleHandshake(std::shared_ptr<Stream> conn, const error_code& ec) {
  if (IsStale(conn)) return;
  if (ec) {
    // OpenSSL's error says only that verification failed; its verify result says why.
    const long verify = SSL_get_verify_result(conn->native_handle());
    LOG(ERROR) << "Handshake failed: " << ec.message()
               << (verify == X509_V_OK ? "" : std::string(": ") + X509_verify_cert_error_string(verify));
    if (ec == asio::error::operation_aborted) {
      VLOG(1) << "Operation aborted on ssl " << conn.get() << " , don't do anything";
      return;
    }
    {
      std::lock_guard<std::mutex> lock(state_mtx_);
      QRV_COUNT(ssl_num_handshake_failed);
    }
    Reconnect(conn);
    return;
  }
  LOG(INFO) << "Successfully connected to EFE server";
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    QRV_COUNT(ssl_num_handshake_success);
    connected_ = true;
  }
  if (on_connected_cb_) on_connected_cb_(true);
  StartRead(conn);
}

void SSLClient::StartRead(std::shared_ptr<Stream> conn) {
  if (IsStale(conn)) return;
  VLOG(1) << "Start waiting for data from server";
  // header_ is shared by every read. This is safe because each read is started only from the
  // previous read's completion, so at most one is outstanding.
  asio::async_read(*conn, asio::buffer(header_, kFrameHeaderLength),
                   asio::bind_executor(strand_, [this, conn](error_code e, size_t) {
                     HandleReadHeader(conn, e);
                   }));
}

// Any completion on the current stream, even an error, resets idle_seconds_. A body length outside
// 1..kMaxMessageLength drops the connection before the body is read.
void SSLClient::HandleReadHeader(std::shared_ptr<Stream> conn, const error_code& ec) {
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_ || closing_ || conn != ssl_) return;
    idle_seconds_ = 0;
  }
  if (ec) {
    LOG(ERROR) << "ReadHeader failed: " << ec.message();
    if (ec == asio::error::operation_aborted) {
      VLOG(1) << "Operation aborted on ssl " << conn.get() << " , don't do anything";
      return;
    }
    // Only the log line differs for a peer close; the counting and the reconnect are the same.
    if (IsPeerClosed(ec)) {
      LOG(ERROR) << "EFE disconnected connection, please check EFE log at" << curEFEConnAddress()
                 << " for more information";
    }
    {
      std::lock_guard<std::mutex> lock(state_mtx_);
      QRV_COUNT(ssl_efe_num_bad_message_rcvd);
    }
    Reconnect(conn);
    return;
  }
  const uint32_t length = FrameBodyLength(header_);
  LOG_EVERY_N(INFO, 100) << "Received message body length: " << length;
  if (length < 1 || length > kMaxMessageLength) {
    LOG(ERROR) << "Invalid message length from EFE: " << length;
    {
      std::lock_guard<std::mutex> lock(state_mtx_);
      QRV_COUNT(ssl_efe_num_bad_message_rcvd);
    }
    Reconnect(conn);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    QRV_COUNT(ssl_efe_num_message_rcvd);
  }
  asio::async_read(*conn, asio::buffer(data_.get(), length),
                   asio::bind_executor(strand_, [this, conn, length](error_code e, size_t) {
                     HandleReadBody(conn, length, e);
                   }));
}

// Parses the body into EFEToAgent, and a parse failure reconnects. A registration response with a
// false status and efe_info is a redirect. A known endpoint is imposed and the link reconnects,
// while an unknown one is logged and reading continues. A redirect never reaches callback_.
void SSLClient::HandleReadBody(std::shared_ptr<Stream> conn, uint32_t length,
                               const error_code& ec) {
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_ || closing_ || conn != ssl_) return;
    idle_seconds_ = 0;
  }
  if (ec) {
    LOG(ERROR) << "ReadBody failed: " << ec.message();
    if (ec == asio::error::operation_aborted) {
      VLOG(1) << "Operation aborted on ssl " << conn.get() << " , don't do anything";
      return;
    }
    {
      std::lock_guard<std::mutex> lock(state_mtx_);
      QRV_COUNT(ssl_efe_num_bad_message_rcvd);
    }
    Reconnect(conn);
    return;
  }
  PolicyEnforcementProto::EFEToAgent message;
  const bool parsed = message.ParseFromArray(data_.get(), static_cast<int>(length));
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    QRV_COUNT(ssl_efe_num_message_rcvd);
    if (!parsed) QRV_COUNT(ssl_efe_num_bad_message_rcvd);
  }
  if (!parsed) {
    LOG(ERROR) << "Unable to parse message from EFE";
    Reconnect(conn);
    return;
  }
  if (message.has_registration_response()) {
    const auto& response = message.registration_response();
    VLOG(1) << "Processing registration response: \n" << response.DebugString();
    if (!response.status() && response.has_efe_info()) {
      const auto& efe = response.efe_info();
      if (PickNextEFE(efe.ip_address(), efe.port())) {
        LOG(INFO) << "New EFE is required via sharding logic: " << efe.ip_address() << ":"
                  << efe.port() << ", disconnecting: " << conn.get();
        {
          std::lock_guard<std::mutex> lock(state_mtx_);
          QRV_COUNT(ssl_num_efe_redirect_rcvd);
        }
        Reconnect(conn);
        return;
      }
      LOG(WARNING) << "Rejecting backend proposed EFE";
      StartRead(conn);
      return;
    }
  }
  if (callback_) {
    LOG_EVERY_N(INFO, 100) << "Calling callback fn to process msg";
    // The next read, which overwrites data_, starts only after callback_ returns.
    callback_(std::make_unique<MessageBuffer>(data_.get(), length));
  }
  StartRead(conn);
}

// May be called from any thread. A message offered while not connected is dropped, not queued. The
// shared_ptr keeps the buffer alive until its write completes.
void SSLClient::SendMessage(std::unique_ptr<MessageBuffer> buffer) {
  std::lock_guard<std::mutex> lock(state_mtx_);
  if (shut_down_ || closing_ || !connected_) {
    VLOG(1) << "Message will NOT be sent out, try again later";
    return;
  }
  LOG_EVERY_N(INFO, 100) << "Posting a job to send the message to EFE...";
  std::shared_ptr<MessageBuffer> owned(std::move(buffer));
  asio::post(strand_, [this, owned] { DoSendMessage(owned); });
}

// State is checked again on the strand, since the link may have dropped after the post. writing_
// allows one write in flight; later buffers wait in waiting_writes_ in arrival order.
void SSLClient::DoSendMessage(std::shared_ptr<MessageBuffer> buffer) {
  std::shared_ptr<Stream> conn;
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_ || closing_ || !connected_) {
      VLOG(1) << "Message will NOT be sent out, try again later";
      return;
    }
    if (buffer->data == nullptr) return;
    if (writing_) {
      waiting_writes_.push_back(std::move(buffer));
      return;
    }
    writing_ = true;
    conn = ssl_;
  }
  StartWrite(conn, std::move(buffer));
}

void SSLClient::StartWrite(std::shared_ptr<Stream> conn, std::shared_ptr<MessageBuffer> buffer) {
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    QRV_COUNT(ssl_efe_num_message_send_attempt);
  }
  LOG_EVERY_N(INFO, 100) << "Sending the message out to EFE...";
  // Header and body leave in one write; the completion keeps the frame alive.
  asio::async_write(*conn, asio::buffer(buffer->data, buffer->length + kFrameHeaderLength),
                    asio::bind_executor(strand_, [this, conn, buffer](error_code e, size_t) {
                      HandleSendMessage(conn, buffer, e);
                    }));
}

// A failed write is counted but neither retried nor followed by a reconnect, and the queue moves
// on to the next buffer. A stale completion leaves writing_ alone, since tearDown has already
// cleared it.
void SSLClient::HandleSendMessage(std::shared_ptr<Stream> conn,
                                  std::shared_ptr<MessageBuffer> buffer, const error_code& ec) {
  std::shared_ptr<MessageBuffer> next;
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_ || closing_ || conn != ssl_) {
      VLOG(1) << "Message will NOT be sent out, try again later";
      return;
    }
    if (ec == asio::error::operation_aborted) {
      LOG(ERROR) << "Error sending the message out: " << ec.message();
      VLOG(1) << "Operation aborted on ssl " << conn.get() << " , don't do anything";
    } else if (ec) {
      LOG(ERROR) << "Error sending the message out: " << ec.message();
      QRV_COUNT(ssl_efe_num_message_send_failed);
    } else {
      LOG_EVERY_N(INFO, 100) << "Successfully sent message, size "
                             << buffer->length + kFrameHeaderLength;
      QRV_COUNT(ssl_efe_num_message_sent_success);
    }
    if (waiting_writes_.empty()) {
      writing_ = false;
      return;
    }
    next = std::move(waiting_writes_.front());
    waiting_writes_.pop_front();
  }
  StartWrite(conn, std::move(next));
}

// True only between a successful handshake and the next tearDown.
bool SSLClient::IsConnected() const {
  std::lock_guard<std::mutex> lock(state_mtx_);
  return connected_;
}

// Merges and then clears, so each call returns the counts since the previous call. After shutdown
// it adds nothing.
void SSLClient::GetSSLStats(PolicyEnforcementProto::AgentStats* stats) {
  std::lock_guard<std::mutex> lock(state_mtx_);
  if (shut_down_) {
    VLOG(1) << "Shutdown in progress";
    return;
  }
  VLOG(1) << "Get stats from SSL stats cache";
  stats->MergeFrom(stats_);
  VLOG(1) << "Clear stats from SSL stats cache";
  stats_.Clear();
}

// Ticks every second for the current deadline_timer_ only. Example: with max_efe_keep_alive_time
// 30, the 31st tick in a row without a read completion gives 31 > 30 and reconnects.
void SSLClient::CheckDeadlineTimer(std::shared_ptr<Timer> timer, const error_code& ec) {
  if (ec == asio::error::operation_aborted) {
    VLOG(1) << "Deadline timer aborted: " << timer.get();
    return;
  }
  if (ec) {
    LOG(ERROR) << "Deadline timer failed: " << timer.get() << ", ec: " << ec.message();
    return;
  }
  std::shared_ptr<Stream> idle_conn;
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_ || closing_ || timer != deadline_timer_) {
      VLOG(1) << "Shutdown in progress";
      return;
    }
    if (++idle_seconds_ > config_->max_efe_keep_alive_time()) {
      LOG(ERROR) << "Haven't got anything from EFE for " << config_->max_efe_keep_alive_time()
                 << " seconds, " << "diconnecting now";
      idle_conn = ssl_;
    }
  }
  // Reconnect runs outside the lock because it locks state_mtx_ itself, and std::mutex is not
  // recursive.
  if (idle_conn) {
    Reconnect(idle_conn);
    return;
  }
  timer->expires_after(std::chrono::seconds(1));
  VLOG(2) << "Restarted timer for checking missed message from EFE: " << timer.get();
  timer->async_wait(
      asio::bind_executor(strand_, [this, timer](error_code e) { CheckDeadlineTimer(timer, e); }));
}

// Tears the link down, then waits sleep_retry_ssl seconds before DoStart. Any earlier retry timer
// is cancelled and replaced, and attempts_ is zeroed at the limit so the next attempt advances the
// endpoint.
void SSLClient::Reconnect(std::shared_ptr<Stream> conn) {
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (shut_down_) {
      VLOG(1) << "Shutdown in progress: " << conn.get();
      return;
    }
  }
  VLOG(1) << "Trying to reconnect to SSL server: " << conn.get();
  CloseConnection(conn);
  std::shared_ptr<Timer> timer = std::make_shared<Timer>(*io_service_);
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (attempts_ >= config_->max_conn_retries_per_efe()) attempts_ = 0;
    if (retry_timer_) retry_timer_->cancel();
    retry_timer_ = timer;
  }
  timer->expires_after(std::chrono::seconds(config_->sleep_retry_ssl()));
  timer->async_wait(
      asio::bind_executor(strand_, [this, timer](error_code e) { TimedStart(timer, e); }));
}

// The error code is ignored. The identity check here and DoStart's shutdown check decide whether
// an attempt runs.
void SSLClient::TimedStart(std::shared_ptr<Timer> timer, const error_code&) {
  {
    // Only the latest retry timer starts an attempt, so two never run at once.
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (timer != retry_timer_) return;
    retry_timer_.reset();
  }
  DoStart();
}

// Does nothing once shutdown has begun, since the teardown posted by ShutDown covers the stream.
void SSLClient::CloseConnection(std::shared_ptr<Stream> conn) {
  std::lock_guard<std::mutex> lock(state_mtx_);
  VLOG(1) << "Closing connection with existing EFE: " << conn.get();
  if (shut_down_) {
    VLOG(1) << "Shutdown in progress: " << conn.get();
    return;
  }
  tearDown(conn);
}

// The flag is set at once, so calls from other threads stop. The teardown itself is posted.
void SSLClient::ShutDown() {
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    LOG(INFO) << "Shutting down all connections and return";
    shut_down_ = true;
  }
  // The socket is only ever touched on the strand.
  asio::post(strand_, [this] {
    std::lock_guard<std::mutex> lock(state_mtx_);
    if (retry_timer_) retry_timer_->cancel();
    tearDown(ssl_);
  });
}

// Callers hold state_mtx_, and on_connected_cb_(false) runs under it on every teardown. The
// callback must therefore not call members that lock it, such as IsConnected or SendMessage.
// closing_ makes pending completions on this stream return early.
void SSLClient::tearDown(std::shared_ptr<Stream> conn) {
  const bool was_connected = connected_;
  connected_ = false;
  closing_ = true;
  waiting_writes_.clear();
  writing_ = false;
  if (deadline_timer_) {
    VLOG(1) << "Canceled deadline timer: " << deadline_timer_.get();
    deadline_timer_->cancel();
    deadline_timer_.reset();
  }
  if (on_connected_cb_) {
    VLOG(1) << "Notify on_connected_cb_";
    on_connected_cb_(false);
  }
  if (!conn || !conn->lowest_layer().is_open()) return;
  if (!was_connected) {
    // No TLS session to close yet: ending the socket aborts the connect or handshake.
    error_code ignored;
    conn->lowest_layer().close(ignored);
    return;
  }
  VLOG(1) << "async_shutdown() on ssl: " << conn.get();
  // A front end that never answers the close must not keep the socket open.
  auto deadline = std::make_shared<Timer>(*io_service_, kShutdownDeadline);
  // The deadline timer closes the socket after two seconds unless HandleShutdown cancels it first.
  // A cancelled timer returns on its error.
  deadline->async_wait(asio::bind_executor(strand_, [conn](error_code e) {
    if (e) return;
    error_code ignored;
    conn->lowest_layer().close(ignored);
  }));
  conn->async_shutdown(asio::bind_executor(strand_, [this, conn, deadline](error_code e) {
    HandleShutdown(conn, deadline, e);
  }));
}

// Runs whether or not the TLS close succeeded. It cancels the deadline, then shuts down and closes
// the TCP socket.
void SSLClient::HandleShutdown(std::shared_ptr<Stream> conn, std::shared_ptr<Timer> deadline,
                               const error_code& ec) {
  deadline->cancel();
  if (ec) LOG(ERROR) << "SSL async_shutdown on: " << conn.get() << " got error: " << ec.message();
  VLOG(1) << "SSL client async_shutdown callback received: " << conn.get();
  error_code ignored;
  if (conn->lowest_layer().is_open()) {
    VLOG(1) << "shutdown() on ssl_->lowest_layer(): " << conn.get();
    conn->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
  VLOG(1) << "close() on ssl_->lowest_layer(): " << conn.get();
  conn->lowest_layer().close(ignored);
  LOG(INFO) << "SSL client socket has been shutdown: " << conn.get();
}

}  // namespace enforcement_agent
}  // namespace quorvalis
