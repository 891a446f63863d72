// TLS transport with OpenSSL 3. The peer is verified after the handshake: its chain against the
// configured CA and its name with OpenSSL's host or IP check.
#include "sensor/common/tls_channel.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/transport.h"

// The transport entry points this file provides, registered under the name "ssl". Each
// connection's opaque pointer is the tls_conn created by ssl_connect.
const transport_ops ssl_ops = {bio_ssl_write, bio_ssl_read, ssl_connect, ssl_reconnect, ssl_close, nullptr,
                               ssl_pending,   ssl_shutdown, "ssl"};

namespace {

// One context is shared by every connection. init_ssl_context sets it at most once, under
// s_ssl_ctx_mutex, and the flag is set only after the context is fully set up.
SSL_CTX *s_ssl_ctx = nullptr;
bool s_ssl_ctx_initialized = false;
std::mutex s_ssl_ctx_mutex;

// What the chain check reported during one handshake.
struct peer_verdict {
  // Each field holds an X509_V_ERR code, and 0 means none was seen. ssl_do_connect clears all
  // three before a fresh handshake, and check_peer reads them once the handshake has finished.
  long untrusted_error = 0;  // chain does not end in our CA (self-signed or unknown issuer)
  long name_error = 0;       // host name or IP address does not match
  long other_error = 0;      // anything else: expired, bad signature, ...
};

// Allocated by ssl_connect and freed by ssl_close, which also frees the BIO chain and the write
// buffer. The pending bytes are out[out_off, out_off + out_len), in a buffer of
// SSL_WRITE_BUFFER_SIZE bytes.
struct tls_conn {
  BIO *bio = nullptr;  // head of the chain: ssl -> connect
  SSL *ssl = nullptr;
  // snprintf cuts the hostname to 255 characters. This copy feeds SNI, the expected-name check and
  // log lines.
  char host[256] = {};
  peer_verdict verdict;
  // Write buffer: frames are taken whole or not at all, so a slow peer never gets half a frame.
  uint8_t *out = nullptr;
  size_t out_off = 0;
  size_t out_len = 0;
};

// These codes mean the chain does not reach a trusted anchor. check_peer forgives them only when
// ssl_allow_self_signed is 1.
bool is_untrusted_chain_error(int err) {
  switch (err) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

// Records every problem of the chain and lets the handshake finish; the verdict is taken after it.
int record_verify_result(int preverify_ok, X509_STORE_CTX *store) {
  // A certificate that passed needs no record.
  if (preverify_ok) {
    return 1;
  }
  // The SSL is found through the store's ex data, and the tls_conn through the app data that
  // ssl_connect attached.
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *conn = ssl == nullptr ? nullptr : static_cast<tls_conn *>(SSL_get_app_data(ssl));
  if (conn == nullptr) {
    // With no tls_conn there is nowhere to record the problem, so this certificate is reported as
    // failed.
    return 0;
  }
  int err = X509_STORE_CTX_get_error(store);
  // A later name or untrusted error replaces an earlier one, while other_error keeps the first.
  // For example, an expired leaf followed by a bad signature leaves the expired code.
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    conn->verdict.name_error = err;
  } else if (is_untrusted_chain_error(err)) {
    conn->verdict.untrusted_error = err;
  } else if (conn->verdict.other_error == 0) {
    conn->verdict.other_error = err;
  }
  // Returning 1 keeps the handshake going, and the verdict is settled in check_peer.
  return 1;
}

// Every choice uses TLS_client_method. A configured protocol pins both the minimum and maximum to
// one version, so "tls1_2" sets both to TLS1_2_VERSION. A null value or "ssl23" leaves both at 0,
// meaning no pin, and unknown text logs a warning and also leaves no pin.
const SSL_METHOD *get_ssl_method(int *min_version, int *max_version) {
  *min_version = 0;
  *max_version = 0;
  const char *p = sensor_conf.ssl_protocol;
  if (p == nullptr) {
    return TLS_client_method();
  }
  if (strcmp(p, "tls1") == 0) {
    *min_version = *max_version = TLS1_VERSION;
  } else if (strcmp(p, "tls1_1") == 0) {
    *min_version = *max_version = TLS1_1_VERSION;
  } else if (strcmp(p, "tls1_2") == 0) {
    *min_version = *max_version = TLS1_2_VERSION;
  } else if (strcmp(p, "ssl3") == 0) {
    *min_version = *max_version = SSL3_VERSION;
  } else if (strcmp(p, "ssl23") != 0) {
    pr_level(LOG_LVL_WARN, "Invalid ssl_method %s. Using tls instead.\n", p);
  }
  return TLS_client_method();
}

// Returns "" for a null BIO or a missing hostname, so print_ssl_errors can be called before any
// connection exists.
const char *conn_host(BIO *bio) {
  if (bio == nullptr) {
    return "";
  }
  BIO *cbio = BIO_find_type(bio, BIO_TYPE_CONNECT);
  const char *host = cbio == nullptr ? nullptr : BIO_get_conn_hostname(cbio);
  return host == nullptr ? "" : host;
}

int conn_fd(tls_conn *conn) {
  BIO *cbio = BIO_find_type(conn->bio, BIO_TYPE_CONNECT);
  // fd starts at -1, so it stays -1 when no connect BIO is found.
  int fd = -1;
  if (cbio != nullptr) {
    BIO_get_fd(cbio, &fd);
  }
  return fd;
}

// Waits until the pending connect or handshake step can go on; 1 ready, 0 not yet, -1 socket error.
int bio_is_ready(tls_conn *conn, long wait_us) {
  // Before the connect BIO has opened its socket there is nothing to wait on.
  int fd = conn_fd(conn);
  if (fd < 0) {
    return 1;  // no socket yet: the connect step creates it
  }
  pollfd pfd{};
  pfd.fd = fd;
  // Waits for whichever direction the pending BIO step wants.
  pfd.events = BIO_should_read(conn->bio) ? POLLIN : POLLOUT;
  // This splits microseconds into seconds and nanoseconds: 2500000 us becomes {2, 500000000}.
  timespec ts{wait_us / 1000000, (wait_us % 1000000) * 1000};
  int n = ppoll(&pfd, 1, &ts, nullptr);
  if (n == 0) {
    return 0;
  }
  // An error or invalid descriptor counts as a failure even when poll reports readiness. Other
  // events, such as a hangup, return 1 and leave the next BIO call to report the failure.
  if (n < 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0) {
    return -1;
  }
  return 1;
}

// The result turns negative once the deadline has passed, and callers treat <= 0 as expired.
long remaining_us(const timespec &deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000000L + (deadline.tv_nsec - now.tv_nsec) / 1000;
}

timespec deadline_after(long timeout_us) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += timeout_us / 1000000;
  t.tv_nsec += (timeout_us % 1000000) * 1000;
  // Normalises the nanoseconds. For example, 900000000 ns plus 200000 us gives 1100000000 ns,
  // which becomes one more second and 100000000 ns.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Hands buffered bytes to TLS until all are out or the socket is full: 1 all out, 0 some left, -1 failed.
int write_out(tls_conn *conn) {
  while (conn->out_len > 0) {
    // BIO_write takes an int length, so larger counts are capped and the loop sends the rest.
    int want = conn->out_len > 0x7fffffff ? 0x7fffffff : static_cast<int>(conn->out_len);
    int n = BIO_write(conn->bio, conn->out + conn->out_off, want);
    if (n > 0) {
      // With partial writes enabled, n may be less than want, and the loop goes on from the new
      // offset.
      conn->out_off += static_cast<size_t>(n);
      conn->out_len -= static_cast<size_t>(n);
      continue;
    }
    // A retry means the socket or TLS layer is full for now, so the bytes stay queued.
    if (BIO_should_retry(conn->bio)) {
      return 0;
    }
    print_ssl_errors(conn->bio, "BIO_write");
    return -1;
  }
  // The offset returns to 0 only once the buffer is empty, so the next frame starts at the front.
  conn->out_off = 0;
  return 1;
}

// write_out, waiting up to timeout_us for the socket to take the rest.
int write_out_within(tls_conn *conn, long timeout_us) {
  // A single deadline covers every round, however many partial writes occur.
  timespec deadline = deadline_after(timeout_us);
  for (;;) {
    int r = write_out(conn);
    long left = remaining_us(deadline);
    // Returns 1 when all bytes are out, -1 on failure, or 0 when time runs out with bytes still
    // queued.
    if (r != 0 || left <= 0) {
      return r;
    }
    // A wait that times out returns 0 and loops back, and then the expired deadline ends the loop.
    if (bio_is_ready(conn, left) < 0) {
      return -1;
    }
  }
}

// True when the peer has closed its side or the connection failed: a frame written now would be lost.
bool peer_gone(tls_conn *conn) {
  int fd = conn_fd(conn);
  if (fd < 0) {
    return false;
  }
  // A zero-timeout poll never blocks. POLLRDHUP reports the peer's end of stream even when no data
  // has been read.
  pollfd pfd{fd, POLLRDHUP, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Leaves an empty string when there is no peer certificate. The name is cut to fit out_size and is
// only used in the mismatch log line.
void peer_common_name(SSL *ssl, char *out, size_t out_size) {
  out[0] = '\0';
  X509 *cert = SSL_get0_peer_certificate(ssl);
  if (cert != nullptr) {
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, out, static_cast<int>(out_size));
  }
}

// The verdict on the peer after a completed handshake: 1 accepted, -1 refused.
int check_peer(tls_conn *conn) {
  // The order matters: a missing certificate or any other chain error always refuses the peer, and
  // untrusted chains pass only when ssl_allow_self_signed is exactly 1. The name is judged last
  // and only when ssl_check_cn is nonzero. For example, a self-signed peer with the allowance on
  // and a mismatched name is still refused when the name check is on.
  if (SSL_get0_peer_certificate(conn->ssl) == nullptr) {
    pr_level(LOG_LVL_ERR, "No peer cert\n");
    return -1;
  }
  const peer_verdict &v = conn->verdict;
  if (v.other_error != 0) {
    pr_level(LOG_LVL_ERR, "Certificate verification error: %ld\n", v.other_error);
    return -1;
  }
  if (v.untrusted_error != 0 && sensor_conf.ssl_allow_self_signed != 1) {
    pr_level(LOG_LVL_ERR, "Certificate verification error: %ld\n", v.untrusted_error);
    return -1;
  }
  if (sensor_conf.ssl_check_cn == 0) {
    return 1;
  }
  if (v.name_error != 0) {
    char cn[257];
    peer_common_name(conn->ssl, cn, sizeof(cn));
    pr_level(LOG_LVL_WARN, "CN not matching %s/%s\n", conn->host, cn);
    return -1;
  }
  return 1;
}

// Asks OpenSSL to check the peer's name: subject alternative names first, an IP literal as an address.
void set_peer_name_check(tls_conn *conn) {
  unsigned char addr[16];
  // addr has room for an IPv6 address, and either family counts as an IP literal.
  bool is_ip = inet_pton(AF_INET, conn->host, addr) == 1 || inet_pton(AF_INET6, conn->host, addr) == 1;
  if (!is_ip) {
    // SNI carries host names only, so it is not sent for IP literals.
    SSL_set_tlsext_host_name(conn->ssl, conn->host);
  }
  // With the check off, no expected name is set, so verification cannot record a name error.
  if (sensor_conf.ssl_check_cn == 0) {
    return;
  }
  X509_VERIFY_PARAM *param = SSL_get0_param(conn->ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, conn->host);
  } else {
    // A wildcard must fill a whole left-most label, so a partial pattern such as "a*" does not
    // match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, conn->host, 0);
  }
}

bool file_exists(const char *path) {
  struct stat st;
  // A null path counts as missing. Only existence is checked, and a file that cannot be read fails
  // later when it is loaded.
  return path != nullptr && stat(path, &st) == 0;
}

// in_progress 0 starts a fresh attempt: it sets the blocking mode and clears the verdict.
// in_progress 1 waits up to 10 us and then takes one more step. Returns check_peer's 1 or -1 once
// connected, -1 on a hard error, and 0 while the handshake is unfinished.
int ssl_do_connect(tls_conn *conn, long timeout_us, int in_progress) {
  BIO *bio = conn->bio;
  if (!in_progress) {
    // A timeout of 0 makes the BIO blocking, so BIO_do_connect runs to the end in one call.
    BIO_set_nbio(BIO_find_type(bio, BIO_TYPE_CONNECT), timeout_us != 0 ? 1 : 0);
  }
  if (in_progress) {
    int ready = bio_is_ready(conn, 10);
    if (ready == 0) {
      return 0;
    }
    if (ready < 0) {
      pr_level(LOG_LVL_ERR, "SOCKET_ERROR or FD_ISSET(fd, &efd)\n");
    }
  } else {
    conn->verdict = peer_verdict{};
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    long r = BIO_do_connect(bio);
    if (r > 0) {
      pr_level(LOG_LVL_DEBUG, "BIO_do_connect() succeeded\n");
      return check_peer(conn);
    }
    if (!BIO_should_retry(bio)) {
      // When OpenSSL queued no error, the BIO is reset so that the next attempt starts from
      // scratch.
      if (ERR_peek_error() != 0) {
        print_ssl_errors(bio, "BIO_do_connect");
      } else {
        BIO_reset(bio);
      }
      pr_level(LOG_LVL_ERR, "%s: BIO_do_connect() error, returns %d\n", conn->host, static_cast<int>(r));
      return -1;
    }
    // A first connect may use the caller's wait; later steps continue on the next call.
    if (in_progress || timeout_us == 0) {
      return 0;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Time already spent counts against timeout_us, so repeated retries never wait longer than the
    // caller's budget.
    long spent = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
    if (spent >= timeout_us) {
      return 0;
    }
    // Waiting only for the time left keeps the whole first connect within timeout_us.
    if (bio_is_ready(conn, timeout_us - spent) == 0) {
      return 0;
    }
  }
}

}  // namespace

// Drains the whole OpenSSL error queue, one log line per entry, tagged with the host when a BIO is
// given.
void print_ssl_errors(BIO *bio, const char *prefx) {
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    pr_level(LOG_LVL_ERR, "%s [%s]: %lu %s\n", prefx, conn_host(bio), code, text);
  }
}

