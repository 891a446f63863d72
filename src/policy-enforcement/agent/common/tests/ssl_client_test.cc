/*
 * Runs an SSLClient against TestEfe TLS servers on loopback, using certificates from
 * qrv_test::TestPki. The fixture writes the client config and starts the client on two io_
 * threads. The client's callbacks store each frame body and count link ups and downs under mtx_,
 * signalling cv_. WaitFor waits on those records, and WaitStat polls the client's counters into
 * totals_. StopClient has to run before the io_context is destroyed, and TearDown calls it. After
 * a stop, starting again needs io_.restart() and a new work guard.
 */
#include "policy-enforcement/agent/common/ssl_client.h"

#include "enforcement_control.pb.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/common/tests/test_efe.h"
#include "test_pki.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using PolicyEnforcementProto::AgentStats;
using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::EFEToAgent;

std::string Serialize(const google::protobuf::Message& m) { return m.SerializeAsString(); }

// A registration response with status false that carries efe_info. The client treats this as a
// redirect to that address and port.
std::string Redirect(const std::string& address, uint32_t port) {
  EFEToAgent m;
  m.mutable_registration_response()->set_status(false);
  m.mutable_registration_response()->mutable_efe_info()->set_ip_address(address);
  m.mutable_registration_response()->mutable_efe_info()->set_port(port);
  return Serialize(m);
}

// A small message that is told apart only by its version, used to check content and order.
std::string Versioned(uint64_t version) {
  EFEToAgent m;
  m.set_network_policy_config_version(version);
  return Serialize(m);
}

class SSLClientTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    pki_ = std::make_unique<qrv_test::TestPki>(dir_.string());
    pki_->Issue("efe", "IP:127.0.0.1");
    pki_->Issue("agent", "DNS:agent.test");
    config_.set_ca_cert_file(pki_->ca_file());
    config_.set_client_cert_file(pki_->cert_file("agent"));
    config_.set_client_key_file(pki_->key_file("agent"));
    // Small retry settings keep reconnects quick. A keep-alive of 60 is longer than any test
    // waits, unless a test lowers it.
    config_.set_sleep_retry_ssl(1);
    config_.set_max_conn_retries_per_efe(1);
    config_.set_max_efe_keep_alive_time(60);
  }
  // The client stops before the base class removes the directory that holds its certificate files.
  void TearDown() override {
    StopClient();
    TempDirTest::TearDown();
  }

  // Each call appends one endpoint, so call order is config order. It must come before
  // StartClient, which hands config_ to the client.
  std::unique_ptr<TestEfe> NewEfe(const std::string& name = "efe") {
    auto efe = std::make_unique<TestEfe>(pki_->cert_file(name), pki_->key_file(name),
                                         pki_->ca_file());
    auto* c = config_.add_efe_connections()->mutable_endpoint();
    c->set_address("127.0.0.1");
    c->set_port_str(std::to_string(efe->port()));
    return efe;
  }
  void StartClient() {
    client_ = std::make_unique<SSLClient>(
        config_, &io_,
        [this](std::unique_ptr<MessageBuffer> m) {
          std::lock_guard<std::mutex> lock(mtx_);
          // The stored text is the body only; the first kFrameHeaderLength bytes are skipped.
          messages_.emplace_back(m->data + kFrameHeaderLength, m->length);
          cv_.notify_all();
        },
        [this](bool up) {
          std::lock_guard<std::mutex> lock(mtx_);
          ++(up ? ups_ : downs_);
          cv_.notify_all();
        });
    // The work guard keeps io_.run() from returning while the client has nothing queued yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    client_->Start();
  }
  // The client is shut down and the work guard released first, so io_ can run out of work by
  // itself. Only after a 10-second grace period does io_.stop() force it, after which the threads
  // can be joined. io_ stays stopped afterwards.
  void StopClient() {
    if (!client_) return;
    client_->ShutDown();
    work_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    client_.reset();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mtx_);
    // Waits up to a minute. pred is called with mtx_ held, so it may read messages_, ups_ and
    // downs_.
    return cv_.wait_for(lock, std::chrono::minutes(1), pred);
  }
  // Waits until a counter, summed over the client's reports, reaches at least min.
  uint32_t WaitStat(uint32_t (AgentStats::*field)() const, uint32_t min) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      AgentStats s;
      client_->GetSSLStats(&s);
      const auto* d = AgentStats::descriptor();
      const auto* r = s.GetReflection();
      // Every uint32 field of the report is added, not only the awaited one. Later checks can then
      // read other counters from totals_.
      for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_UINT32) continue;
        r->SetUInt32(&totals_, f, r->GetUInt32(totals_, f) + r->GetUInt32(s, f));
      }
      // Also returns on timeout with the current total. An equality check therefore catches both a
      // shortfall and an excess; for example, waiting for 3 but seeing 4 returns 4.
      if ((totals_.*field)() >= min || std::chrono::steady_clock::now() > until) {
        return (totals_.*field)();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<qrv_test::TestPki> pki_;
  AgentConfig::Config config_;
  boost::asio::io_context io_;
  // The guard is optional so that StopClient can reset it and a test can emplace a new one.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<SSLClient> client_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  int ups_ = 0;
  int downs_ = 0;
  // Counters summed over every WaitStat call since the last Clear.
  AgentStats totals_;
};

