// The TLS channel against a TLS collector made in the test, with certificates the test generates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "export_peers.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/tls_channel.h"
#include "sensor/common/transport.h"

using export_test::TestCerts;
using export_test::TlsServer;

namespace {

// One TLS context serves the whole process, so every test uses the same CA and client certificate.
TestCerts *g_certs = nullptr;
qrv_test::TempDir *g_dir = nullptr;

class TlsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    g_dir = new qrv_test::TempDir;
    g_certs = new TestCerts(g_dir->path());
    sensor_conf.cert_path = strdup(g_certs->ca.c_str());
    sensor_conf.client_cert_path = strdup(g_certs->client_cert.c_str());
    sensor_conf.client_key_path = strdup(g_certs->client_key.c_str());
    sensor_conf.ssl_check_cn = 1;
    sensor_conf.ssl_allow_self_signed = 0;
  }
  void TearDown() override {
    delete g_certs;
    delete g_dir;
  }
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_certs->ok) {
      GTEST_SKIP() << "the openssl command could not make the test certificates";
    }
    sensor_conf.ssl_check_cn = 1;
    sensor_conf.ssl_allow_self_signed = 0;
  }
  void TearDown() override {
    if (ch_ != nullptr) {
      EXPECT_EQ(close_transport(ch_), 0);
    }
  }
  // Connects a new "ssl" channel; returns the connect result. The wait is generous: a loaded
  // machine may delay the handshake, and a refused peer ends the connect at once anyway.
  int connect_to(const TlsServer &server, const char *host = "127.0.0.2") {
    if (ch_ != nullptr) {
      close_transport(ch_);
    }
    ch_ = open_transport("ssl");
    return transport_connect(ch_, host, server.port_text().c_str(), 10000000);
  }
  channel *ch_ = nullptr;
};

TEST_F(TlsTest, VerifiedCollectorReceivesLengthPrefixedMessages) {
  TlsServer server(g_certs->server_cert, g_certs->server_key, g_certs->ca);
  ASSERT_TRUE(server.listening());
  ASSERT_EQ(connect_to(server), 1);
  EXPECT_EQ(ch_->state, TRANSPORT_STATE_CONNECTED);
  // Two stream messages: each a 4-byte host-order length followed by the bytes.
  std::string frames;
  for (std::string body : {std::string("first message"), std::string(5000, 'z')}) {
    uint32_t len = static_cast<uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char *>(&len), 4);
    frame += body;
    EXPECT_EQ(transport_send(ch_, frame.data(), frame.size(), 10000), static_cast<long>(frame.size()));
    frames += frame;
  }
  ASSERT_TRUE(export_test::wait_until([&] { return server.data().size() >= frames.size(); }, 30000));
  EXPECT_EQ(server.data(), frames);
  auto parts = export_test::split_frames(server.data());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "first message");
  EXPECT_EQ(server.handshakes(), 1);
}

