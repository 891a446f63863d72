// Configuration-server channel on libwebsockets 4.1, client role.
#include "sensor-ws/sensor-ws.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <net/if.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "sensor/common/collector.h"
#include "sensor/common/cpulimit.h"
#include "sensor/common/dropped_flows.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/iface_monitor.h"
#include "sensor/ovs/iface_notifiers.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/pcap_stream.h"
#include "sensor/ovs/task_group.h"
#include "sensor/ovs/ws_channel.h"

namespace {

const char kCurrentConfigFile[] = "conf/current_sensor_config";
const char kSensorProgram[] = "qrv-sensor";
const char kStagedProgram[] = ".staging/qrv-sensor";
constexpr size_t kMaxConfigStrings = 255;
constexpr size_t kMaxRuntimeLine = 512;
// Bytes of an unparsable message shown in the log.
constexpr size_t kRxLogBytes = 256;
constexpr lws_usec_t kServiceStepUs = 100 * LWS_US_PER_MS;

// Header in front of every outgoing buffer; the payload follows pre_padding, which is the room the
// library needs in front of it.
struct _ws_msg_buf {
  uint16_t size;
  std::atomic<uint16_t> tx_status;
  const char *name;
  unsigned char pre_padding[LWS_PRE];
};
static_assert(offsetof(_ws_msg_buf, pre_padding) + LWS_PRE == sizeof(_ws_msg_buf), "payload follows the padding");

_ws_msg_buf *ws_header(const uint8_t *payload) {
  return reinterpret_cast<_ws_msg_buf *>(const_cast<uint8_t *>(payload) - sizeof(_ws_msg_buf));
}
uint8_t *ws_payload(_ws_msg_buf *header) { return reinterpret_cast<uint8_t *>(header + 1); }

// The ring: writers queue under ws_tx_mutex, which only orders the writers among themselves; only
// the callback reads and advances the read index. It reads the slots and the write index without
// the lock (the atomic write index publishes a slot), so the mutex alone guards no data.
_ws_msg_buf *ws_tx_descriptor[WS_TX_RING_SIZE];
std::atomic<int> ws_tx_widex{0};
std::atomic<int> ws_tx_ridex{0};
std::mutex ws_tx_mutex;

// Other threads only wake the service loop through it.
std::atomic<lws_context *> ws_context{nullptr};
lws *s_wsi;  // the established connection
std::atomic<int> s_ws_state{0};  // 1 while a connection attempt or connection lives
lws_sorted_usec_list_t s_service_tick;
int s_allow_self_signed;

uint8_t *s_host_info_buf;
uint8_t *s_config_buf;

// A message in pieces: collected until its last piece; one above the bound is dropped whole.
std::string s_rx_message;
bool s_rx_dropping;

std::atomic<update_check_sender_fn> s_update_check_sender{nullptr};

struct ws_url_parts {
  char scheme[16];
  char host[128];
  char port[6];
  char path[128];
};

// scheme "://" host ":" port [path]; the number of parts read (3 or 4 for a usable URL).
int parse_ws_url(const char *url, ws_url_parts *out) {
  *out = {};
  const char *sep = strstr(url, "://");
  if (sep == nullptr || sep == url || static_cast<size_t>(sep - url) >= sizeof out->scheme) return 0;
  memcpy(out->scheme, url, static_cast<size_t>(sep - url));
  const char *host = sep + 3;
  size_t host_len = strcspn(host, ":");
  if (host_len == 0 || host_len >= sizeof out->host || host[host_len] != ':') return 1;
  memcpy(out->host, host, host_len);
  const char *port = host + host_len + 1;
  size_t port_len = strcspn(port, "/");
  if (port_len == 0 || port_len >= sizeof out->port) return 2;
  memcpy(out->port, port, port_len);
  const char *path = port + port_len;
  if (*path == '\0') return 3;
  snprintf(out->path, sizeof out->path, "%s", path);
  return 4;
}

// Without a path "/" and the sensor id; a path under "/wss" becomes "/wss/" and the sensor id; any
// other path as given.
std::string ws_request_path(const ws_url_parts &url) {
  const char *id = conf_load(sensor_conf.sensor_id);
  std::string sensor_id = id != nullptr ? id : "";
  if (url.path[0] == '\0') return "/" + sensor_id;
  if (strncmp(url.path, "/wss", 4) == 0) return "/wss/" + sensor_id;
  return url.path;
}

bool file_exists(const char *path) { return path != nullptr && access(path, R_OK) == 0; }

void wake_service_loop(void) {
  lws_context *ctx = ws_context;
  if (ctx != nullptr) lws_cancel_service(ctx);
}

// Keeps lws_service returning at least every 100 ms (4.1 ignores its timeout argument).
void service_tick(lws_sorted_usec_list_t *sul) {
  if (ws_context != nullptr) lws_sul_schedule(ws_context, 0, sul, service_tick, kServiceStepUs);
}

bool ring_empty(void) { return ws_tx_widex.load() == ws_tx_ridex.load(); }

// Certificate check of the server. The library's check (chain, and the host name it set up) stays;
// with wss_allow_self_signed only the server's own certificate may be self-signed, and its name is
// still checked.
int verify_server_cert(X509_STORE_CTX *store, int preverify_ok) {
  if (preverify_ok) return 0;
  int err = X509_STORE_CTX_get_error(store);
  if (s_allow_self_signed && err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT &&
      X509_STORE_CTX_get_error_depth(store) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 0;
  }
  pr_err("wss server certificate refused: %s\n", X509_verify_cert_error_string(err));
  return 1;
}

// Writes the buffer at the read index; -1 closes the connection.
int write_next(lws *wsi) {
  if (ring_empty()) return 0;
  int r = ws_tx_ridex.load();
  _ws_msg_buf *b = ws_tx_descriptor[r];
  int n = lws_write(wsi, ws_payload(b), b->size, LWS_WRITE_BINARY);
  if (n < 0) {
    pr_err("ERROR %d writing to socket, hanging up\n", n);
    return -1;
  }
  if (n < b->size) {
    pr_err("Partial write\n");
    return -1;
  }
  if (b->name != nullptr) pr_level(LOG_LVL_ALWAYS, "%s is sent (%d bytes)\n", b->name, n);
  b->tx_status = WS_TX_SENT;
  ws_tx_ridex.store((r + 1) % WS_TX_RING_SIZE);
  if (!ring_empty()) lws_callback_on_writable(wsi);
  return 0;
}

// Printable bytes as they are, others as \xHH; at most kRxLogBytes of the message.
std::string escaped_bytes(const uint8_t *bytes, size_t length) {
  std::string out;
  size_t shown = length < kRxLogBytes ? length : kRxLogBytes;
  for (size_t i = 0; i < shown; i++) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '\\') {
      out += static_cast<char>(bytes[i]);
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", bytes[i]);
      out += hex;
    }
  }
  if (shown < length) out += "...";
  return out;
}