TEST_F(SSLClientTest, ExchangesFramesBothWaysWithMutualTls) {
  auto efe = NewEfe();
  StartClient();
  auto conn = efe->Accept();
  ASSERT_TRUE(conn && conn->handshake_ok);
  ASSERT_TRUE(WaitFor([&] { return ups_ == 1; }));
  EXPECT_TRUE(client_->IsConnected());

  ASSERT_TRUE(conn->WriteFrame(Versioned(7)));
  EFEToAgent big;
  // The field overhead brings the serialized size to exactly kMaxMessageLength, as the next
  // assertion confirms. This is the largest frame the client must accept.
  big.set_serialized_network_policy_config(std::string(kMaxMessageLength - 5, 'p'));
  ASSERT_EQ(big.ByteSizeLong(), kMaxMessageLength);
  ASSERT_TRUE(conn->WriteFrame(Serialize(big)));
  ASSERT_TRUE(WaitFor([&] { return messages_.size() == 2; }));
  EXPECT_EQ(messages_[0], Versioned(7));
  EXPECT_EQ(messages_[1].size(), kMaxMessageLength);

  AgentToEFE report;
  report.set_uuid("agent-uuid");
  // Three reports carry error values 0, 1 and 2, so the reader can check they arrive in send
  // order.
  for (int i = 0; i < 3; ++i) {
    report.set_signing_cert_validate_error(static_cast<uint32_t>(i));
    const std::string body = Serialize(report);
    client_->SendMessage(std::make_unique<MessageBuffer>(body.data(), body.size()));
  }
  for (uint32_t i = 0; i < 3; ++i) {
    std::string got;
    ASSERT_TRUE(conn->ReadFrame(&got));
    AgentToEFE parsed;
    ASSERT_TRUE(parsed.ParseFromString(got));
    EXPECT_EQ(parsed.uuid(), "agent-uuid");
    EXPECT_EQ(parsed.signing_cert_validate_error(), i);  // in order
  }
  EXPECT_EQ(WaitStat(&AgentStats::ssl_efe_num_message_sent_success, 3), 3u);
  EXPECT_EQ(totals_.ssl_efe_num_message_rcvd(), 4u);  // header and body of each
  EXPECT_EQ(totals_.ssl_num_handshake_success(), 1u);
  EXPECT_EQ(totals_.ssl_efe_num_bad_message_rcvd(), 0u);
}