// Returns 0 when the context exists or was just created, -1 when it cannot be created, and -2 when
// the client key does not match its certificate. On -2 the context is freed and the flag stays
// false, so a later call tries again.
int init_ssl_context() {
  std::lock_guard<std::mutex> guard(s_ssl_ctx_mutex);
  if (s_ssl_ctx_initialized) {
    return 0;
  }
  // Loading the error strings makes ERR_error_string_n return readable text.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  int min_version = 0;
  int max_version = 0;
  const SSL_METHOD *method = get_ssl_method(&min_version, &max_version);
  SSL_CTX *ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    print_ssl_errors(nullptr, "SSL_CTX_new");
    return -1;
  }
  // Both bounds are set only when a version was pinned.
  if (min_version != 0) {
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // When no cipher list is configured, this default is used. A rejected list is logged and setup
  // continues.
  const char *ciphers = sensor_conf.ssl_ciphers != nullptr ? sensor_conf.ssl_ciphers : "HIGH:!aNULL:!eNULL";
  if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
    print_ssl_errors(nullptr, "SSL_CTX_set_cipher_list");
  }
  // With the session cache off, each connection does a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // This file is the only trust anchor loaded. Without it, no chain can end in a configured CA.
  if (file_exists(sensor_conf.cert_path)) {
    if (SSL_CTX_load_verify_locations(ctx, sensor_conf.cert_path, nullptr) != 1) {
      print_ssl_errors(nullptr, "SSL_CTX_load_verify_locations");
    }
  } else {
    pr_level(LOG_LVL_WARN, "no cert path defined. ssl may fail\n");
  }
  if (file_exists(sensor_conf.client_cert_path)) {
    if (SSL_CTX_use_certificate_file(ctx, sensor_conf.client_cert_path, SSL_FILETYPE_PEM) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_peek_error(), reason, sizeof(reason));
      pr_level(LOG_LVL_ERR, "SSL_CTX_use_certificate_file: %s -%s\n", sensor_conf.client_cert_path, reason);
      print_ssl_errors(nullptr, "SSL_CTX_use_certificate_file");
    }
  }
  if (file_exists(sensor_conf.client_key_path)) {
    if (SSL_CTX_use_PrivateKey_file(ctx, sensor_conf.client_key_path, SSL_FILETYPE_PEM) != 1) {
      print_ssl_errors(nullptr, "SSL_CTX_use_PrivateKey_file");
    }
  }
  // A client certificate and key that do not match can never connect: said once, and the entry ends
  // the program with a failure status, so that the supervisor does not take it for a clean stop.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    print_ssl_errors(nullptr, "SSL_CTX_check_private_key");
    pr_level(LOG_LVL_ERR, "client certificate %s and key %s do not match\n",
             sensor_conf.client_cert_path != nullptr ? sensor_conf.client_cert_path : "(null)",
             sensor_conf.client_key_path != nullptr ? sensor_conf.client_key_path : "(null)");
    // The context is freed and not stored, so s_ssl_ctx stays unset.
    SSL_CTX_free(ctx);
    return -2;
  }
  // The context is published only after every step above has run.
  s_ssl_ctx = ctx;
  s_ssl_ctx_initialized = true;
  return 0;
}