// One piece of a received message; the whole message goes to process_ws_msg_impl.
void receive_piece(lws *wsi, const uint8_t *data, size_t len) {
  if (lws_is_first_fragment(wsi)) {
    s_rx_message.clear();
    s_rx_dropping = false;
  }
  if (!s_rx_dropping && s_rx_message.size() + len > WS_MAX_RX_MESSAGE) {
    pr_err("dropping a message from the wss server above %zu bytes\n", WS_MAX_RX_MESSAGE);
    s_rx_dropping = true;
    s_rx_message.clear();
    s_rx_message.shrink_to_fit();
  }
  if (!s_rx_dropping) s_rx_message.append(reinterpret_cast<const char *>(data), len);
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return;
  if (!s_rx_dropping) {
    std::string message;
    message.swap(s_rx_message);
    process_ws_msg_impl(reinterpret_cast<const uint8_t *>(message.data()), message.size());
  }
  s_rx_dropping = false;
}

int ws_callback(lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
  if (is_cpu_limited()) usleep(100000);
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      if (in != nullptr && len > 0) {
        pr_info("ws connection error: %s\n", escaped_bytes(static_cast<const uint8_t *>(in), len).c_str());
      }
      [[fallthrough]];
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_WSI_DESTROY:
      // Only the client connection carries the state word (not the library's own wake-up pipe).
      if (user == &s_ws_state) {
        s_wsi = nullptr;
        if (s_ws_state.exchange(0) == 1) pr_info("ws closed\n");
      }
      break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      pr_info("ws connected\n");
      s_wsi = wsi;
      s_rx_message.clear();
      s_rx_dropping = false;
      send_host_info();
      send_current_config();
      lws_callback_on_writable(wsi);
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      receive_piece(wsi, static_cast<const uint8_t *>(in), len);
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      return write_next(wsi);
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      if (s_wsi != nullptr && s_ws_state == 1 && !ring_empty()) lws_callback_on_writable(s_wsi);
      break;
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
      return verify_server_cert(static_cast<X509_STORE_CTX *>(user), static_cast<int>(len));
    default:
      break;
  }
  return 0;
}

