// Channel layer and the UDP and file transports.
#include "sensor/common/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_config.h"

export_stats s_export_stats;
transport_stats_t transport_stats;

const transport_ops udp_ops = {udp_send, udp_recv, udp_connect, udp_reconnect, udp_close, nullptr, nullptr, nullptr,
                               "udp"};
const transport_ops file_ops = {file_send, nullptr, file_connect, nullptr, file_close, nullptr, nullptr, nullptr,
                                "file"};

const transport_entry transport_list[] = {
    {"udp", TRANSPORT_TYPE_DGRAM, &udp_ops},
    {"ssl", TRANSPORT_TYPE_STREAM, &ssl_ops},
    {"file", TRANSPORT_TYPE_STREAM, &file_ops},
    {nullptr, TRANSPORT_TYPE_NONE, nullptr},
};

namespace {

// A channel reconnects at most this often.
constexpr time_t kReconnectPeriodSec = 3;

struct udp_conn {
  int sock;
};

struct file_conn {
  int fd;
  uint64_t failed_writes;  // since the last write that went through; only the first is logged
};

time_t now_sec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

void copy_text(char *dst, size_t dst_size, const char *src) {
  size_t n = strnlen(src, dst_size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void set_state_from_result(channel *t, int r) {
  if (r == 1) {
    t->state = TRANSPORT_STATE_CONNECTED;
  } else if (r == 0) {
    t->state = TRANSPORT_STATE_CONNECTING;
  } else {
    t->state = TRANSPORT_STATE_INIT;
  }
}

// Counts records the channel could not send; the first drop of a series is logged with its cause,
// the series' total once a send goes through again.
void count_dropped(channel *t, uint64_t records, const char *why) QRV_REQUIRES(t->cs_var) {
  if (records == 0) {
    return;
  }
  if (t->records_dropped == t->records_dropped_logged) {
    pr_level(LOG_LVL_WARN, "collector %s://%s:%s: records dropped: %s\n", t->ops->proto_str, t->host, t->port, why);
  }
  t->records_dropped += records;
}

void end_drop_series(channel *t) QRV_REQUIRES(t->cs_var) {
  if (t->records_dropped != t->records_dropped_logged) {
    pr_level(LOG_LVL_WARN, "collector %s://%s:%s: sending again after %lu records dropped\n", t->ops->proto_str,
             t->host, t->port, static_cast<unsigned long>(t->records_dropped - t->records_dropped_logged));
    t->records_dropped_logged = t->records_dropped;
  }
}

// Records still in a connection's buffer go with it.
void drop_buffered(channel *t, const char *why) QRV_REQUIRES(t->cs_var) {
  t->records_sent -= t->records_buffered;
  count_dropped(t, t->records_buffered, why);
  t->records_buffered = 0;
}

void close_connection(channel *t) QRV_REQUIRES(t->cs_var) {
  drop_buffered(t, "connection closed before its buffer was sent");
  t->ops->close(t->pdata);
  t->pdata = nullptr;
}

// A file collector's prefix may name a directory below the working directory (under the sandbox
// the working directory is the changed root, which only root may write; its conf/ is the sandbox
// user's), never one above it. The name after the prefix is a plain file name.
bool is_safe_file_prefix(const char *prefix) {
  if (prefix[0] == '/') {
    return false;
  }
  for (const char *part = prefix;;) {
    const char *slash = strchr(part, '/');
    size_t length = slash != nullptr ? static_cast<size_t>(slash - part) : strlen(part);
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      return false;
    }
    if (slash == nullptr) {
      return true;
    }
    part = slash + 1;
  }
}

bool is_safe_file_name(const char *name) { return strchr(name, '/') == nullptr && strcmp(name, "..") != 0; }

// Opens a path that is_safe_file_prefix passed, one directory at a time from the working
// directory, following no link on the way (O_NOFOLLOW alone covers only the last part): a linked
// directory could lead anywhere. A link met on the way fails with ELOOP, a directory name longer
// than a file name may be with ENAMETOOLONG.
int open_below_cwd(const char *path, int flags, mode_t mode) {
  int dir = AT_FDCWD;
  const char *part = path;
  for (const char *slash; (slash = strchr(part, '/')) != nullptr; part = slash + 1) {
    char name[256];
    size_t length = static_cast<size_t>(slash - part);
    if (length == 0) {
      continue;
    }
    int next = -1;
    int err = ENAMETOOLONG;
    if (length < sizeof(name)) {
      memcpy(name, part, length);
      name[length] = '\0';
      next = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      err = errno;
      struct stat st{};
      if (next < 0 && err == ENOTDIR && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
    }
    if (dir != AT_FDCWD) {
      close(dir);
    }
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
  }
  int fd = openat(dir, part, flags | O_NOFOLLOW, mode);
  int err = errno;
  if (dir != AT_FDCWD) {
    close(dir);
  }
  errno = err;
  return fd;
}

// Where the next frame goes: after the last whole frame (a 4-byte length, then as many bytes) of
// what an earlier run wrote. -1 when the file cannot be read.
off_t end_of_whole_frames(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  off_t pos = 0;
  while (st.st_size - pos >= 4) {
    uint32_t length = 0;
    if (pread(fd, &length, sizeof(length), pos) != static_cast<ssize_t>(sizeof(length))) {
      return -1;
    }
    if (static_cast<uint64_t>(st.st_size - pos - 4) < length) {
      break;
    }
    pos += 4 + static_cast<off_t>(length);
  }
  return pos;
}

}  // namespace

void lock_transport_cs(channel *transport) { transport->cs_var.lock(); }
int try_enter_transport_cs(channel *transport) { return transport->cs_var.try_lock() ? 0 : EBUSY; }
void unlock_transport_cs(channel *transport) { transport->cs_var.unlock(); }

channel *open_transport_by_enum(int proto) {
  if (proto < TRANSPORT_PROTO_UDP || proto > TRANSPORT_PROTO_FILE) {
    return nullptr;
  }
  channel *t = new (std::nothrow) channel;
  if (t == nullptr) {
    pr_level(LOG_LVL_ERR, "Cannot allocate memory for transport handle\n");
    return nullptr;
  }
  t->ops = transport_list[proto].ops;
  t->type = transport_list[proto].type;
  t->state = TRANSPORT_STATE_INIT;
  return t;
}

channel *open_transport(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (int i = 0; transport_list[i].name != nullptr; i++) {
    if (strcasecmp(name, transport_list[i].name) == 0) {
      return open_transport_by_enum(i);
    }
  }
  return nullptr;
}

int transport_connect(channel *transport, const char *host, const char *port, long timeout_us) {
  if (transport == nullptr || host == nullptr || port == nullptr) {
    return -1;
  }
  lock_transport_cs(transport);
  copy_text(transport->host, sizeof(transport->host), host);
  copy_text(transport->port, sizeof(transport->port), port);
  if (strcmp(transport->host, "127.0.0.1") == 0) {
    transport->is_loopback = 1;
    transport->state = TRANSPORT_STATE_CONNECTED;
    unlock_transport_cs(transport);
    return 1;
  }
  if (transport->state == TRANSPORT_STATE_CLOSING) {
    unlock_transport_cs(transport);
    return -1;
  }
  if (transport->state == TRANSPORT_STATE_CONNECTED && transport->pdata != nullptr) {
    close_connection(transport);
  }
  int r = transport->ops->connect(&transport->pdata, transport->host, transport->port, timeout_us);
  transport->last_connect_time = now_sec();
  if (r == 0) {
    transport->state = TRANSPORT_STATE_CONNECTING;
  } else if (r == 1) {
    transport->state = TRANSPORT_STATE_CONNECTED;
  }
  unlock_transport_cs(transport);
  return r;
}

int check_reconnect(channel *transport, long timeout_us) {
  if (transport->ops->reconnect == nullptr) {
    return -1;
  }
  int r;
  if (transport->state == TRANSPORT_STATE_CONNECTING) {
    r = transport->ops->reconnect(transport->pdata, timeout_us, 0);
  } else {
    transport_stats.total_reconnects++;
    time_t now = now_sec();
    if (now - transport->last_connect_time < kReconnectPeriodSec) {
      transport->state = TRANSPORT_STATE_INIT;
      return -1;
    }
    if (transport->pdata != nullptr) {
      close_connection(transport);
    }
    r = transport->ops->connect(&transport->pdata, transport->host, transport->port, timeout_us);
    transport->last_connect_time = now;
  }
  set_state_from_result(transport, r);
  return r;
}

bool transport_ready(channel *transport) {
  if (transport == nullptr) {
    return false;
  }
  lock_transport_cs(transport);
  if (transport->state == TRANSPORT_STATE_CONNECTING) {
    check_reconnect(transport, 0);
  }
  bool ready = transport->state == TRANSPORT_STATE_CONNECTED;
  unlock_transport_cs(transport);
  return ready;
}

long transport_send(channel *transport, const void *tx_buf, size_t size, long timeout_us) {
  return transport_send_records(transport, tx_buf, size, timeout_us, 0);
}

long transport_send_records(channel *transport, const void *tx_buf, size_t size, long timeout_us, uint32_t records) {
  if (transport == nullptr || tx_buf == nullptr) {
    return -1;
  }
  lock_transport_cs(transport);
  if (transport->is_loopback) {
    transport->records_sent += records;
    unlock_transport_cs(transport);
    return static_cast<long>(size);
  }
  long ret = -1;
  const char *why = "not connected";
  if (transport->state == TRANSPORT_STATE_CONNECTED) {
    ret = transport->ops->send(transport->pdata, tx_buf, size, timeout_us);
    why = ret == -1 ? "send failed" : "collector not taking data";
    if (ret == -1) {
      transport->state = TRANSPORT_STATE_INIT;
      drop_buffered(transport, "send failed");
    } else if (ret > 0) {
      s_export_stats.total_export_pkts++;
      s_export_stats.total_export_bytes += static_cast<uint64_t>(ret);
    }
  }
  if (ret == static_cast<long>(size)) {
    transport->records_sent += records;
    bool buffered = transport->ops->pending != nullptr && transport->ops->pending(transport->pdata) > 0;
    transport->records_buffered = buffered ? transport->records_buffered + records : 0;
    if (records != 0) {
      end_drop_series(transport);
    }
  } else {
    count_dropped(transport, records, why);
  }
  // A send the channel could not take now (a slow peer, a full disk) leaves it connected.
  if (transport->state != TRANSPORT_STATE_CLOSING && transport->state != TRANSPORT_STATE_CONNECTED) {
    check_reconnect(transport, 1000);
  }
  unlock_transport_cs(transport);
  return ret;
}

uint64_t shutdown_transport(channel *transport, long timeout_us) {
  if (transport == nullptr) {
    return 0;
  }
  lock_transport_cs(transport);
  if (!transport->is_loopback && transport->state == TRANSPORT_STATE_CONNECTED && transport->pdata != nullptr &&
      transport->ops->shutdown != nullptr) {
    if (transport->ops->shutdown(transport->pdata, timeout_us) == 0) {
      transport->records_buffered = 0;
    }
  }
  drop_buffered(transport, "not sent before the end");
  transport->state = TRANSPORT_STATE_CLOSING;
  uint64_t dropped = transport->records_dropped;
  if (transport->records_sent != 0 || dropped != 0) {
    pr_level(dropped != 0 ? LOG_LVL_WARN : LOG_LVL_INFO, "collector %s://%s:%s: %lu records sent, %lu dropped\n",
             transport->ops->proto_str, transport->host, transport->port,
             static_cast<unsigned long>(transport->records_sent), static_cast<unsigned long>(dropped));
  }
  unlock_transport_cs(transport);
  return dropped;
}

long transport_recv(channel *transport, void *rx_buf, size_t size, long timeout_us) {
  if (transport == nullptr || rx_buf == nullptr) {
    return -1;
  }
  lock_transport_cs(transport);
  if (transport->is_loopback || transport->ops->recv == nullptr) {
    unlock_transport_cs(transport);
    return 0;
  }
  long ret = -1;
  if (transport->state == TRANSPORT_STATE_CONNECTED) {
    ret = transport->ops->recv(transport->pdata, rx_buf, size, timeout_us);
    if (ret == -1) {
      transport->state = TRANSPORT_STATE_INIT;
    }
  } else if (transport->state != TRANSPORT_STATE_CLOSING) {
    check_reconnect(transport, timeout_us);
  }
  unlock_transport_cs(transport);
  return ret;
}

// The lock is tried twice with a release between, which the analysis does not follow.
int close_transport(channel *transport) QRV_NO_THREAD_SAFETY_ANALYSIS {
  if (transport == nullptr) {
    return -1;
  }
  transport->state = TRANSPORT_STATE_CLOSING;
  // Checked twice: a borrower may have been on its way in when the state changed.
  for (int pass = 0; pass < 2; pass++) {
    int rc = try_enter_transport_cs(transport);
    if (rc != 0) {
      return rc;
    }
    if (transport->refcnt != 0) {
      int refs = transport->refcnt;
      unlock_transport_cs(transport);
      return refs;
    }
    if (pass == 0) {
      unlock_transport_cs(transport);
    }
  }
  if (!transport->is_loopback && transport->pdata != nullptr) {
    close_connection(transport);
  }
  unlock_transport_cs(transport);
  delete transport;
  return 0;
}

void inc_ref_transport_channel(channel *transport) {
  if (transport == nullptr) {
    return;
  }
  lock_transport_cs(transport);
  transport->refcnt++;
  unlock_transport_cs(transport);
}

void dec_ref_transport_channel(channel *transport) {
  if (transport == nullptr) {
    return;
  }
  lock_transport_cs(transport);
  transport->refcnt--;
  unlock_transport_cs(transport);
}

int get_transport_type(const channel *transport) {
  return transport == nullptr ? TRANSPORT_TYPE_NONE : transport->type;
}

void get_export_stats(export_stats_snapshot *stat) {
  if (stat == nullptr) {
    return;
  }
  stat->total_export_pkts = s_export_stats.total_export_pkts;
  stat->total_export_bytes = s_export_stats.total_export_bytes;
}

int get_transport_url(channel *transport, char *buffer, size_t max_len) {
  if (transport == nullptr || buffer == nullptr || max_len == 0) {
    return -1;
  }
  char url[sizeof(transport->ops->proto_str) + sizeof(transport->host) + sizeof(transport->port) + 4];
  snprintf(url, sizeof(url), "%s://%s:%s", transport->ops->proto_str, transport->host, transport->port);
  size_t n = max_len < 278 ? max_len : 278;
  copy_text(buffer, n, url);
  return 0;
}

void print_sockaddr(const sockaddr *sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    pr_level(LOG_LVL_DEBUG, "host:<%s>, port:<%d>\n", text, ntohs(in->sin_port));
  } else if (sa->sa_family == AF_INET6) {
    auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    pr_level(LOG_LVL_DEBUG, "host:<%s>, port:<%d>\n", text, ntohs(in6->sin6_port));
  } else {
    pr_level(LOG_LVL_ERR, "unknown sockaddr\n");
  }
}

int resolve_domain_name(const char *host, const char *port, sockaddr_storage *addr_dst, int nr_addr) {
  if (host == nullptr || addr_dst == nullptr || nr_addr <= 0) {
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) {
    pr_level(LOG_LVL_ERR, "getaddrinfo:%s\n", gai_strerror(rc));
    hints.ai_flags = AI_ADDRCONFIG;
    rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
      pr_level(LOG_LVL_ERR, "getaddrinfo:%s\n", gai_strerror(rc));
      return -1;
    }
  }
  int n = 0;
  for (addrinfo *ai = res; ai != nullptr && n < nr_addr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    memset(&addr_dst[n], 0, sizeof(addr_dst[n]));
    memcpy(&addr_dst[n], ai->ai_addr, ai->ai_addrlen);
    print_sockaddr(ai->ai_addr);
    n++;
  }
  freeaddrinfo(res);
  return n;
}

