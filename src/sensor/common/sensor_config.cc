/*
 * Holds the sensor's configuration in sensor_conf and applies "key: value" lines to it, from the
 * file at start and from the server at run time. Each key in config_array either names a
 * range-checked number or a handler, and handlers reach the entry's collector and DNS code through
 * hooks. Text values are copied into chained blocks, so a replaced copy can be found and freed.
 * init_sensor_config sets the start values. read_config_from_file then applies the file, adjusts
 * the result, waits for a sensor id and packs hostname and id into a protobuf prefix.
 * write_current_config_to_file renders the running values and replaces the file on disk in one
 * step.
 */
#include "flow_info.pb.h"

#include "sensor/common/sensor_config.h"

#include <google/protobuf/wire_format_lite.h>

#include <netdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"

// Read across threads: fields that change at run time are read with conf_load and written with
// conf_store.
_sensor_config sensor_conf;
// Filled by build_hostname_id with the packed protobuf fields; g_host_name_id_size holds their
// length.
unsigned char g_hostname_id_buf[HOSTNAME_ID_BUF_SIZE];
int g_host_name_id_size;
// Allocated on the first write_current_config_to_file and left empty when the text did not fit.
char *curr_cfg_buf;

namespace {

// The text copies of the configuration, chained so that a replaced one can be told from a text
// the sensor did not allocate (a built-in start value) and freed.
struct text_block {
  text_block *next;
  // Declared with one character, but each block is allocated with room for its whole string.
  char text[1];
};
// The newest block comes first; every walk and link change holds s_text_blocks_mutex.
text_block *s_text_blocks;
pthread_mutex_t s_text_blocks_mutex = PTHREAD_MUTEX_INITIALIZER;

// All-null until set_config_hooks; each use checks its member for null.
config_hooks s_hooks{};

}  // namespace

namespace {

std::atomic<int (*)(int)> s_forensics_request{nullptr};

// Passes the current enable_forensics as 0 or 1; it does nothing until set_forensics_request has
// given a function.
void request_forensics(void) {
  int (*request)(int) = s_forensics_request.load();
  if (request != nullptr) request(static_cast<int>(conf_load(sensor_conf.enable_forensics)));
}

}  // namespace

void set_forensics_request(int (*request)(int enable)) { s_forensics_request = request; }

// Copies the struct, so the caller's hooks need not outlive the call; null resets every hook to
// null.
void set_config_hooks(const config_hooks *hooks) { s_hooks = hooks != nullptr ? *hooks : config_hooks{}; }

// Example: "eth0" mallocs offsetof(text, 0) plus 5 bytes. The returned pointer is the handle
// sensor_conf_free later looks for, and null means the allocation failed.
char *sensor_conf_strdup(const char *value) {
  size_t len = strlen(value);
  text_block *block = static_cast<text_block *>(malloc(offsetof(text_block, text) + len + 1));
  if (block == nullptr) return nullptr;
  memcpy(block->text, value, len + 1);
  pthread_mutex_lock(&s_text_blocks_mutex);
  block->next = s_text_blocks;
  s_text_blocks = block;
  pthread_mutex_unlock(&s_text_blocks_mutex);
  return block->text;
}

// The pointer-to-link walk unlinks a head block and a middle block alike. A text that is not in
// the list, such as a literal start value, leaves found null, and free(nullptr) does nothing.
void sensor_conf_free(char *text) {
  if (text == nullptr) return;
  pthread_mutex_lock(&s_text_blocks_mutex);
  text_block **link = &s_text_blocks;
  while (*link != nullptr && (*link)->text != text) link = &(*link)->next;
  text_block *found = *link;
  if (found != nullptr) *link = found->next;
  pthread_mutex_unlock(&s_text_blocks_mutex);
  free(found);
}