// With *pdata null it builds the connection, the write buffer and the verify hook, and stores it
// in *pdata. Otherwise it reuses the existing one with a new host and port. Either way it then
// makes a fresh connect attempt within timeout_us.
int ssl_connect(void **pdata, const char *hostname, const char *port, long timeout_us) {
  if (pdata == nullptr) {
    pr_level(LOG_LVL_ERR, "%s: pdata is null\n", "ssl_connect");
    return -22;
  }
  if (init_ssl_context() != 0) {
    pr_level(LOG_LVL_ERR, "can not initialize ssl\n");
    return -1;
  }
  auto *conn = static_cast<tls_conn *>(*pdata);
  if (conn == nullptr) {
    conn = new (std::nothrow) tls_conn;
    if (conn == nullptr) {
      pr_level(LOG_LVL_ERR, "%s: can not create new SSL BIO\n", "ssl_connect");
      return -12;
    }
    BIO *sbio = BIO_new_ssl_connect(s_ssl_ctx);
    conn->out = static_cast<uint8_t *>(malloc(SSL_WRITE_BUFFER_SIZE));
    // Both pieces are released on either failure, so nothing is left half-built.
    if (sbio == nullptr || conn->out == nullptr) {
      BIO_free_all(sbio);
      free(conn->out);
      delete conn;
      pr_level(LOG_LVL_ERR, "%s: can not create new SSL BIO\n", "ssl_connect");
      return -12;
    }
    conn->bio = sbio;
    // The SSL belongs to the BIO chain and is freed with it in ssl_close.
    BIO_get_ssl(sbio, &conn->ssl);
    // Partial writes let write_out advance by what TLS took. The moving-buffer mode allows a
    // retried write to come from a new address after bio_ssl_write moves the queued bytes to the
    // front.
    SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // This lets record_verify_result find this connection's verdict.
    SSL_set_app_data(conn->ssl, conn);
    // The handshake never stops on a chain problem. The callback records the problems, and
    // check_peer decides once the handshake is done.
    SSL_set_verify(conn->ssl, SSL_VERIFY_NONE, record_verify_result);
    *pdata = conn;
  }
  snprintf(conn->host, sizeof(conn->host), "%s", hostname);
  BIO *cbio = BIO_find_type(conn->bio, BIO_TYPE_CONNECT);
  BIO_set_conn_hostname(cbio, hostname);
  BIO_set_conn_port(cbio, port);
  // This must run before the handshake so that SNI and the expected name are in place.
  set_peer_name_check(conn);
  return ssl_do_connect(conn, timeout_us, 0);
}