int udp_connect(void **pdata, const char *host, const char *port, long /*timeout_us*/) {
  pr_level(LOG_LVL_DEBUG, "connecting to %s:%s\n", host, port);
  sockaddr_storage addr{};
  if (resolve_domain_name(host, port, &addr, 1) != 1) {
    return -1;
  }
  int sock = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return -1;
  }
  int flags = fcntl(sock, F_GETFL, 0);
  fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (connect(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    pr_level(LOG_LVL_ERR, "can not connect: %d\n", errno);
    close(sock);
    return -1;
  }
  pr_level(LOG_LVL_DEBUG, "connected. sock:%d\n", sock);
  auto *conn = new (std::nothrow) udp_conn{sock};
  if (conn == nullptr) {
    close(sock);
    return -1;
  }
  *pdata = conn;
  return 1;
}

long udp_send(void *pdata, const void *buf, size_t size, long /*timeout_us*/) {
  auto *conn = static_cast<udp_conn *>(pdata);
  if (conn == nullptr) {
    return -1;
  }
  pr_level(LOG_LVL_DEBUG, "sending to %d\n", conn->sock);
  ssize_t n = send(conn->sock, buf, size, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == ECONNREFUSED)) {
    n = send(conn->sock, buf, size, MSG_NOSIGNAL);
  }
  if (n < 0) {
    pr_level(LOG_LVL_ERR, "can not send: sock:%d, size:%lu - %s\n", conn->sock,
             static_cast<unsigned long>(size), strerror(errno));
    return -1;
  }
  return n;
}