namespace {

constexpr uint32_t kU32Max = 4294967295u;
// append_cfg refuses any line that would take the text past kCfgTextLimit; collector lines are
// only tried while the text is at most kCfgCollectorLimit.
constexpr size_t kCfgTextLimit = 7936;       // characters the text may hold after any line
constexpr size_t kCfgCollectorLimit = 7914;  // ... before a collector line is added

// Targets of the two collector keys, carried in the row's dst.
void *const kCollectorTarget = reinterpret_cast<void *>(static_cast<uintptr_t>(1));
// Only tags: conf_pcap_url_key casts dst back to an int, so pcap_url hands 2 to the collector_url
// hook. The collector keys' handlers ignore it.
void *const kPcapTarget = reinterpret_cast<void *>(static_cast<uintptr_t>(2));

// Logs the failure; the null result makes every caller reject the value.
char *copy_text(const char *value) {
  char *copy = sensor_conf_strdup(value);
  if (copy == nullptr) pr_err("could not copy config value\n");
  return copy;
}

// A text read again unchanged keeps its copy: start-up re-reads the file every second while it
// waits.
char *copy_if_changed(char *current, const char *value) {
  // Returns the same pointer, which callers compare with the old one to skip freeing.
  if (current != nullptr && strcmp(current, value) == 0) return current;
  return copy_text(value);
}

// Text keys: the field takes a fresh copy and the replaced one is freed. After start a text key
// changes only on the thread that applies the server's lines, and only keys that no other thread
// reads (dev) may change then.
int conf_copy_string(const char *value, void *dst) {
  // The old copy is freed only after the new pointer is stored, and only when it was replaced.
  char **field = static_cast<char **>(dst);
  char *old = conf_load(*field);
  char *copy = copy_if_changed(old, value);
  if (copy == nullptr) return -1;
  conf_store(*field, copy);
  if (copy != old) sensor_conf_free(old);
  return 0;
}

int conf_collector_addr_key(const char *value, void *) {
  // Without the hook the key is rejected with -1.
  return s_hooks.collector_addr != nullptr ? s_hooks.collector_addr(value) : -1;
}

int conf_collector_url_key(const char *value, void *) {
  // Fills the next free slot; snprintf cuts a longer value to the slot's size. Once MAX_COLLECTORS
  // slots are used, further URLs are refused.
  if (sensor_conf.num_collector_in_cfg >= static_cast<uint32_t>(MAX_COLLECTORS)) return -1;
  char *slot = sensor_conf.collector_addr_str[sensor_conf.num_collector_in_cfg];
  snprintf(slot, sizeof sensor_conf.collector_addr_str[0], "%s", value);
  sensor_conf.num_collector_in_cfg++;
  return 0;
}

int conf_pcap_url_key(const char *value, void *dst) {
  if (s_hooks.collector_url == nullptr) return -1;
  return s_hooks.collector_url(value, static_cast<int>(reinterpret_cast<uintptr_t>(dst)));
}

int resolve(const char *host, const char *port, sockaddr_storage *addr) {
  // The hook's result is a count: callers treat anything below 1 as no address.
  return s_hooks.resolve != nullptr ? s_hooks.resolve(host, port, addr, 1) : -1;
}

int conf_stats_dst(const char *value, void *) {
  // Matched by prefix, so a value like "wss2" counts as wss. "all" sets both bits, 3 = 1 | 2.
  if (strncmp(value, "wss", 3) == 0) {
    conf_store(sensor_conf.stats_dst_mask, 1u);
  } else if (strncmp(value, "collector", 9) == 0) {
    conf_store(sensor_conf.stats_dst_mask, 2u);
  } else if (strncmp(value, "all", 3) == 0) {
    conf_store(sensor_conf.stats_dst_mask, 3u);
  } else {
    pr_warn("config:<stats_dst> %s is none of wss, collector, all: not changed\n", value);
    return -1;
  }
  return 0;
}

// Copies text up to the stop character into out (at most max characters); returns the length or -1
// when the text is longer or empty.
int take_part(const char *&p, char stop, char *out, size_t max) {
  // On success p is left on the stop character or the string's end; on failure it does not move.
  // Example: "h:80" with stop ':' copies "h", returns 1 and leaves p at ":80".
  size_t n = 0;
  while (p[n] != '\0' && p[n] != stop) n++;
  if (n == 0 || n > max) return -1;
  memcpy(out, p, n);
  out[n] = '\0';
  p += n;
  return static_cast<int>(n);
}

int conf_stats_server_addr(const char *value, void *) {
  // Set before parsing, so even a rejected value marks the key as present.
  sensor_conf.stats_server_addr_conf_present = 1;
  char host[128];
  char port[6];
  const char *p = value;
  if (take_part(p, ':', host, 127) < 0 || *p != ':') return -1;
  p++;
  size_t n = strlen(p);
  if (n == 0 || n > 5) return -1;
  memcpy(port, p, n + 1);
  sockaddr_storage addr;
  memset(&addr, 0, sizeof addr);
  if (resolve(host, port, &addr) < 1) return -1;
  sensor_conf.stats_server_addr = addr;
  return 0;
}

int conf_config_server_url(const char *value, void *) {
  char scheme[16];
  char host[128];
  char port[6];
  char path[128] = "";
  const char *p = value;
  const char *sep = strstr(p, "://");
  if (sep == nullptr || sep == p || sep - p > 15) return -1;
  memcpy(scheme, p, static_cast<size_t>(sep - p));
  scheme[sep - p] = '\0';
  if (strcmp(scheme, "ws") != 0 && strcmp(scheme, "wss") != 0) return -1;
  p = sep + 3;
  if (take_part(p, ':', host, 127) < 0 || *p != ':') return -1;
  p++;
  if (take_part(p, '/', port, 5) < 0) return -1;
  if (*p == '/') {
    if (strlen(p) > 127) return -1;
    snprintf(path, sizeof path, "%s", p);
  }
  // The URL is stored before resolving. An unresolvable host still returns 0 and keeps the
  // previous config_server_addr.
  char *copy = copy_if_changed(sensor_conf.config_server_url, value);
  if (copy == nullptr) return -1;
  sensor_conf.config_server_url = copy;
  sockaddr_storage addr;
  memset(&addr, 0, sizeof addr);
  if (resolve(host, port, &addr) < 1) {
    pr_warn("could not resolve %s\n", host);
  } else {
    sensor_conf.config_server_addr = addr;
  }
  return 0;
}

// Scans the filled slots up to the first null or empty one, comparing at most 16 characters. A
// duplicate and a full table both return 0, so the line still counts as applied. Example: with
// eth0 and eth1 set, "eth1" only warns, and "eth2" goes into slot 2.
int conf_device(const char *value, void *) {
  int used = 0;
  while (used < MAX_CONF_DEVICES && conf_load(sensor_conf.devices[used]) != nullptr &&
         sensor_conf.devices[used][0] != '\0') {
    if (strncmp(sensor_conf.devices[used], value, 16) == 0) {
      pr_warn("Discarding duplicate device config: %s\n", value);
      return 0;
    }
    used++;
  }
  if (used == MAX_CONF_DEVICES) {
    pr_err("Discarding device config: %s. Too many devices configured.", value);
    return 0;
  }
  char *copy = copy_text(value);
  if (copy == nullptr) return -1;
  conf_store(sensor_conf.devices[used], copy);
  return 0;
}

int conf_enable_forensics(const char *value, void *) {
  // Only a leading '1' enables; any other value disables.
  uint32_t enable = value[0] == '1' ? 1u : 0u;
  // The same value again changes nothing: the audit script runs only for a change.
  if (enable == conf_load(sensor_conf.enable_forensics)) return 0;
  conf_store(sensor_conf.enable_forensics, enable);
  // The privileged side reports the audit script's outcome again after the change.
  sensor_conf.enable_audit_rules = 0;
  request_forensics();
  return 0;
}

// Each key's lowest, highest and fallback value. search_and_process_conf stores the fallback when
// a number is out of range. Start values come from set_start_values and need not match:
// cpu_quota_us starts at 30000 but falls back to kU32Max.
#define NUM(name, lo, hi, fb) static const uint_type_info name##_info = {lo, hi, fb};
NUM(stat_interval, 1, 60, 5)
NUM(auto_netdevice, 0, 1, 1)
NUM(export_interval, 100, kU32Max, 1000)
NUM(enable_protobuf, 0, 1, 1)
NUM(enable_pid_lookup, 0, 1, 0)
NUM(max_pid_lookup_per_interval, 0, 65535, 1)
NUM(wss_enable_ipv6, 0, 1, 0)
NUM(wss_allow_self_signed, 0, 1, 0)
NUM(log_level, 1, 4, 2)
NUM(snaplen, 128, 256, 160)
NUM(max_export_size, 1450, 6400, 1450)
NUM(flow_timeout, 5, 60, 5)
NUM(ssl_allow_self_signed, 0, 1, 0)
NUM(ssl_allow_self_signed_in_chain, 0, 1, 0)
NUM(ssl_check_cn, 0, 1, 1)
NUM(cli_port, 1025, 65535, 5641)
NUM(loop_on_pfile, 0, kU32Max, 1)
NUM(packet_cnt, 0, kU32Max, 0)
NUM(daemonize, 0, 1, 0)
NUM(dev_not_avail_retries, 0, kU32Max, 0)
NUM(dev_not_avail_timeout, 1, 60, 5)
NUM(dns_retry_interval, 1, 60, 5)
NUM(dns_stream_ratelimit, 0, 100000, 0)
NUM(default_policy, 0, 6, 0)
NUM(wss_ka_time, 0, 7200, 120)
NUM(wss_ka_probes, 1, 60, 5)
NUM(wss_ka_interval, 1, 60, 5)
NUM(enable_real_time_ps, 0, 1, 0)
NUM(enable_ps_thread_event, 0, 1, 1)
NUM(ps_snapshot_interval_sec, 0, 7200, 0)
NUM(ps_event_mask, 0, kU32Max, 1)
NUM(ps_cmdline_max_size, 128, 4096, 4096)
NUM(ps_snapshot_max_processes, 0, 100000, 0)
NUM(ps_snapshot_max_sockets, 0, 100000, 0)
NUM(network_statistics_interval_sec, 0, 7200, 0)
NUM(tenant_id, 1, kU32Max, 0)
NUM(enable_data_flowlet_track, 0, 1, 0)
NUM(flowlet_grace_period, 1000, 999999, 1000)
NUM(cpu_quota_us, 10000, kU32Max, kU32Max)
NUM(cpu_quota_mode, 0, 2, 0)
NUM(max_cpu_usage_us, 100000, kU32Max, 1000000)
NUM(max_cpu_percent, 3, 100, 10)
NUM(tcp_seq_guess_threshold, 5000, kU32Max, 5000000)
NUM(sleep_after_export, 0, 1, 0)
NUM(ss_calc_interval, 0, 3600, 5)
NUM(drop_privilege, 0, 1, 1)
NUM(erspan_mode, 0, 1, 0)
NUM(drop_special_flows, 0, 1, 1)
NUM(drop_collector_port, 0, 65535, 0)
NUM(max_rss_limit, 209715200, 524288000, 524288000)
#undef NUM

}  // namespace

