// The sensor's one configuration and run-time identity record, the table of configuration keys,
// the key-colon-value file reader, the sensor id file and the running-configuration writer.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct channel;

constexpr int MAX_COLLECTORS = 64;
constexpr int MAX_CONF_DEVICES = 128;
constexpr int MAX_CONF_LINE = 256;      // a line is read into this many bytes
constexpr int MAX_CONF_KEY = 63;
constexpr int MAX_CONF_VALUE = 511;
constexpr int MAX_SENSOR_ID_LEN = 50;
constexpr int MAX_EXPORT_SIZE = 6400;
constexpr int NUM_CONFIG_KEYS = 72;
constexpr size_t CURR_CFG_BUF_SIZE = 8192;
constexpr size_t HOSTNAME_ID_BUF_SIZE = 355;
constexpr int HOSTNAME_ID_MAX = 323;

struct _sensor_config {
  char *hostname;
  char *sensor_id;
  char collector_addr_str[MAX_COLLECTORS][256];
  uint32_t num_collector_in_cfg;
  channel *collector_channels[MAX_COLLECTORS];
  channel *pcap_channel;
  sockaddr_storage stats_server_addr;
  sockaddr_storage config_server_addr;
  char *config_server_url;
  int32_t collector_addr_conf_present;
  int32_t stats_server_addr_conf_present;
  int32_t wss_allow_self_signed;
  uint32_t wss_enable_ipv6;
  uint32_t wss_ka_time;
  uint32_t wss_ka_probes;
  uint32_t wss_ka_interval;
  uint32_t num_of_collectors;
  uint32_t stat_interval;
  uint32_t export_interval;
  uint32_t enable_protobuf;
  uint32_t enable_pid_lookup;
  uint32_t max_pid_lookup_per_interval;
  uint32_t log_level;
  uint32_t snaplen;
  uint32_t export_size;
  uint32_t flow_timeout;
  uint32_t cli_port;
  uint32_t loop_on_pfile;
  uint32_t packet_cnt;
  uint32_t daemonize;
  uint32_t dev_not_avail_retries;
  uint32_t dev_not_avail_timeout;
  uint32_t dns_retry_interval;
  uint32_t dns_stream_ratelimit;
  char *drop_nflog_dev;
  uint32_t default_policy;
  uint32_t tenant_id;
  char *dev;
  uint32_t auto_netdevice;
  char *devices[MAX_CONF_DEVICES];
  char *pcap_file;
  char *stats_file;
  char *cert_path;
  char *client_cert_path;
  char *client_key_path;
  char *ssl_protocol;
  char *ssl_ciphers;
  uint32_t ssl_allow_self_signed;
  uint32_t ssl_allow_self_signed_in_chain;
  uint32_t ssl_check_cn;
  uint32_t enable_real_time_ps;
  uint32_t ps_event_mask;
  uint32_t enable_ps_thread_event;
  uint32_t ps_cmdline_max_size;
  uint32_t ps_snapshot_interval_sec;
  uint32_t ps_snapshot_max_processes;
  uint32_t ps_snapshot_max_sockets;
  uint32_t network_statistics_interval_sec;
  uint32_t enable_data_flowlet_track;
  uint32_t flowlet_grace_period;
  uint32_t sleep_after_export;
  uint32_t nr_cpu;
  uint32_t cpu_quota_us;
  uint32_t cpu_quota_mode;
  uint32_t max_cpu_percent;
  uint32_t max_cpu_usage_us;
  uint32_t tcp_seq_guess_threshold;
  uint32_t stats_dst_mask;
  uint32_t ss_calc_interval;
  uint32_t enable_audit_rules;
  char *audit_log_file;
  char *audit_parser_bin;
  uint32_t drop_privilege;
  uint32_t erspan_mode;
  char *qrv_worker_bin;
  uint32_t enable_forensics;
  uint32_t drop_special_flows;
  uint32_t drop_collector_port;
  uint32_t max_rss_limit;
  uint32_t prev_cpu_quota_us;
  uint32_t prev_cpu_quota_mode;
};

extern _sensor_config sensor_conf;

// Whole-value access to the fields other threads read while they may change: the keys the
// configuration server may set at run time, num_of_collectors and log_level. A text is published
// with its pointer (the copies live as long as the process).
template <class T>
T conf_load(T &field) {
  static_assert(alignof(T) >= std::atomic_ref<T>::required_alignment, "a configuration field is aligned");
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <class T>
void conf_store(T &field, T value) {
  static_assert(alignof(T) >= std::atomic_ref<T>::required_alignment, "a configuration field is aligned");
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

struct uint_type_info {
  uint32_t min;
  uint32_t max;
  uint32_t def_value;  // fallback for a value out of range
};

// Handler of a text or handler key: value and the row's dst; 0 or more applied, -1 failed.
typedef int (*process_conf_fn)(const char *value, void *dst);

struct config {
  const char *config_name;
  process_conf_fn process_conf;  // text and handler keys
  const uint_type_info *int_info;  // number keys
  void *dst;
  int runtime;  // 1 when the configuration server may set the key at run time
};

extern const config config_array[NUM_CONFIG_KEYS];

// Packed FlowInfoFromSensor with only host_name and sensor_id; every collector message starts with it.
extern unsigned char g_hostname_id_buf[HOSTNAME_ID_BUF_SIZE];
extern int g_host_name_id_size;
// Text of the last written running configuration.
extern char *curr_cfg_buf;

// Start values, platform defaults, sensor id from "sensor_id", host-name prefix. 0 or -1.
int init_sensor_config(void);
// Lines applied, or -1. Waits (every second) for a sensor id when none is set.
int read_config_from_file(const char *file_name, int print_log);
// One "key: value" line; -1 when it does not parse, else the result of search_and_process_conf.
int process_conf_string(const char *line, int runtime);
// 0 applied, 1 applied with the fallback, -1 refused or not found; a handler's own result otherwise.
int search_and_process_conf(const char *key, const char *value, int runtime);
void post_process_config(void);
int write_current_config_to_file(const char *file_name);
// Sets sensor_id from the first line of the file; nullptr, or why the file gave no id.
const char *read_sensor_id(const char *file_name, int print_log);
int build_hostname_id(void);
int read_and_print_file(const char *file_name);

// Services of the collector module that configuration keys use. The configuration sits below the
// collectors, so the entry fills this table at start (collector_config_hooks); a key whose hook is
// missing is refused.
struct config_hooks {
  // "collector_addr" (udp://address) and "pcap_url" (target 2); 1, or -1.
  int (*collector_addr)(const char *address);
  int (*collector_url)(const char *url, int target);
  // URL of collector `index` for the running configuration; 0, or -1 when it has none.
  int (*collector_url_text)(int index, char *buffer, size_t size);
  // Host and port to addresses (at most nr_addr): the number filled, or -1.
  int (*resolve)(const char *host, const char *port, sockaddr_storage *addr, int nr_addr);
};
void set_config_hooks(const config_hooks *hooks);
// Sends the forensics setting with the current CPU quota to the privileged process (0 or -1); set
// by the unprivileged half of a split sensor. The "enable_forensics" key and a changed quota use it.
void set_forensics_request(int (*request)(int enable));

// A copy of a configuration text, kept until sensor_conf_free.
char *sensor_conf_strdup(const char *value);
// Frees a copy that sensor_conf_strdup made; any other text (a built-in value) is left alone.
void sensor_conf_free(char *text);

// Splits one configuration line into key and value (sizes MAX_CONF_KEY + 1 and MAX_CONF_VALUE + 1).
// 0 when the line parses, else -1.
int parse_conf_line(const char *line, char *key, char *value);