TEST_F(SSLClientTest, BadHeaderDropsLinkAndRetries) {
  auto efe = NewEfe();
  StartClient();
  // One header is zero and one is just past the maximum. Each must drop the link, and the third
  // accept shows the client reconnects after both.
  const uint32_t headers[] = {0, kMaxMessageLength + 1};
  for (uint32_t h : headers) {
    auto conn = efe->Accept();
    ASSERT_TRUE(conn && conn->handshake_ok) << h;
    ASSERT_TRUE(conn->WriteRaw(EfeConn::Header(h)));
    EXPECT_TRUE(conn->WaitClosed()) << h;
  }
  auto again = efe->Accept();
  ASSERT_TRUE(again && again->handshake_ok);
  EXPECT_EQ(WaitStat(&AgentStats::ssl_efe_num_bad_message_rcvd, 2), 2u);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SSLClientTest, MovesRoundRobinThroughThreeFrontEnds) {
  auto a = NewEfe();
  auto b = NewEfe();
  auto c = NewEfe();
  const std::vector<TestEfe*> efes = {a.get(), b.get(), c.get()};
  StartClient();
  std::unique_ptr<EfeConn> conn;
  // The first connection may reach any of the three front ends. After that, each dropped link must
  // move to the next one in config order; for example, first 1 gives 2, 0, 1.
  const int first = AcceptAny(efes, &conn);
  ASSERT_GE(first, 0);
  for (int step = 1; step <= 3; ++step) {
    conn.reset();  // the front end goes away without closing TLS
    const int next = AcceptAny(efes, &conn);
    EXPECT_EQ(next, (first + step) % 3) << step;
    ASSERT_TRUE(conn && conn->handshake_ok);
  }
}

TEST_F(SSLClientTest, FollowsRedirectToConfiguredFrontEndOnly) {
  config_.set_max_conn_retries_per_efe(5);
  auto a = NewEfe();
  auto b = NewEfe();
  auto c = NewEfe();
  const std::vector<TestEfe*> efes = {a.get(), b.get(), c.get()};
  StartClient();
  std::unique_ptr<EfeConn> conn;
  const int first = AcceptAny(efes, &conn);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(conn->handshake_ok);
  // The target is two ahead of the current front end, so plain round robin, which goes to first +
  // 1, cannot explain reaching it.
  const int target = (first + 2) % 3;
  ASSERT_TRUE(conn->WriteFrame(Redirect("127.0.0.1", efes[target]->port())));
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(AcceptAny(efes, &conn), target);
  ASSERT_TRUE(conn->handshake_ok);
  EXPECT_EQ(WaitStat(&AgentStats::ssl_num_efe_redirect_rcvd, 1), 1u);

  // Unknown front end: dropped, the link stays and reading goes on.
  ASSERT_TRUE(conn->WriteFrame(Redirect("127.0.0.1", 1)));
  ASSERT_TRUE(conn->WriteFrame(Versioned(9)));
  EFEToAgent accepted;
  accepted.mutable_registration_response()->set_status(true);
  ASSERT_TRUE(conn->WriteFrame(Serialize(accepted)));
  ASSERT_TRUE(WaitFor([&] { return messages_.size() == 2; }));
  EXPECT_EQ(messages_[0], Versioned(9));
  EXPECT_EQ(messages_[1], Serialize(accepted));
  // One up per handshake. The redirect to the unknown port did not drop the link, and only the
  // accepted response was delivered next to the version message.
  EXPECT_EQ(ups_, 2);
}

TEST_F(SSLClientTest, SilentLinkIsDroppedAfterKeepAliveTime) {
  // With a keep-alive of 1 and no frames from the front end, the client ends the link itself and
  // reconnects.
  config_.set_max_efe_keep_alive_time(1);
  auto efe = NewEfe();
  StartClient();
  auto conn = efe->Accept();
  ASSERT_TRUE(conn && conn->handshake_ok);
  EXPECT_TRUE(conn->WaitClosed());
  auto again = efe->Accept();
  ASSERT_TRUE(again && again->handshake_ok);
  EXPECT_TRUE(WaitFor([&] { return downs_ >= 1 && ups_ == 2; }));
}