const lws_protocols protocols[] = {
    {"default", ws_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// SET_COLLECTORS: the new list replaces the old one only when at least its first entry connects. A
// TLS channel still in its handshake counts: it finishes the handshake on later sends. A refused
// list changes nothing: the old collectors stay in use, and so do their dropped-flows entries.
void set_collectors(const sensor_ws_proto::sensor_ws_msg &msg) {
  pr_level(LOG_LVL_ALWAYS, "Got SET_COLLECTORS command from wss server.\n");
  channel *fresh[MAX_COLLECTORS];
  // The new collectors' endpoints given as IPv4 literals, with their texts for the log.
  sockaddr_storage drop_addr[MAX_COLLECTORS];
  const char *drop_host[MAX_COLLECTORS];
  char drop_port[MAX_COLLECTORS][12];
  int num_drop = 0;
  int n = 0;
  for (const auto &c : msg.collector_addr()) {
    if (n >= MAX_COLLECTORS) break;
    pr_level(LOG_LVL_ALWAYS, "Got collector url: %s:%d\n", c.address().c_str(), static_cast<int>(c.port_number()));
    // A protocol value this build does not know is kept as an unknown field, not in proto.
    bool unknown_proto = false;
    for (int i = 0; i < c.unknown_fields().field_count(); i++) {
      if (c.unknown_fields().field(i).number() == sensor_ws_proto::collector_addr::kProtoFieldNumber) {
        unknown_proto = true;
      }
    }
    if (unknown_proto) break;
    const char *kind = c.proto() == sensor_ws_proto::collector_addr::SSL ? "ssl" : "udp";
    channel *ch = open_transport(kind);
    if (ch == nullptr) break;
    char port[12];
    snprintf(port, sizeof port, "%u", c.port_number());
    if (transport_connect(ch, c.address().c_str(), port, 1000) == -1) {
      close_transport_retry(ch);
      break;
    }
    sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&drop_addr[num_drop]);
    *sin = {};
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(c.port_number()));
    if (inet_pton(AF_INET, c.address().c_str(), &sin->sin_addr) == 1) {
      drop_host[num_drop] = c.address().c_str();
      memcpy(drop_port[num_drop], port, sizeof port);
      num_drop++;
    }
    fresh[n++] = ch;
  }
  if (n == 0) return;
  pr_level(LOG_LVL_ALWAYS, "nr_of_collectors %d\n", n);
  // The new entries go in before their collectors are put in use, and the old ones out only once
  // the replaced channels are closed: no collector's own traffic is exported as a flow meanwhile.
  bool drop_special = sensor_conf.drop_special_flows != 0;
  if (drop_special) {
    for (int i = 0; i < num_drop; i++) {
      dropped_flows_ht_insert(reinterpret_cast<const sockaddr *>(&drop_addr[i]), drop_host[i], drop_port[i]);
    }
  }
  // Slots and count change together, so no sender sees a half-replaced list.
  channel *replaced[MAX_COLLECTORS];
  int num_replaced = 0;
  lock_collector_conf();
  uint32_t old = conf_load(sensor_conf.num_of_collectors);
  for (uint32_t i = 0; i < old && i < static_cast<uint32_t>(MAX_COLLECTORS); i++) {
    replaced[num_replaced++] = sensor_conf.collector_channels[i];
    sensor_conf.collector_channels[i] = nullptr;
  }
  for (int i = 0; i < n; i++) sensor_conf.collector_channels[i] = fresh[i];
  conf_store(sensor_conf.num_of_collectors, static_cast<uint32_t>(n));
  unlock_collector_conf();
  for (int i = 0; i < n; i++) note_loopback_collector(fresh[i], static_cast<uint32_t>(i));
  for (int i = 0; i < num_replaced; i++) close_transport_retry(replaced[i]);
  if (drop_special) dropped_flows_ht_keep_only(drop_addr, num_drop);
  set_proto_export_iface_info_changed(1);
  rewrite_current_config();
}