// The last column is 1 for keys the server may change at run time. C_NUM's field may differ from
// the key, as max_export_size writes export_size.
#define C_NUM(key, field, rt) {#key, nullptr, &key##_info, &sensor_conf.field, rt}
#define C_TEXT(key, rt) {#key, conf_copy_string, nullptr, &sensor_conf.key, rt}
// search_and_process_conf scans the rows in this order and uses the first row whose name matches.
const config config_array[NUM_CONFIG_KEYS] = {
    {"collector_addr", conf_collector_addr_key, nullptr, kCollectorTarget, 0},
    {"stats_dst", conf_stats_dst, nullptr, &sensor_conf.stats_dst_mask, 1},
    {"stats_server_addr", conf_stats_server_addr, nullptr, &sensor_conf.stats_server_addr, 0},
    {"config_server_url", conf_config_server_url, nullptr, &sensor_conf.config_server_url, 0},
    {"collector_url", conf_collector_url_key, nullptr, kCollectorTarget, 0},
    {"pcap_url", conf_pcap_url_key, nullptr, kPcapTarget, 1},
    C_NUM(stat_interval, stat_interval, 1),
    C_NUM(auto_netdevice, auto_netdevice, 1),
    C_NUM(export_interval, export_interval, 0),
    C_NUM(enable_protobuf, enable_protobuf, 0),
    C_NUM(enable_pid_lookup, enable_pid_lookup, 1),
    C_NUM(max_pid_lookup_per_interval, max_pid_lookup_per_interval, 1),
    C_NUM(wss_enable_ipv6, wss_enable_ipv6, 0),
    C_NUM(wss_allow_self_signed, wss_allow_self_signed, 0),
    C_NUM(log_level, log_level, 0),
    C_NUM(snaplen, snaplen, 0),
    C_NUM(max_export_size, export_size, 0),
    C_NUM(flow_timeout, flow_timeout, 0),
    C_TEXT(dev, 1),
    {"device", conf_device, nullptr, &sensor_conf.devices, 1},
    C_TEXT(hostname, 0),
    C_TEXT(sensor_id, 0),
    C_TEXT(pcap_file, 0),
    C_TEXT(cert_path, 0),
    C_TEXT(client_cert_path, 0),
    C_TEXT(client_key_path, 0),
    C_TEXT(ssl_protocol, 0),
    C_TEXT(ssl_ciphers, 0),
    C_NUM(ssl_allow_self_signed, ssl_allow_self_signed, 0),
    C_NUM(ssl_allow_self_signed_in_chain, ssl_allow_self_signed_in_chain, 0),
    C_NUM(ssl_check_cn, ssl_check_cn, 0),
    C_NUM(cli_port, cli_port, 0),
    C_NUM(loop_on_pfile, loop_on_pfile, 0),
    C_NUM(packet_cnt, packet_cnt, 0),
    C_NUM(daemonize, daemonize, 0),
    C_NUM(dev_not_avail_retries, dev_not_avail_retries, 0),
    C_NUM(dev_not_avail_timeout, dev_not_avail_timeout, 0),
    C_NUM(dns_retry_interval, dns_retry_interval, 0),
    C_NUM(dns_stream_ratelimit, dns_stream_ratelimit, 1),
    C_TEXT(drop_nflog_dev, 0),
    C_NUM(default_policy, default_policy, 1),
    C_NUM(wss_ka_time, wss_ka_time, 0),
    C_NUM(wss_ka_probes, wss_ka_probes, 0),
    C_NUM(wss_ka_interval, wss_ka_interval, 0),
    C_NUM(enable_real_time_ps, enable_real_time_ps, 1),
    C_NUM(enable_ps_thread_event, enable_ps_thread_event, 0),
    C_NUM(ps_snapshot_interval_sec, ps_snapshot_interval_sec, 1),
    C_NUM(ps_event_mask, ps_event_mask, 1),
    C_NUM(ps_cmdline_max_size, ps_cmdline_max_size, 1),
    C_NUM(ps_snapshot_max_processes, ps_snapshot_max_processes, 1),
    C_NUM(ps_snapshot_max_sockets, ps_snapshot_max_sockets, 1),
    C_NUM(network_statistics_interval_sec, network_statistics_interval_sec, 0),
    C_NUM(tenant_id, tenant_id, 1),
    C_TEXT(stats_file, 0),
    C_NUM(enable_data_flowlet_track, enable_data_flowlet_track, 1),
    {"enable_forensics", conf_enable_forensics, nullptr, &sensor_conf.enable_forensics, 1},
    C_NUM(flowlet_grace_period, flowlet_grace_period, 1),
    C_NUM(cpu_quota_us, cpu_quota_us, 1),
    C_NUM(cpu_quota_mode, cpu_quota_mode, 1),
    C_NUM(max_cpu_usage_us, max_cpu_usage_us, 0),
    C_NUM(max_cpu_percent, max_cpu_percent, 0),
    C_NUM(tcp_seq_guess_threshold, tcp_seq_guess_threshold, 1),
    C_NUM(sleep_after_export, sleep_after_export, 0),
    C_NUM(ss_calc_interval, ss_calc_interval, 1),
    C_NUM(drop_privilege, drop_privilege, 0),
    C_TEXT(audit_parser_bin, 0),
    C_TEXT(audit_log_file, 0),
    C_NUM(erspan_mode, erspan_mode, 0),
    C_TEXT(qrv_worker_bin, 0),
    C_NUM(drop_special_flows, drop_special_flows, 0),
    C_NUM(drop_collector_port, drop_collector_port, 0),
    C_NUM(max_rss_limit, max_rss_limit, 1),
};
#undef C_NUM
#undef C_TEXT