TEST_F(SSLClientTest, RefusesFrontEndOfOtherCaOtherNameOrExpired) {
  // The second authority gets its own directory so its files do not overwrite the trusted ones.
  std::filesystem::create_directory(dir_ / "other");
  qrv_test::TestPki other((dir_ / "other").string());
  other.Issue("efe", "IP:127.0.0.1");
  pki_->Issue("efe_wrong_ip", "IP:127.0.0.2");
  pki_->Issue("efe_dns", "DNS:efe.test");
  // Valid from two days ago until one day ago, in seconds.
  pki_->Issue("efe_expired", "IP:127.0.0.1", -2 * 86400, -86400);
  struct Case {
    std::string cert;
    std::string key;
    const char* why;  // OpenSSL's verify result, logged
  } cases[] = {
      // The other authority has the same name: the signature is what fails.
      {other.cert_file("efe"), other.key_file("efe"), "certificate signature failure"},
      {pki_->cert_file("efe_wrong_ip"), pki_->key_file("efe_wrong_ip"), "IP address mismatch"},
      {pki_->cert_file("efe_dns"), pki_->key_file("efe_dns"), "IP address mismatch"},
      {pki_->cert_file("efe_expired"), pki_->key_file("efe_expired"), "certificate has expired"},
  };
  for (const auto& c : cases) {
    // Each case starts from one endpoint and zeroed counters, so the failure count is exactly 1.
    config_.clear_efe_connections();
    totals_.Clear();
    TestEfe efe(c.cert, c.key, pki_->ca_file());
    auto* e = config_.add_efe_connections()->mutable_endpoint();
    e->set_address("127.0.0.1");
    e->set_port_str(std::to_string(efe.port()));
    LogCapture log;
    StartClient();
    auto conn = efe.Accept();
    ASSERT_TRUE(conn) << c.cert;
    EXPECT_FALSE(conn->handshake_ok) << c.cert;
    EXPECT_EQ(WaitStat(&AgentStats::ssl_num_handshake_failed, 1), 1u) << c.cert;
    EXPECT_TRUE(log.HasError(c.why)) << c.cert;
    StopClient();
    // ups_ is never reset, so this also confirms that no earlier case brought a link up.
    EXPECT_EQ(ups_, 0) << c.cert;
    // StopClient leaves io_ stopped and without a guard; both are renewed so the next case's
    // threads keep running.
    io_.restart();
    work_.emplace(io_.get_executor());
  }
}

TEST_F(SSLClientTest, ShutDownEndsLinkAndLaterCallsDoNothing) {
  auto efe = NewEfe();
  StartClient();
  auto conn = efe->Accept();
  ASSERT_TRUE(conn && conn->handshake_ok);
  ASSERT_TRUE(WaitFor([&] { return ups_ == 1; }));
  client_->ShutDown();
  EXPECT_TRUE(conn->WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return downs_ == 1; }));
  EXPECT_FALSE(client_->IsConnected());
  AgentStats s;
  s.set_uptime(5);
  // After ShutDown, the report is left untouched: uptime stays 5 and no counter is added.
  client_->GetSSLStats(&s);
  AgentStats expected;
  expected.set_uptime(5);
  EXPECT_EQ(Serialize(s), Serialize(expected));
  const std::string body = Versioned(1);
  // A send after shutdown must return without effect; the test passes if it does not crash.
  client_->SendMessage(std::make_unique<MessageBuffer>(body.data(), body.size()));
}

TEST_F(SSLClientTest, UnreadableCertificateEndsProcessWithOne) {
  NewEfe();
  config_.set_client_cert_file((dir_ / "missing.crt").string());
  // The constructor runs in a child process, which must exit with code 1 and print a line matching
  // the pattern.
  EXPECT_EXIT(SSLClient(config_, &io_, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "Failed to set SSL certificate: .*file path: .*missing.crt");
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