void set_config_run_time(const sensor_ws_proto::sensor_ws_msg &msg) {
  pr_level(LOG_LVL_ALWAYS, "Got SET_CONFIG_RUN_TIME command from wss server.\n");
  size_t count = static_cast<size_t>(msg.config_strings_size());
  if (count > kMaxConfigStrings) {
    pr_err("SET_CONFIG_RUN_TIME with %zu configuration strings, more than %zu: nothing changed\n", count,
           kMaxConfigStrings);
    return;
  }
  if (count == 0) return;
  bool applied = false;
  for (const std::string &line : msg.config_strings()) {
    pr_level(LOG_LVL_ALWAYS, "Got runtime config: %s\n", escaped_bytes(reinterpret_cast<const uint8_t *>(line.data()), line.size()).c_str());
    if (line.size() >= kMaxRuntimeLine) {
      pr_err("conf line too long\n");
      continue;
    }
    process_conf_string(line.c_str(), 1);
    post_process_config();
    applied = true;
  }
  if (applied) rewrite_current_config();
}

// Moves a staged program into place: only a regular file owned by root and writable by nobody else.
void commit_staging(void) {
  pr_debug("Got COMMIT_STAGING command from wss server.\n");
  int fd = open(kSensorProgram, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      pr_err("COMMIT_STAGING: no %s here to replace (the sensor runs in its changed root)\n", kSensorProgram);
    }
    return;
  }
  close(fd);
  struct stat st {};
  if (lstat(kStagedProgram, &st) != 0) {
    pr_err("COMMIT_STAGING: cannot stat %s: %s\n", kStagedProgram, strerror(errno));
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    pr_err("COMMIT_STAGING: refused %s: not a regular file owned by root and writable by root alone\n",
           kStagedProgram);
    return;
  }
  if (rename(kStagedProgram, kSensorProgram) != 0) {
    pr_err("COMMIT_STAGING: rename %s: %s\n", kStagedProgram, strerror(errno));
    return;
  }
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

void pcap_stream_command(const sensor_ws_proto::sensor_ws_msg &msg, bool start) {
  if (!msg.has_pcap_config()) return;
  const sensor_ws_proto::pcap_stream_config &p = msg.pcap_config();
  if (!p.has_dev_name() || !p.has_filter()) return;
  if (!start) {
    stop_pcap_stream(p.dev_name().c_str(), p.filter().c_str());
    return;
  }
  filter_args args{};
  args.timeout = 1000;
  args.snaplen = p.has_snaplen() ? p.snaplen() : STREAM_DEFAULT_SNAPLEN;
  args.ratelimit_per_sec = p.has_ratelimit_per_sec() ? p.ratelimit_per_sec() : 100;
  args.buf_size = static_cast<uint64_t>(args.ratelimit_per_sec) * args.snaplen;
  args.pkt_cnt_limit = p.has_pkt_cnt_limit() ? p.pkt_cnt_limit() : 1000;
  open_pcap_device_with_filter(p.dev_name().c_str(), p.filter().c_str(), &args);
}