namespace {

// hostname and sensor_id survive the memset, so values set before init are kept. Every other field
// not listed below starts at 0 or null.
void set_start_values(void) {
  char *hostname = sensor_conf.hostname;
  char *sensor_id = sensor_conf.sensor_id;
  memset(&sensor_conf, 0, sizeof sensor_conf);
  sensor_conf.hostname = hostname;
  sensor_conf.sensor_id = sensor_id;
  sensor_conf.stats_dst_mask = 2;
  sensor_conf.stat_interval = 5;
  sensor_conf.auto_netdevice = 1;
  sensor_conf.export_interval = 1000;
  sensor_conf.enable_protobuf = 1;
  sensor_conf.max_pid_lookup_per_interval = 1;
  sensor_conf.snaplen = 160;
  sensor_conf.export_size = 65536;
  sensor_conf.flow_timeout = 5;
  // A literal, not a text block: sensor_conf_free ignores it when the key replaces it.
  sensor_conf.ssl_ciphers = const_cast<char *>("HIGH:!aNULL:!eNULL");
  sensor_conf.ssl_check_cn = 1;
  sensor_conf.loop_on_pfile = 1;
  sensor_conf.dev_not_avail_retries = 86400;
  sensor_conf.dev_not_avail_timeout = 1;
  sensor_conf.dns_retry_interval = 5;
  sensor_conf.dns_stream_ratelimit = 1000;
  sensor_conf.wss_ka_time = 120;
  sensor_conf.wss_ka_probes = 5;
  sensor_conf.wss_ka_interval = 3;
  sensor_conf.ps_event_mask = kU32Max;
  sensor_conf.ps_cmdline_max_size = 4096;
  sensor_conf.ps_snapshot_max_processes = 10000;
  sensor_conf.ps_snapshot_max_sockets = 5000;
  sensor_conf.enable_forensics = 1;
  sensor_conf.flowlet_grace_period = 1000;
  sensor_conf.cpu_quota_us = 30000;
  sensor_conf.cpu_quota_mode = 1;
  sensor_conf.max_cpu_usage_us = 1000000;
  sensor_conf.max_cpu_percent = 10;
  sensor_conf.tcp_seq_guess_threshold = 5000000;
  sensor_conf.ss_calc_interval = 5;
  sensor_conf.drop_privilege = 1;
  sensor_conf.drop_special_flows = 1;
  sensor_conf.max_rss_limit = 524288000;
}

// The same characters isspace takes in the C locale, without depending on the locale.
bool is_conf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Keys of the shared configuration file that qrv-worker alone reads (it reads the file as YAML);
// the sensor passes them over without a word. The keys both read are in config_array.
const char *const kWorkerKeys[] = {
    "emitprotosastext", "emitversionandexit", "configfile", "sensoridfile", "export_size", "stats_report_sec",
    "forensics_enable", "cpu_sample_interval", "cpu_quota_per_sample", "cpu_quota_window", "cpu_overage_per_sample",
    "cpu_overage_window", "ps_snapshot_net_comm_interval", "ps_snapshot_tcp_mask", "ps_forensics_interval_sec",
    "max_unseen_cmds", "ps_prune_delay_sec", "ps_prune_interval_sec", "pkg_snapshot_interval_sec",
    "networks_stats_interval_sec", "profile_cpu", "profile_heap", "log_process_info_real_time",
    "log_process_info_snapshot", "log_process_info_logs", "root_path", "procpath", "username_cache_sec",
    "fileattr_cache_sec", "proc_scan_cpu_quota", "proc_event_cpu_quota", "syslog_files", "sidechannel_enable",
};

// Worker keys are accepted without a word at start and refused at run time.
bool is_worker_key(const char *key) {
  for (const char *k : kWorkerKeys) {
    if (strcmp(k, key) == 0) return true;
  }
  return false;
}

// A line of the worker's alone that the sensor's line format does not take: an entry of a YAML
// list (only worker keys have lists) or a worker key whose value follows on the next lines.
bool is_worker_line(const char *line) {
  while (is_conf_space(*line)) line++;
  if (*line == '-') return true;
  const char *colon = strchr(line, ':');
  // A key longer than MAX_CONF_KEY cannot be a worker key.
  if (colon == nullptr || colon - line > MAX_CONF_KEY) return false;
  char key[MAX_CONF_KEY + 1];
  memcpy(key, line, static_cast<size_t>(colon - line));
  key[colon - line] = '\0';
  return is_worker_key(key);
}

}  // namespace