TEST_F(TlsTest, HostNameIsCheckedAgainstSubjectAltName) {
  TlsServer server(g_certs->server_cert, g_certs->server_key, g_certs->ca, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  ASSERT_EQ(connect_to(server, "localhost"), 1);
}

struct PeerCase {
  const char *name;
  std::string TestCerts::*cert;
  std::string TestCerts::*key;
  uint32_t allow_self_signed;
  uint32_t check_cn;
  int expected;
};

class TlsPeerTest : public TlsTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(TlsPeerTest, PeerVerdict) {
  const PeerCase &c = GetParam();
  sensor_conf.ssl_allow_self_signed = c.allow_self_signed;
  sensor_conf.ssl_check_cn = c.check_cn;
  TlsServer server(g_certs->*c.cert, g_certs->*c.key, g_certs->ca);
  ASSERT_TRUE(server.listening());
  int r = connect_to(server);
  EXPECT_EQ(r, c.expected);
  if (c.expected == 1) {
    EXPECT_EQ(ch_->state, TRANSPORT_STATE_CONNECTED);
  } else {
    EXPECT_EQ(ch_->state, TRANSPORT_STATE_INIT);
    // A refused peer gets no data, and no reconnect within 3 s.
    EXPECT_EQ(transport_send(ch_, "data", 4, 10000), -1);
    EXPECT_EQ(ch_->state, TRANSPORT_STATE_INIT);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsPeerTest,
    ::testing::Values(
        PeerCase{"unknown_ca_refused", &TestCerts::rogue_cert, &TestCerts::rogue_key, 0, 1, -1},
        PeerCase{"unknown_ca_allowed_when_set", &TestCerts::rogue_cert, &TestCerts::rogue_key, 1, 1, 1},
        PeerCase{"self_signed_refused", &TestCerts::self_signed_cert, &TestCerts::self_signed_key, 0, 1, -1},
        PeerCase{"self_signed_allowed_when_set", &TestCerts::self_signed_cert, &TestCerts::self_signed_key, 1, 1, 1},
        // The subject CN equals the address, but the alternative names do not: refused.
        PeerCase{"cn_alone_does_not_name_the_peer", &TestCerts::wrong_name_cert, &TestCerts::wrong_name_key, 0, 1,
                 -1},
        PeerCase{"wrong_name_allowed_without_name_check", &TestCerts::wrong_name_cert, &TestCerts::wrong_name_key, 0,
                 0, 1},
        // Allowing self-signed peers still checks the name.
        PeerCase{"wrong_name_refused_with_self_signed_allowed", &TestCerts::wrong_name_cert,
                 &TestCerts::wrong_name_key, 1, 1, -1}),
    [](const ::testing::TestParamInfo<PeerCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(TlsTest, ReconnectsAfterCollectorRestart) {
  auto server = std::make_unique<TlsServer>(g_certs->server_cert, g_certs->server_key, g_certs->ca);
  ASSERT_TRUE(server->listening());
  int port = server->port();
  ASSERT_EQ(connect_to(*server), 1);
  uint32_t len = 3;
  std::string frame(reinterpret_cast<const char *>(&len), 4);
  frame += "one";
  EXPECT_GT(transport_send(ch_, frame.data(), frame.size(), 10000), 0);
  ASSERT_TRUE(export_test::wait_until([&] { return server->data().size() == frame.size(); }, 30000));
  server.reset();
  server = std::make_unique<TlsServer>(g_certs->server_cert, g_certs->server_key, g_certs->ca, "127.0.0.2", port);
  ASSERT_TRUE(server->listening());
  // Sends fail once the old connection is found dead; the channel reconnects at most every 3 s.
  bool delivered = export_test::wait_until(
      [&] {
        transport_send(ch_, frame.data(), frame.size(), 10000);
        return !server->data().empty();
      },
      30000);
  ASSERT_TRUE(delivered);
  auto parts = export_test::split_frames(server->data());
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0], "one");
  EXPECT_GE(transport_stats.total_reconnects, 1u);
}

TEST_F(TlsTest, HandshakeStillInProgressIsContinuedByLaterSends) {
  // A peer that accepts the connection but does not answer the handshake (yet).
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof(sa);
  getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin_port));
  ch_ = open_transport("ssl");
  EXPECT_EQ(transport_connect(ch_, "127.0.0.2", port.c_str(), 50000), 0);
  EXPECT_EQ(ch_->state, TRANSPORT_STATE_CONNECTING);
  EXPECT_EQ(transport_send(ch_, "x", 1, 10000), -1);
  EXPECT_EQ(ch_->state, TRANSPORT_STATE_CONNECTING);
  // The peer goes away: the continued handshake fails and the channel falls back to INIT.
  int c = accept(lfd, nullptr, nullptr);
  close(c);
  close(lfd);
  EXPECT_TRUE(export_test::wait_until(
      [&] {
        transport_send(ch_, "x", 1, 10000);
        return ch_->state == TRANSPORT_STATE_INIT;
      },
      60000));
}

TEST_F(TlsTest, UnreachableCollectorFailsWithoutBlocking) {
  // A port held bound but not listening for the whole test, so no other test can take it: the
  // connect is refused. A freed port could be taken by a parallel test's listener.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  // The refusal ends the wait, not the time limit; a busy host may be slow to deliver the reset.
  constexpr long kLimitUs = 60000000;
  ch_ = open_transport("ssl");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport_connect(ch_, "127.0.0.2", port.c_str(), kLimitUs), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::microseconds(kLimitUs / 2));
  EXPECT_EQ(ch_->state, TRANSPORT_STATE_INIT);
  close(held);
}