// Packs msg into the buffer of `room` bytes; the packed size, or -3 when it does not fit.
int pack_ws_msg(const sensor_ws_proto::sensor_ws_msg &msg, uint8_t *buf, size_t room, const char *who) {
  size_t size = msg.ByteSizeLong();
  if (size > room) {
    pr_err("%s: tx_len too large %d\n", who, static_cast<int>(size));
    return -3;
  }
  msg.SerializeWithCachedSizesToArray(buf);
  return static_cast<int>(size);
}

void fill_host_info(sensor_ws_proto::sensor_ws_msg *msg) {
  sensor_ws_proto::host_info *h = msg->mutable_host_info();
  const char *name = conf_load(sensor_conf.hostname);
  const char *id = conf_load(sensor_conf.sensor_id);
  if (name != nullptr) h->set_hostname(name);
  if (id != nullptr) h->set_sensor_id(id);
  h->set_nr_cpu(sensor_conf.nr_cpu);
}

// The reused buffer, allocated at first use, ready for a new message: 0, -1 (cannot allocate) or -2
// (still queued).
int ready_ws_buf(uint8_t **buf, size_t size, const char *name, const char *who) {
  if (*buf == nullptr) *buf = alloc_ws_buf(size, name);
  if (*buf == nullptr) {
    pr_err("could not alloc ws tx buf\n");
    return -1;
  }
  if (ws_tx_buf_status(*buf) != 0) {
    pr_err("%s: tx_buf busy\n", who);
    return -2;
  }
  return 0;
}

// The library's errors and warnings go to the sensor's log like every other line.
void lws_log_line(int level, const char *line) {
  pr_level(level == LLL_ERR ? LOG_LVL_ERR : LOG_LVL_WARN, "lws: %s", line);
}

}  // namespace

uint8_t *alloc_ws_buf(size_t size, const char *name) {
  if (size > UINT16_MAX) return nullptr;
  void *mem = malloc(sizeof(_ws_msg_buf) + size);
  if (mem == nullptr) return nullptr;
  _ws_msg_buf *b = new (mem) _ws_msg_buf;
  b->size = 0;
  b->tx_status = WS_TX_FREE;
  b->name = name;
  return ws_payload(b);
}

int ws_tx_buf_status(const uint8_t *buffer) { return ws_header(buffer)->tx_status == WS_TX_QUEUED ? -1 : 0; }

int ws_write(uint8_t *buffer, size_t size) {
  _ws_msg_buf *b = ws_header(buffer);
  if (b->tx_status == WS_TX_QUEUED) {
    pr_err("%s: trying to send a queued tx_buf\n", "ws_write");
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(ws_tx_mutex);
    int w = ws_tx_widex.load();
    if ((w + 1) % WS_TX_RING_SIZE == ws_tx_ridex.load()) {
      pr_err("%s: wss write descriptors full\n", "ws_write");
      return -1;
    }
    b->size = static_cast<uint16_t>(size);
    b->tx_status = WS_TX_QUEUED;
    ws_tx_descriptor[w] = b;
    ws_tx_widex.store((w + 1) % WS_TX_RING_SIZE);
  }
  wake_service_loop();
  return 0;
}