int ssl_reconnect(void *pdata, long timeout_us, int with_reset) {
  auto *conn = static_cast<tls_conn *>(pdata);
  if (conn == nullptr) {
    return -1;
  }
  // A reset drops any frames still queued and starts over. Without a reset, the pending handshake
  // simply continues.
  if (with_reset) {
    conn->out_off = 0;
    conn->out_len = 0;
    if (BIO_reset(conn->bio) < 0) {
      pr_level(LOG_LVL_ERR, "ssl_reconnect: can not reset BIO to %s\n", conn->host);
    }
    return ssl_do_connect(conn, timeout_us, 0);
  }
  return ssl_do_connect(conn, timeout_us, 1);
}

// Returns size once the frame is queued, even if some of it is still buffered, 0 when there is no
// room yet, and -1 on failure. A frame larger than the buffer is always refused.
long bio_ssl_write(void *pdata, const void *buf, size_t size, long timeout_us) {
  auto *conn = static_cast<tls_conn *>(pdata);
  if (conn == nullptr || size > static_cast<size_t>(SSL_WRITE_BUFFER_SIZE)) {
    return -1;
  }
  // Checked before queuing, so a frame is not accepted for a peer that can no longer read it.
  if (peer_gone(conn)) {
    pr_level(LOG_LVL_ERR, "%s: collector closed the connection\n", conn->host);
    return -1;
  }
  // First it tries to drain the buffer within timeout_us. A frame is never split, so if it still
  // does not fit, nothing is queued.
  if (conn->out_len + size > static_cast<size_t>(SSL_WRITE_BUFFER_SIZE)) {
    if (write_out_within(conn, timeout_us) < 0) {
      return -1;
    }
    if (conn->out_len + size > static_cast<size_t>(SSL_WRITE_BUFFER_SIZE)) {
      return 0;  // the peer reads too slowly to take this frame now
    }
  }
  // The frame fits by count but not after the offset, so the queued bytes move to the front. For
  // example, with a 1000-byte buffer, 100 bytes queued at offset 900 and a 50-byte frame, they
  // move to 0.
  if (conn->out_off + conn->out_len + size > static_cast<size_t>(SSL_WRITE_BUFFER_SIZE)) {
    memmove(conn->out, conn->out + conn->out_off, conn->out_len);
    conn->out_off = 0;
  }
  memcpy(conn->out + conn->out_off + conn->out_len, buf, size);
  conn->out_len += size;
  // A result of 0 from write_out still counts as success, because the rest stays queued.
  return write_out(conn) < 0 ? -1 : static_cast<long>(size);
}

