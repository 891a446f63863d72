/*
 * Declares a TLS client that holds one connection at a time to an endpoint picked from a
 * configured list. It hands each received message to a message callback and reports its connect
 * state through a second callback. The private handlers form asynchronous chains that carry the
 * connection as a shared_ptr: connect walks the resolver results one entry at a time, then the
 * handshake runs, then a header read is followed by a body read of a given length. Sends queue
 * into waiting_writes_ and go out one write at a time. IsStale lets a completion from a replaced
 * connection be told apart from the current ssl_.
 */
#ifndef QRV_ENFORCEMENT_AGENT_COMMON_SSL_CLIENT_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_SSL_CLIENT_H_

#include "agent_config.pb.h"
#include "network_policy.pb.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "policy-enforcement/agent/common/message_buffer.h"

namespace quorvalis {
namespace enforcement_agent {

// The controller's TLS link to one enforcement front end at a time, chosen from the
// configured list. Every socket and timer operation runs on the client's strand.
class SSLClient {
 public:
  using MessageCallback = std::function<void(std::unique_ptr<MessageBuffer>)>;
  using ConnectedCallback = std::function<void(bool)>;

  struct ConnectionEndpoint {
    std::string address;
    std::string port;
  };

  SSLClient(const AgentConfig::Config& config, boost::asio::io_context* io_service,
            MessageCallback callback, ConnectedCallback on_connected_cb);
  virtual ~SSLClient();
  // Copying is refused; the std::mutex members already make an implicit copy ill-formed, so this
  // states it outright.
  SSLClient(const SSLClient&) = delete;
  SSLClient& operator=(const SSLClient&) = delete;

  virtual void Start();
  virtual void ShutDown();
  virtual void SendMessage(std::unique_ptr<MessageBuffer> buffer);
  virtual bool IsConnected() const;
  virtual void GetSSLStats(PolicyEnforcementProto::AgentStats* stats);
  virtual bool SetSSLParameters(boost::asio::ssl::context& context);

  bool PickNextEFE(const std::string& address, uint32_t port);
  std::string curEFEConnAddress();

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using Results = boost::asio::ip::tcp::resolver::results_type;
  using Timer = boost::asio::steady_timer;

  void DoStart();
  // results is shared so the resolved list outlives each pending connect, and next marks the entry
  // to try; together they let the chain resume at a later entry.
  void StartConnect(std::shared_ptr<Stream> conn, std::shared_ptr<Results> results,
                    Results::const_iterator next);
  void HandleConnect(std::shared_ptr<Stream> conn, std::shared_ptr<Results> results,
                     Results::const_iterator next, const boost::system::error_code& ec);
  void HandleHandshake(std::shared_ptr<Stream> conn, const boost::system::error_code& ec);
  void StartRead(std::shared_ptr<Stream> conn);
  // The header read carries no length; the body handler receives one, so the two reads run as a
  // pair in this order.
  void HandleReadHeader(std::shared_ptr<Stream> conn, const boost::system::error_code& ec);
  void HandleReadBody(std::shared_ptr<Stream> conn, uint32_t length,
                      const boost::system::error_code& ec);
  void DoSendMessage(std::shared_ptr<MessageBuffer> buffer);
  void StartWrite(std::shared_ptr<Stream> conn, std::shared_ptr<MessageBuffer> buffer);
  void HandleSendMessage(std::shared_ptr<Stream> conn, std::shared_ptr<MessageBuffer> buffer,
                         const boost::system::error_code& ec);
  // Timers are passed as shared_ptr so a timer stays alive while a wait on it is pending, even if
  // the member pointing to it is replaced.
  void CheckDeadlineTimer(std::shared_ptr<Timer> timer, const boost::system::error_code& ec);
  void TimedStart(std::shared_ptr<Timer> timer, const boost::system::error_code& ec);
  void Reconnect(std::shared_ptr<Stream> conn);
  void CloseConnection(std::shared_ptr<Stream> conn);
  void tearDown(std::shared_ptr<Stream> conn);
  void HandleShutdown(std::shared_ptr<Stream> conn, std::shared_ptr<Timer> deadline,
                      const boost::system::error_code& ec);
  // A completion of a connection that was torn down or replaced does nothing.
  bool IsStale(const std::shared_ptr<Stream>& conn) const;

  const AgentConfig::Config* config_;
  PolicyEnforcementProto::AgentStats stats_;
  boost::asio::io_context* io_service_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ssl::context context_;
  // The live connection; handlers receive their own conn and compare it against this one to drop
  // stale completions.
  std::shared_ptr<Stream> ssl_;
  std::shared_ptr<Timer> deadline_timer_;
  std::shared_ptr<Timer> retry_timer_;
  uint32_t attempts_ = 0;
  bool connected_ = false;
  bool closing_ = false;
  bool shut_down_ = false;
  uint32_t idle_seconds_ = 0;
  // mutable so the const IsConnected can lock it.
  mutable std::mutex state_mtx_;
  MessageCallback callback_;
  ConnectedCallback on_connected_cb_;
  // One fixed header buffer serves every read, so only one read may be pending at a time.
  uint8_t header_[kFrameHeaderLength] = {};
  std::unique_ptr<char[]> data_;
  std::vector<ConnectionEndpoint> endpoints_;
  int current_index_ = 0;
  bool imposed_ = false;
  std::mutex choice_mtx_;
  // Boost.Asio allows only one outstanding async write per stream, so further buffers wait here
  // while writing_ is set.
  std::deque<std::shared_ptr<MessageBuffer>> waiting_writes_;
  bool writing_ = false;  // a write is in progress on the current connection
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_SSL_CLIENT_H_