size_t serialize_interface_info_impl(uint8_t *buffer, size_t room) {
  size_t used = 0;
  iface_info_lock();
  iface_info_system table;
  get_iface_array(&table);
  int count = table.num_index < MAX_IFACES ? table.num_index : MAX_IFACES;
  for (int i = 0; i < count; i++) {
    const iface_info &e = table.iface_array[i];
    if (e.index == 0 || (e.iff_flags & IFF_UP) == 0) continue;
    char mac[18];
    snprintf(mac, sizeof mac, "%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx", e.mac_addr[0], e.mac_addr[1],
             e.mac_addr[2], e.mac_addr[3], e.mac_addr[4], e.mac_addr[5]);
    int total = e.num_ipv4_addr + e.num_ipv6_addr;
    for (int a = 0; a < total && a < 2 * MAX_IFACE_ADDRS; a++) {
      bool v4 = a < e.num_ipv4_addr;
      int family = v4 ? AF_INET : AF_INET6;
      const void *addr = v4 ? static_cast<const void *>(&e.ipv4_array[a]->address)
                            : static_cast<const void *>(e.ipv6_array[a - e.num_ipv4_addr]->address);
      uint32_t prefix = v4 ? e.ipv4_array[a]->prefix : e.ipv6_array[a - e.num_ipv4_addr]->prefix;
      char text[INET6_ADDRSTRLEN];
      char mask[NETMASK_TEXT_LEN] = "";
      if (inet_ntop(family, addr, text, sizeof text) == nullptr) continue;
      get_netmask_by_prefix(family, prefix, mask);
      sensor_ws_proto::sensor_ws_msg msg;
      sensor_ws_proto::net_interface *ni = msg.add_net_ifs();
      ni->set_if_name(e.name);
      ni->set_ip_family_type(v4 ? sensor_ws_proto::net_interface::IPV4 : sensor_ws_proto::net_interface::IPV6);
      ni->set_ip_address(text);
      ni->set_netmask(mask);
      ni->set_mac_address(mac);
      ni->set_id(static_cast<uint32_t>(e.index));
      pr_level(LOG_LVL_ALWAYS, "iface: %s address: <%s>/<%s>/mac<%s>\n", e.name, text, mask, mac);
      size_t size = msg.ByteSizeLong();
      if (size >= room - used) {
        pr_warn("Do not have enough space for serializing iface\n");
        continue;
      }
      msg.SerializeWithCachedSizesToArray(buffer + used);
      used += size;
    }
  }
  iface_info_unlock();
  return used;
}

int send_host_info(void) {
  int ready = ready_ws_buf(&s_host_info_buf, WS_HOST_INFO_BUF_SIZE, "host_info", "send_host_info");
  if (ready != 0) return ready;
  uint8_t *buf = s_host_info_buf;
  sensor_ws_proto::sensor_ws_msg msg;
  fill_host_info(&msg);
  int size = pack_ws_msg(msg, buf, WS_HOST_INFO_BUF_SIZE, "send_host_info");
  if (size < 0) return size;
  size_t used = static_cast<size_t>(size);
  if (!sensor_conf.erspan_mode) used += serialize_interface_info_impl(buf + used, WS_HOST_INFO_BUF_SIZE - used);
  if (ws_write(buf, used) != 0) return -2;
  pr_level(LOG_LVL_ALWAYS, "sent host_info %d bytes\n", static_cast<int>(used));
  return 0;
}

int send_current_config(void) {
  int ready = ready_ws_buf(&s_config_buf, WS_CONFIG_BUF_SIZE, nullptr, "send_current_config");
  if (ready != 0) return ready;
  uint8_t *buf = s_config_buf;
  sensor_ws_proto::sensor_ws_msg msg;
  fill_host_info(&msg);
  msg.set_sensor_current_config(curr_cfg_buf != nullptr ? curr_cfg_buf : "");
  int size = pack_ws_msg(msg, buf, WS_CONFIG_BUF_SIZE, "send_current_config");
  if (size < 0) return size;
  return ws_write(buf, static_cast<size_t>(size)) == 0 ? 0 : -2;
}

void rewrite_current_config(void) {
  if (write_current_config_to_file(kCurrentConfigFile) != 0) {
    pr_err("running configuration not written to %s: sending it to the server all the same\n", kCurrentConfigFile);
  }
  // An empty text is one that could not be built (too large): nothing to send.
  if (s_config_service_started && curr_cfg_buf != nullptr && curr_cfg_buf[0] != '\0') send_current_config();
}