// A client key that does not belong to the client certificate is refused with -2 and OpenSSL's
// reason when the context is made, before any connect (the entry then ends with a failure status).
TEST_F(TlsTest, MismatchedClientKeyIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sensor_conf.client_key_path = strdup(g_certs->rogue_key.c_str());
        log_output = LOG_OUTPUT_STDOUT;
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
        int result = init_ssl_context();
        fflush(nullptr);
        _exit(-result);
      },
      ::testing::ExitedWithCode(2), "SSL_CTX_check_private_key.*\n.*do not match");
}

}  // namespace

namespace {

std::string length_prefixed(const std::string &body) {
  uint32_t len = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char *>(&len), 4) + body;
}

// A collector that stops reading fills the channel's buffer: from then on a batch is refused whole
// and counted, never cut; every batch taken arrives whole once the collector reads again and the
// channel is shut down in order.
TEST_F(TlsTest, StalledCollectorGetsWholeFramesAndRefusedBatchesAreCounted) {
  TlsServer server(g_certs->server_cert, g_certs->server_key, g_certs->ca);
  ASSERT_TRUE(server.listening());
  server.read_slowly(-1);
  ASSERT_EQ(connect_to(server), 1);
  const std::string frame = length_prefixed(std::string(60000, 'f'));
  int accepted = 0;
  int refused = 0;
  // Far more than the channel's buffer and the socket buffers of loopback together.
  for (int i = 0; i < 1000 && refused < 3; i++) {
    long r = transport_send_records(ch_, frame.data(), frame.size(), 1000, 3);
    if (r == static_cast<long>(frame.size())) {
      accepted++;
    } else {
      ASSERT_EQ(r, 0) << "a frame was cut or the channel failed";
      refused++;
    }
  }
  ASSERT_EQ(refused, 3);
  EXPECT_EQ(ch_->state, TRANSPORT_STATE_CONNECTED);
  lock_transport_cs(ch_);
  EXPECT_EQ(ch_->records_sent, 3u * static_cast<unsigned>(accepted));
  EXPECT_EQ(ch_->records_dropped, 9u);
  unlock_transport_cs(ch_);
  server.read_slowly(0);
  EXPECT_EQ(shutdown_transport(ch_, 60000000), 9u);
  lock_transport_cs(ch_);
  EXPECT_EQ(ch_->records_sent, 3u * static_cast<unsigned>(accepted));
  unlock_transport_cs(ch_);
  ASSERT_TRUE(export_test::wait_until([&] { return server.finished_sessions() > 0; }, 60000));
  bool complete = false;
  auto frames = export_test::split_frames(server.data(), &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(frames.size(), static_cast<size_t>(accepted));
}

// A collector that went away: the next batch fails at once and its records are counted and said.
TEST_F(TlsTest, BatchForACollectorThatDiedIsCountedAndLogged) {
  TlsServer server(g_certs->server_cert, g_certs->server_key, g_certs->ca);
  ASSERT_TRUE(server.listening());
  server.close_after_handshake();
  ASSERT_EQ(connect_to(server), 1);
  ASSERT_TRUE(export_test::wait_until([&] { return server.finished_sessions() > 0; }, 60000));
  const std::string frame = length_prefixed("batch");
  sensor_test::StdoutCapture cap;
  EXPECT_EQ(transport_send_records(ch_, frame.data(), frame.size(), 1000, 7), -1);
  std::string out = cap.Finish();
  lock_transport_cs(ch_);
  EXPECT_EQ(ch_->records_sent, 0u);
  EXPECT_EQ(ch_->records_dropped, 7u);
  unlock_transport_cs(ch_);
  EXPECT_NE(out.find("collector ssl://127.0.0.2:" + server.port_text() + ": records dropped: send failed"),
            std::string::npos)
      << out;
}

}  // namespace