// key and value need MAX_CONF_KEY + 1 and MAX_CONF_VALUE + 1 bytes. Example: "  log_level: 3 # x"
// gives key "log_level" and value "3", and the rest is ignored. The key keeps trailing blanks, so
// "key : v" looks up "key ". A longer value is cut at MAX_CONF_VALUE, and an empty one fails.
int parse_conf_line(const char *line, char *key, char *value) {
  const char *p = line;
  while (is_conf_space(*p)) p++;
  const char *colon = strchr(p, ':');
  if (colon == nullptr || colon == p || colon - p > MAX_CONF_KEY) return -1;
  memcpy(key, p, static_cast<size_t>(colon - p));
  key[colon - p] = '\0';
  p = colon + 1;
  while (is_conf_space(*p)) p++;
  size_t n = 0;
  if (*p == '"') {
    // A quoted text may hold blanks; a missing closing quote ends it at the line end.
    p++;
    while (p[n] != '\0' && p[n] != '"' && p[n] != '\n' && p[n] != '\r' && n < MAX_CONF_VALUE) n++;
  } else {
    while (p[n] != '\0' && !is_conf_space(p[n]) && n < MAX_CONF_VALUE) n++;
  }
  if (n == 0) return -1;
  memcpy(value, p, n);
  value[n] = '\0';
  return 0;
}

// Returns 0 when applied, 1 when a fallback was stored instead, and -1 when rejected. Run-time
// lines may change only rows marked 1.
int search_and_process_conf(const char *key, const char *value, int runtime) {
  for (const config &row : config_array) {
    if (strcmp(row.config_name, key) != 0) continue;
    if (runtime && row.runtime != 1) {
      pr_warn("config:<%s> can not be changed at run time\n", key);
      return -1;
    }
    if (row.int_info != nullptr) {
      // strtol gives 0 for "abc" and -1 for "-1", which becomes kU32Max after the cast. Both are
      // then range-checked. Example: stat_interval "90" is above 60, so 5 is stored and 1
      // returned.
      uint32_t number = static_cast<uint32_t>(strtol(value, nullptr, 10));
      int result = 0;
      if (number < row.int_info->min || number > row.int_info->max) {
        number = row.int_info->def_value;
        pr_warn("config:<%s> not within valid range\n", key);
        result = 1;
      }
      conf_store(*static_cast<uint32_t *>(row.dst), number);
      return result;
    }
    return row.process_conf(value, row.dst);
  }
  if (is_worker_key(key)) {
    // At start a worker key returns 0, so read_config_from_file counts it as applied.
    if (!runtime) return 0;
    pr_warn("config:<%s> is read by qrv-worker when it starts: not changed at run time\n", key);
    return -1;
  }
  pr_warn("config:<%s> not found\n", key);
  return -1;
}

// A line that does not parse is rejected before any lookup.
int process_conf_string(const char *line, int runtime) {
  char key[MAX_CONF_KEY + 1];
  char value[MAX_CONF_VALUE + 1];
  if (parse_conf_line(line, key, value) != 0) return -1;
  return search_and_process_conf(key, value, runtime);
}

void post_process_config(void) {
  // ERSPAN mode turns off the process, pid and forensics features, fixes snaplen and returns
  // before quota tracking.
  if (sensor_conf.erspan_mode) {
    sensor_conf.ps_snapshot_interval_sec = 0;
    sensor_conf.enable_real_time_ps = 0;
    sensor_conf.enable_pid_lookup = 0;
    sensor_conf.cpu_quota_mode = 0;
    sensor_conf.enable_data_flowlet_track = 0;
    sensor_conf.enable_forensics = 0;
    sensor_conf.enable_audit_rules = 0;
    sensor_conf.snaplen = 214;
    return;
  }
  // The worker's quota follows the sensor's; the first pass after start only remembers it.
  if (sensor_conf.prev_cpu_quota_us != 0 && (sensor_conf.cpu_quota_mode != sensor_conf.prev_cpu_quota_mode ||
                                             sensor_conf.cpu_quota_us != sensor_conf.prev_cpu_quota_us)) {
    // Example: 30000 in mode 1 is only remembered on the first pass; a later 50000 differs from it
    // and calls request_forensics.
    request_forensics();
  }
  sensor_conf.prev_cpu_quota_mode = sensor_conf.cpu_quota_mode;
  sensor_conf.prev_cpu_quota_us = sensor_conf.cpu_quota_us;
}