int process_ws_msg_impl(const uint8_t *bytes, size_t length) {
  sensor_ws_proto::sensor_ws_msg msg;
  if (length > static_cast<size_t>(INT32_MAX) || !msg.ParseFromArray(bytes, static_cast<int>(length))) {
    pr_err("invalid SensorWsMsg\n");
    pr_info("RX: %s\n", escaped_bytes(bytes, length).c_str());
    return -1;
  }
  if (!msg.has_cmd()) {
    // A value this build's schema does not have is kept as an unknown field, not in cmd.
    const google::protobuf::UnknownFieldSet &unknown = msg.unknown_fields();
    for (int i = 0; i < unknown.field_count(); i++) {
      const google::protobuf::UnknownField &f = unknown.field(i);
      if (f.number() == sensor_ws_proto::sensor_ws_msg::kCmdFieldNumber &&
          f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
        pr_err("%s: unknown cmd %lld\n", "process_ws_msg_impl", static_cast<long long>(f.varint()));
      }
    }
    return 0;
  }
  switch (msg.cmd()) {
    case sensor_ws_proto::sensor_ws_msg::CHECK_UPDATE_NOW:
      pr_debug("Got CHECK_UPDATE_NOW command from wss server.\n");
      request_update_check();
      break;
    case sensor_ws_proto::sensor_ws_msg::SET_COLLECTORS:
      set_collectors(msg);
      break;
    case sensor_ws_proto::sensor_ws_msg::COMMIT_STAGING:
      commit_staging();
      break;
    case sensor_ws_proto::sensor_ws_msg::SET_CONFIG_RUN_TIME:
      set_config_run_time(msg);
      break;
    case sensor_ws_proto::sensor_ws_msg::RESTART_SENSOR:
      pr_debug("Got RESTART_SENSOR command from wss server.\n");
      pr_debug("restarting sensor\n");
      // The orderly stop of SIGTERM, at any phase of the start-up too: status 0.
      request_program_end(0);
      break;
    case sensor_ws_proto::sensor_ws_msg::START_PCAP_STREAM:
      pr_debug("Got START_PCAP_STREAM command from wss server.\n");
      pcap_stream_command(msg, true);
      break;
    case sensor_ws_proto::sensor_ws_msg::STOP_PCAP_STREAM:
      pr_debug("Got STOP_PCAP_STREAM command from wss server.\n");
      pcap_stream_command(msg, false);
      break;
    case sensor_ws_proto::sensor_ws_msg::RUN_DEBUG_CMD:
      break;
    default:
      pr_err("%s: unknown cmd %d\n", "process_ws_msg_impl", static_cast<int>(msg.cmd()));
      break;
  }
  return 0;
}

int init_ws_context(void) {
  if (ws_context != nullptr) return 0;
  const char *url = conf_load(sensor_conf.config_server_url);
  if (url == nullptr) return -1;
  ws_url_parts parts;
  if (parse_ws_url(url, &parts) < 3) {
    pr_err("invalid wss url %s\n", url);
    exit(1);
  }
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = protocols;
  info.gid = -1;
  info.uid = -1;
  info.ka_time = static_cast<int>(sensor_conf.wss_ka_time);
  info.ka_probes = static_cast<int>(sensor_conf.wss_ka_probes);
  info.ka_interval = static_cast<int>(sensor_conf.wss_ka_interval);
  if (strncmp(parts.scheme, "wss", 3) == 0) info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  if (sensor_conf.wss_enable_ipv6 != 1) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  if (file_exists(sensor_conf.client_cert_path)) info.client_ssl_cert_filepath = sensor_conf.client_cert_path;
  if (file_exists(sensor_conf.client_key_path)) info.client_ssl_private_key_filepath = sensor_conf.client_key_path;
  if (file_exists(sensor_conf.cert_path)) {
    info.client_ssl_ca_filepath = sensor_conf.cert_path;
    info.options |= LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
  }
  s_allow_self_signed = sensor_conf.wss_allow_self_signed == 1;
  lws_set_log_level(LLL_ERR | LLL_WARN, lws_log_line);
  ws_context = lws_create_context(&info);
  if (ws_context == nullptr) {
    lwsl_err("libwebsocket init failed\n");
    return -1;
  }
  return 0;
}