long udp_recv(void *pdata, void *buf, size_t size, long /*timeout_us*/) {
  auto *conn = static_cast<udp_conn *>(pdata);
  if (conn == nullptr) {
    return -1;
  }
  ssize_t n = recv(conn->sock, buf, size, MSG_DONTWAIT);
  if (n < 0) {
    // Nothing waiting is not a failure of the channel.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  return n;
}

int udp_reconnect(void * /*pdata*/, long /*timeout_us*/, int /*with_reset*/) {
  pr_level(LOG_LVL_INFO, "udp reconnected\n");
  return 1;
}

void udp_close(void *pdata) {
  auto *conn = static_cast<udp_conn *>(pdata);
  if (conn == nullptr) {
    return;
  }
  close(conn->sock);
  delete conn;
}

int file_connect(void **pdata, const char *prefix, const char *name, long /*timeout_us*/) {
  char prefix_text[256];
  copy_text(prefix_text, sizeof(prefix_text), prefix);
  // "SENSOR_ID", alone or as the last part of the prefix, stands for the sensor id.
  char *last = strrchr(prefix_text, '/');
  last = last != nullptr ? last + 1 : prefix_text;
  if (strcmp(last, "SENSOR_ID") == 0 && sensor_conf.sensor_id != nullptr && sensor_conf.sensor_id[0] != '\0') {
    snprintf(last, sizeof(prefix_text) - static_cast<size_t>(last - prefix_text), "%s", sensor_conf.sensor_id);
  }
  char path[256];
  if (snprintf(path, sizeof(path), "%s_%s", prefix_text, name) < 0) {
    return -1;
  }
  if (!is_safe_file_prefix(prefix_text) || !is_safe_file_name(name)) {
    pr_level(LOG_LVL_WARN, "can not open %s: the name must stay below the working directory\n", path);
    return -1;
  }
  // Non-blocking open: a FIFO or device at the path must be refused, not waited on. No O_TRUNC:
  // what an earlier run of the sensor wrote stays. Every write goes to the end, also of a file
  // that its reader truncated meanwhile (logrotate's copytruncate): no hole before the next frame.
  int fd = open_below_cwd(path, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) {
    pr_level(LOG_LVL_WARN, "can not open %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    pr_level(LOG_LVL_WARN, "can not open %s: not a regular file\n", path);
    close(fd);
    return -1;
  }
  off_t end = end_of_whole_frames(fd);
  if (end >= 0 && end < st.st_size) {
    // A run that ended in the middle of a frame: the part is cut, so that the file stays readable.
    pr_level(LOG_LVL_WARN, "%s: cut %lld bytes of an unfinished frame at its end\n", path,
             static_cast<long long>(st.st_size - end));
  }
  if (end < 0 || (end < st.st_size && ftruncate(fd, end) != 0) || lseek(fd, end, SEEK_SET) != end ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    pr_level(LOG_LVL_WARN, "can not open %s: %s\n", path, strerror(errno));
    close(fd);
    return -1;
  }
  fchmod(fd, 0640);
  auto *conn = new (std::nothrow) file_conn{fd, 0};
  if (conn == nullptr) {
    close(fd);
    return -1;
  }
  pr_level(LOG_LVL_DEBUG, "connected to file:%s(%p)\n", path, static_cast<void *>(conn));
  *pdata = conn;
  return 1;
}

// A frame is written whole or not at all: after a failed or short write (a full disk) the file is
// cut back to where the frame's first part landed, so that later frames stay readable, and the
// channel stays up for the next batch. Every part lands at the file's end of that moment, which a
// reader that truncates the file moves: the point is read after each part, never before. A frame
// written in parts is whole only when they lie end to end; a truncation between two puts the rest
// lower, and the frame is cut as one that fell short.
long file_send(void *pdata, const void *buf, size_t size, long /*timeout_us*/) {
  auto *conn = static_cast<file_conn *>(pdata);
  if (conn == nullptr) {
    return -1;
  }
  pr_level(LOG_LVL_DEBUG, "sending to %p\n", pdata);
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  int err = 0;
  off_t start = -1;  // the lowest point where a part landed, once the frame is in parts
  off_t end = -1;    // where its last part ended
  while (done < size) {
    ssize_t n = write(conn->fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = errno;
      break;
    }
    if (n == 0) {
      err = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
    if (done == size && start < 0) {
      break;  // whole in one write
    }
    end = lseek(conn->fd, 0, SEEK_CUR);
    if (end < 0) {
      err = errno;
      break;
    }
    start = start < 0 ? end - n : std::min(start, end - n);
  }
  const bool whole = done == size && (start < 0 || end - start == static_cast<off_t>(size));
  if (whole) {
    if (conn->failed_writes != 0) {
      pr_level(LOG_LVL_WARN, "file writes got through again after %lu failed\n",
               static_cast<unsigned long>(conn->failed_writes));
      conn->failed_writes = 0;
    }
    return static_cast<long>(done);
  }
  if (done == size && err == 0) {
    pr_level(LOG_LVL_WARN, "the file was truncated while a frame of %ld bytes was written in parts: frame cut\n",
             static_cast<long>(size));
  } else if (conn->failed_writes++ == 0) {
    // A full disk fails every batch until there is room again: the first failure is said, the
    // rest are summed up once a write gets through.
    pr_level(LOG_LVL_WARN, "trying to export %ld bytes, but only %d got through: %s\n", static_cast<long>(size),
             static_cast<int>(done), strerror(err));
  }
  if (done == 0) {
    return 0;
  }
  // A file truncated below the point since is only cut, never extended with zero bytes.
  int cut = start < 0 ? err : 0;
  struct stat st{};
  if (cut == 0 && (fstat(conn->fd, &st) != 0 || (st.st_size > start && ftruncate(conn->fd, start) != 0))) {
    cut = errno;
  }
  if (cut != 0) {
    pr_level(LOG_LVL_ERR, "can not cut file back to its last whole frame: %s\n", strerror(cut));
    return -1;
  }
  return 0;
}

void file_close(void *pdata) {
  auto *conn = static_cast<file_conn *>(pdata);
  if (conn == nullptr) {
    return;
  }
  close(conn->fd);
  delete conn;
}