long ssl_pending(void *pdata) {
  auto *conn = static_cast<tls_conn *>(pdata);
  // This is the number of bytes queued that TLS has not yet taken.
  return conn == nullptr ? 0 : static_cast<long>(conn->out_len);
}

// Sends what is buffered, then close_notify and the end of our stream, and reads until the peer
// closes too: a socket closed with unread bytes resets the connection, and a reset makes the peer's
// kernel throw away what its collector had not read yet.
long ssl_shutdown(void *pdata, long timeout_us) {
  auto *conn = static_cast<tls_conn *>(pdata);
  if (conn == nullptr) {
    return -1;
  }
  // The close_notify exchange and the drain loop share this one deadline.
  timespec deadline = deadline_after(timeout_us);
  if (write_out_within(conn, timeout_us) != 1) {
    pr_level(LOG_LVL_ERR, "%s: %lu bytes not sent before the end\n", conn->host,
             static_cast<unsigned long>(conn->out_len));
    // Returns the number of bytes left unsent, or -1 when the failure left nothing queued.
    return conn->out_len > 0 ? static_cast<long>(conn->out_len) : -1;
  }
  for (;;) {
    int r = SSL_shutdown(conn->ssl);
    // 0 means our close_notify went out and 1 means the peer's arrived too. Either way the peer's
    // end is awaited in the drain loop below.
    if (r >= 0) {
      break;
    }
    int err = SSL_get_error(conn->ssl, r);
    long left = remaining_us(deadline);
    if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) || left <= 0) {
      // Cleared so that these errors do not show up in a later print_ssl_errors.
      ERR_clear_error();
      break;
    }
    pollfd pfd{conn_fd(conn), static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    // The poll timeout is in milliseconds. Adding 1 keeps a wait of less than a millisecond from
    // becoming a zero-timeout spin.
    poll(&pfd, 1, static_cast<int>(left / 1000) + 1);
  }
  int fd = conn_fd(conn);
  if (fd < 0) {
    return 0;
  }
  // Sends our end of stream while the socket stays open for reading.
  shutdown(fd, SHUT_WR);
  char discard[4096];
  for (;;) {
    long left = remaining_us(deadline);
    if (left <= 0) {
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left / 1000) + 1) <= 0) {
      break;
    }
    // 0 means the peer closed and a negative value means an error. Either ends the drain, and the
    // data read is discarded.
    if (recv(fd, discard, sizeof(discard), MSG_DONTWAIT) <= 0) {
      break;
    }
  }
  return 0;
}

// timeout_us is not used. Returns 0 when nothing can be read yet and -1 when the read fails and no
// retry is possible.
long bio_ssl_read(void *pdata, void *buf, size_t size, long /*timeout_us*/) {
  auto *conn = static_cast<tls_conn *>(pdata);
  if (conn == nullptr) {
    return -1;
  }
  int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  int r = BIO_read(conn->bio, buf, want);
  if (r > 0) {
    return r;
  }
  if (BIO_should_retry(conn->bio)) {
    return 0;
  }
  print_ssl_errors(conn->bio, "BIO_read");
  return -1;
}

// Frees the BIO chain along with its SSL, then the write buffer, then the struct. Nothing is
// flushed here, so any graceful close goes through ssl_shutdown first.
void ssl_close(void *pdata) {
  auto *conn = static_cast<tls_conn *>(pdata);
  if (conn == nullptr) {
    return;
  }
  BIO_free_all(conn->bio);
  free(conn->out);
  delete conn;
}