namespace {

bool is_regular_file(FILE *f) {
  struct stat st;
  // fstat works on the stream's descriptor, so the checked file is the opened one.
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// One line into line, as fgets would read it (at most size - 1 characters; the rest of a longer line
// comes as the next line), but ending at LF, CR or CR LF, so that files with CR line ends read too.
// False at the end of the file.
bool read_conf_line(FILE *f, char *line, size_t size) {
  // Examples: "a\r\nb" and "a\rb" both read as "a", then "b". An empty line reads as "" and
  // returns true. A last line without an end is still returned, and false comes only when EOF is
  // hit with nothing read.
  size_t n = 0;
  int c = EOF;
  while (n + 1 < size && (c = getc(f)) != EOF) {
    if (c == '\n') break;
    if (c == '\r') {
      int next = getc(f);
      // Reads one character ahead to take CR LF as one end and pushes back anything else.
      if (next != '\n' && next != EOF) ungetc(next, f);
      break;
    }
    line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
  return n > 0 || c != EOF;
}

}  // namespace

// Returns null when the first line became sensor_conf.sensor_id, else a phrase that completes
// "file sensor_id ...". Only the first line is read.
const char *read_sensor_id(const char *file_name, int print_log) {
  FILE *f = fopen(file_name, "r");
  if (f == nullptr) {
    if (print_log) pr_err("can't open file %s\n", file_name);
    return "can not be opened";
  }
  const char *missing = nullptr;
  char line[MAX_CONF_LINE];
  if (!is_regular_file(f)) {
    missing = "is not a regular file";
  } else if (!read_conf_line(f, line, sizeof line) || line[0] == '\0') {
    missing = "is empty";
  } else if (strncmp(line, "uuid-", 5) == 0) {
    missing = "holds a placeholder (uuid-)";
  } else {
    // The id goes into URLs and every envelope: no line end belongs to it.
    line[MAX_SENSOR_ID_LEN] = '\0';
    char *copy = copy_text(line);
    if (copy != nullptr) {
      sensor_conf.sensor_id = copy;
      pr_info("sensor id: %s\n", copy);
    } else {
      missing = "could not be copied";
    }
  }
  fclose(f);
  return missing;
}

// Sizes are summed before writing, so nothing is written when the result would not fit. A null
// field is left out; an empty but present one still costs a tag and a length byte.
int build_hostname_id(void) {
  using google::protobuf::internal::WireFormatLite;
  // The host_name and sensor_id fields of FlowInfoFromSensor, packed: every batch begins with them.
  const std::string fields[2] = {sensor_conf.hostname != nullptr ? sensor_conf.hostname : "",
                                 sensor_conf.sensor_id != nullptr ? sensor_conf.sensor_id : ""};
  const bool present[2] = {sensor_conf.hostname != nullptr, sensor_conf.sensor_id != nullptr};
  const int numbers[2] = {SensorProto::FlowInfoFromSensor::kHostNameFieldNumber,
                          SensorProto::FlowInfoFromSensor::kSensorIdFieldNumber};
  size_t n = 0;
  for (int i = 0; i < 2; i++) {
    // Example: with a field number below 16 the tag takes one byte, so hostname "h1" costs 1 + 1 +
    // 2 = 4 bytes.
    if (present[i]) n += WireFormatLite::TagSize(numbers[i], WireFormatLite::TYPE_STRING) + WireFormatLite::StringSize(fields[i]);
  }
  // Updated even when too large, so the error log shows the needed size; the buffer keeps its old
  // bytes then.
  g_host_name_id_size = n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
  if (n > static_cast<size_t>(HOSTNAME_ID_MAX)) {
    pr_err("hostname/id (%d) is larger than the allocated buffer (%d)\n", g_host_name_id_size, HOSTNAME_ID_MAX);
    return -1;
  }
  uint8_t *out = g_hostname_id_buf;
  for (int i = 0; i < 2; i++) {
    if (present[i]) out = WireFormatLite::WriteStringToArray(numbers[i], fields[i], out);
  }
  return 0;
}

// The order matters: start values first, then init_sensor_config_imp, then a silent id read if
// none is set. nr_cpu is kept at 1 or more, and the prefix is built last from whatever hostname
// and id are set.
int init_sensor_config(void) {
  set_start_values();
  init_sensor_config_imp(&sensor_conf);
  // Silent here: -h and -v need no id, and a sensor that must wait for one says so when it waits.
  if (sensor_conf.sensor_id == nullptr) read_sensor_id("sensor_id", 0);
  if (sensor_conf.nr_cpu == 0) sensor_conf.nr_cpu = 1;
  srand(static_cast<unsigned>(time(nullptr)));
  return build_hostname_id();
}

// Returns the number of lines accepted, fallbacks and worker keys included, or -1. A bad line is
// logged and skipped without stopping the read. Without a sensor id the call blocks, polling the
// file each second.
int read_config_from_file(const char *file_name, int print_log) {
  if (file_name == nullptr) {
    if (print_log) pr_err("missing config file\n");
    return -1;
  }
  if (print_log) pr_level(LOG_LVL_ALWAYS, "reading from config file %s...\n", file_name);
  FILE *f = fopen(file_name, "r");
  if (f == nullptr) {
    if (print_log) pr_err("can't open file %s\n", file_name);
    return -1;
  }
  // A directory or a device would read as an empty configuration, or never end.
  if (!is_regular_file(f)) {
    if (print_log) pr_err("config file %s is not a regular file\n", file_name);
    fclose(f);
    return -1;
  }
  if (print_log) {
    pr_warn("WARN: Don't use both config file and command line arguments at the same time. Config file will "
            "overwrite previous settings\n");
  }
  int applied = 0;
  char line[MAX_CONF_LINE];
  while (read_conf_line(f, line, sizeof line)) {
    if (process_conf_string(line, 0) >= 0) {
      applied++;
    } else if (print_log && !is_worker_line(line)) {
      pr_warn("Invalid config <%s>\n", line);
    }
  }
  fclose(f);
  // Runs after every line, so erspan_mode wins over any other key regardless of order in the file.
  post_process_config();
  if (sensor_conf.sensor_id == nullptr) {
    pr_info("Waiting for sensor id...\n");
    // Only the first try logs why, so a wait of hours does not repeat the error each second.
    int first = 1;
    while (sensor_conf.sensor_id == nullptr) {
      const char *missing = read_sensor_id("sensor_id", first);
      // Said once at the default level: otherwise the sensor would wait without a word.
      if (first && missing != nullptr) pr_warn("no sensor id: file %s %s; waiting for one\n", "sensor_id", missing);
      first = 0;
      if (sensor_conf.sensor_id == nullptr) {
        struct timespec one_second = {1, 0};
        nanosleep(&one_second, nullptr);
      }
    }
    pr_info("Got valid sensor id\n");
  }
  // Rebuilt after the lines, since hostname or sensor_id may have changed.
  if (build_hostname_id() != 0) {
    pr_err("could not add hostname and id from config to protobuf\n");
    return -1;
  }
  return applied;
}

namespace {

// CFG_INT prints a signed field with %d. CFG_HEX prints eight hex digits, so kU32Max shows as
// 0xFFFFFFFF.
enum cfg_kind { CFG_TEXT, CFG_UINT, CFG_INT, CFG_HEX };

struct cfg_line {
  const char *name;
  cfg_kind kind;
  // The field's type comes from kind; a wrong kind would read the wrong width.
  void *field;  // read whole (conf_load): the configuration server may be changing it
};

#define L_TEXT(f) {#f, CFG_TEXT, &sensor_conf.f}
#define L_UINT(f) {#f, CFG_UINT, &sensor_conf.f}
// The written file keeps this order. Names are field names: several (export_size, nr_cpu,
// num_of_collectors) are not keys of config_array.
const cfg_line kCfgLines[] = {
    L_TEXT(hostname),
    L_TEXT(sensor_id),
    L_TEXT(config_server_url),
    {"wss_allow_self_signed", CFG_INT, &sensor_conf.wss_allow_self_signed},
    L_UINT(wss_enable_ipv6),
    L_UINT(wss_ka_time),
    L_UINT(wss_ka_probes),
    L_UINT(wss_ka_interval),
    L_UINT(num_of_collectors),
    L_UINT(stat_interval),
    L_UINT(export_interval),
    L_UINT(sleep_after_export),
    L_UINT(export_size),
    L_UINT(enable_protobuf),
    L_UINT(enable_pid_lookup),
    L_UINT(max_pid_lookup_per_interval),
    L_UINT(log_level),
    L_UINT(snaplen),
    L_UINT(drop_privilege),
    L_UINT(daemonize),
    L_UINT(flow_timeout),
    L_UINT(cli_port),
    L_TEXT(pcap_file),
    L_UINT(loop_on_pfile),
    L_UINT(packet_cnt),
    L_TEXT(stats_file),
    L_TEXT(dev),
    L_UINT(auto_netdevice),
    L_UINT(dev_not_avail_retries),
    L_UINT(dev_not_avail_timeout),
    L_UINT(dns_retry_interval),
    L_UINT(dns_stream_ratelimit),
    L_TEXT(drop_nflog_dev),
    L_UINT(default_policy),
    L_UINT(tenant_id),
    L_TEXT(cert_path),
    L_TEXT(client_cert_path),
    L_TEXT(client_key_path),
    L_TEXT(ssl_ciphers),
    L_TEXT(ssl_protocol),
    L_UINT(ssl_allow_self_signed),
    L_UINT(ssl_allow_self_signed_in_chain),
    L_UINT(ssl_check_cn),
    L_UINT(enable_real_time_ps),
    {"ps_event_mask", CFG_HEX, &sensor_conf.ps_event_mask},
    L_UINT(enable_ps_thread_event),
    L_UINT(ps_cmdline_max_size),
    L_UINT(ps_snapshot_interval_sec),
    L_UINT(ps_snapshot_max_processes),
    L_UINT(ps_snapshot_max_sockets),
    L_UINT(enable_audit_rules),
    L_TEXT(audit_parser_bin),
    L_TEXT(audit_log_file),
    L_UINT(enable_data_flowlet_track),
    L_UINT(flowlet_grace_period),
    L_UINT(nr_cpu),
    L_UINT(cpu_quota_us),
    L_UINT(cpu_quota_mode),
    L_UINT(max_cpu_percent),
    L_UINT(max_cpu_usage_us),
    L_UINT(tcp_seq_guess_threshold),
    L_UINT(stats_dst_mask),
    L_UINT(ss_calc_interval),
    L_UINT(erspan_mode),
    L_TEXT(qrv_worker_bin),
    L_UINT(enable_forensics),
    L_UINT(drop_special_flows),
    L_UINT(drop_collector_port),
    L_UINT(max_rss_limit),
};
#undef L_TEXT
#undef L_UINT

// Appends one line (at most 255 characters); false when the text would pass `limit` characters.
bool append_cfg(size_t *used, size_t limit, const char *format, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf cuts a line to 255 characters, and len is what was kept. Example: with used 7930, a
// 10-character line would reach 7940, above 7936, so it is refused and the buffer is left as it
// was. The copy includes the terminator, so the text always ends in one.
bool append_cfg(size_t *used, size_t limit, const char *format, ...) {
  char line[MAX_CONF_LINE];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return false;
  size_t len = strlen(line);
  if (*used + len > limit) return false;
  memcpy(curr_cfg_buf + *used, line, len + 1);
  *used += len;
  return true;
}

// A null pointer must not reach %s, so the literal "(null)" is printed instead.
const char *text_or_null(const char *text) { return text != nullptr ? text : "(null)"; }

// A reader never sees a half-written file: the text goes to a temporary file beside it, which
// replaces the old one only when every byte reached it. 0, or -1 with the old file left as it was.
int replace_file(const char *file_name, const char *text, size_t len) {
  // The temporary file sits beside the target, so rename can replace it within one filesystem.
  std::string tmp_name = std::string(file_name) + ".tmp";
  FILE *f = fopen(tmp_name.c_str(), "w");
  if (f == nullptr) {
    pr_err("%s: cannot open file %s\n", "write_current_config_to_file", file_name);
    return -1;
  }
  // Each step runs even after an earlier one failed, so the stream is always closed. fsync comes
  // before rename, so the new name never points to unflushed data.
  bool written = fwrite(text, 1, len, f) == len;
  written = fflush(f) == 0 && written;
  written = fsync(fileno(f)) == 0 && written;
  written = fclose(f) == 0 && written;
  if (!written || rename(tmp_name.c_str(), file_name) != 0) {
    pr_err("%s: cannot write file %s: %s\n", "write_current_config_to_file", file_name, strerror(errno));
    // The temporary file is removed after any failure, and the old file stays.
    unlink(tmp_name.c_str());
    return -1;
  }
  return 0;
}

// Whether the file holds exactly these bytes already (a start with unchanged settings): then it is
// not written again, and the start does not wait for the disk to flush the same text.
bool file_holds(const char *file_name, const char *text, size_t len) {
  FILE *f = fopen(file_name, "r");
  if (f == nullptr) return false;
  char held[CURR_CFG_BUF_SIZE + 1];
  // Reads one byte more than the buffer holds, so a longer file gives n > len and counts as
  // different. A missing file returns false and is written.
  size_t n = fread(held, 1, sizeof held, f);
  fclose(f);
  return n == len && memcmp(held, text, len) == 0;
}

}  // namespace

// Any failure empties the buffer and returns -1 without touching the file.
int write_current_config_to_file(const char *file_name) {
  if (file_name == nullptr) {
    pr_err("Invalid config file to write to.\n");
    return -1;
  }
  if (curr_cfg_buf == nullptr) {
    curr_cfg_buf = static_cast<char *>(malloc(CURR_CFG_BUF_SIZE));
    if (curr_cfg_buf == nullptr) {
      pr_err("could not alloc buffer to store current config\n");
      return -1;
    }
  }
  // Cleared each time, so no bytes of an earlier, longer text are left.
  memset(curr_cfg_buf, 0, CURR_CFG_BUF_SIZE);
  size_t used = 0;
  bool ok = true;
  for (const cfg_line &l : kCfgLines) {
    switch (l.kind) {
      case CFG_TEXT:
        ok = append_cfg(&used, kCfgTextLimit, "%s: %s\n", l.name, text_or_null(conf_load(*static_cast<char **>(l.field))));
        break;
      case CFG_UINT:
        ok = append_cfg(&used, kCfgTextLimit, "%s: %u\n", l.name, conf_load(*static_cast<uint32_t *>(l.field)));
        break;
      case CFG_INT:
        ok = append_cfg(&used, kCfgTextLimit, "%s: %d\n", l.name, conf_load(*static_cast<int32_t *>(l.field)));
        break;
      case CFG_HEX:
        ok = append_cfg(&used, kCfgTextLimit, "%s: 0x%08X\n", l.name, conf_load(*static_cast<uint32_t *>(l.field)));
        break;
    }
    if (!ok) break;
  }
  // Stops at the first null or empty slot, as conf_device fills them.
  for (int i = 0; ok && i < MAX_CONF_DEVICES && conf_load(sensor_conf.devices[i]) != nullptr && sensor_conf.devices[i][0];
       i++) {
    ok = append_cfg(&used, kCfgTextLimit, "device: %s\n", sensor_conf.devices[i]);
  }
  uint32_t collectors = conf_load(sensor_conf.num_of_collectors);
  // Indexes whose URL the hook cannot give are skipped without failing.
  for (uint32_t i = 0; ok && i < collectors && i < static_cast<uint32_t>(MAX_COLLECTORS); i++) {
    char url[279];
    if (s_hooks.collector_url_text != nullptr && s_hooks.collector_url_text(static_cast<int>(i), url, 278) == 0) {
      // Once the text passes kCfgCollectorLimit, the next collector ends the text as too large.
      ok = used <= kCfgCollectorLimit && append_cfg(&used, kCfgTextLimit, "collector_url: %s\n", url);
    }
  }
  if (!ok) {
    pr_err("Current config size too large to fit in ws buffer\n");
    curr_cfg_buf[0] = '\0';  // no cut text is ever sent
    return -1;
  }
  // An unchanged file is neither written nor synced.
  if (!file_holds(file_name, curr_cfg_buf, used) && replace_file(file_name, curr_cfg_buf, used) != 0) return -1;
  pr_debug("Wrote current running config to file %s\n", file_name);
  return 0;
}

// Counts fgets reads, so a line longer than MAX_CONF_LINE - 1 counts more than once. Returns the
// count, or -1 when the file cannot be opened.
int read_and_print_file(const char *file_name) {
  if (file_name == nullptr) {
    pr_err("%s: invalid text file\n", "read_and_print_file");
    return -1;
  }
  FILE *f = fopen(file_name, "r");
  if (f == nullptr) {
    pr_err("%s: cannot open file %s\n", "read_and_print_file", file_name);
    return -1;
  }
  int lines = 0;
  char line[MAX_CONF_LINE];
  while (fgets(line, sizeof line, f) != nullptr) {
    fputs(line, stdout);
    lines++;
  }
  fclose(f);
  return lines;
}