void destroy_ws_context(void) {
  if (ws_context == nullptr) return;
  lws_context_destroy(ws_context.exchange(nullptr));
  s_wsi = nullptr;
  s_ws_state = 0;
}

int ws_connect_once(void) {
  const char *url = conf_load(sensor_conf.config_server_url);
  ws_url_parts parts;
  if (url == nullptr || parse_ws_url(url, &parts) < 3 || init_ws_context() != 0) return -1;
  std::string path = ws_request_path(parts);
  pr_debug("wss path is: %s\n", path.c_str());
  pr_info("Client connecting to %s:%s....\n", parts.host, parts.port);
  lws_client_connect_info ci{};
  ci.context = ws_context;
  ci.address = parts.host;
  ci.port = atoi(parts.port);
  ci.path = path.c_str();
  ci.host = parts.host;
  ci.origin = "origin";
  ci.protocol = nullptr;
  ci.ietf_version_or_minus_one = -1;
  ci.userdata = &s_ws_state;
  if (strcmp(parts.scheme, "wss") == 0) ci.ssl_connection = LCCSCF_USE_SSL;
  // Set before the call: the library may report a failure from inside it.
  s_ws_state = 1;
  if (lws_client_connect_via_info(&ci) == nullptr) {
    s_ws_state = 0;
    pr_err("Client failed to connect to %s:%s\n", parts.host, parts.port);
    return -1;
  }
  task_sleep_ms(1000);
  service_tick(&s_service_tick);
  while (s_ws_state == 1 && !tasks_stopping()) {
    if (lws_service(ws_context, 0) < 0) break;
    if (s_ws_state == 1 && take_ws_iface_info_changed()) send_host_info();
    if (s_wsi != nullptr && s_ws_state == 1 && !ring_empty()) lws_callback_on_writable(s_wsi);
  }
  lws_sul_cancel(&s_service_tick);
  pr_debug("connection is now invalid, reconnecting...\n");
  return 0;
}

void *config_thread(void *) {
  const char *url = conf_load(sensor_conf.config_server_url);
  ws_url_parts parts;
  if (url == nullptr || parse_ws_url(url, &parts) < 3) return nullptr;
  while (!tasks_stopping()) {
    ws_connect_once();
    if (!task_sleep_ms(static_cast<uint64_t>(rand() % 30 + 1) * 1000u)) break;
    s_ws_state = 0;
  }
  return nullptr;
}

namespace {

// The library's wait ends only by its own means.
void wake_config_thread(void) {
  lws_context *context = ws_context.load();
  if (context != nullptr) lws_cancel_service(context);
}

}  // namespace

int start_config_thread(void) {
  add_task_waker(wake_config_thread);
  if (start_task("config_thread", config_thread, nullptr) != 0) {
    pr_err("could not start the configuration-server thread\n");
    return -1;
  }
  return 0;
}

void set_update_check_sender(update_check_sender_fn sender) { s_update_check_sender = sender; }

int request_update_check(void) {
  update_check_sender_fn sender = s_update_check_sender;
  if (sender != nullptr) return sender();
  return signal_engine_for_update(getppid());
}

int signal_engine_for_update(pid_t parent) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(parent));
  char comm[32] = "";
  FILE *f = fopen(path, "re");
  if (f != nullptr) {
    if (fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
    fclose(f);
  }
  comm[strcspn(comm, "\n")] = '\0';
  if (parent <= 1 || strcmp(comm, "qrv-engine") != 0) {
    pr_warn("update check not requested: parent %d is not qrv-engine\n", static_cast<int>(parent));
    return -1;
  }
  return kill(parent, SIGUSR1) == 0 ? 0 : -1;
}
