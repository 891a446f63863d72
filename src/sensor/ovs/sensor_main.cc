// Entry of qrv-sensor: options, the waits for the configuration file and the sensor id, the flow
// table, and then either the capture-file replay or the 100 ms accounting loop.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sensor/common/collector.h"
#include "sensor/common/cpulimit.h"
#include "sensor/common/dropped_flows.h"
#include "sensor/common/flow_table.h"
#include "sensor/ovs/capture_device.h"
#include "sensor/ovs/iface_notifiers.h"
#include "sensor/ovs/nflog.h"
#include "sensor/ovs/pcap_stream.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/pcap_file.h"
#include "sensor/ovs/privilege.h"
#include "sensor/ovs/sandbox_channel.h"
#include "sensor/ovs/sensor_stats.h"
#include "sensor/ovs/sock_diag.h"
#include "sensor/ovs/task_group.h"
#include "sensor/ovs/worker_link.h"
#include "sensor/ovs/ws_channel.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/common/tls_channel.h"
#include "sensor/common/transport.h"


namespace {

const char kOptions[] = "hI:l:i:c:r:d:a:p:Ps:S:Dt:z:vf:L";
const char kDefaultConfig[] = "conf/.sensor_config";
const char kCurrentConfig[] = "conf/current_sensor_config";
const char kLicenseFile[] = "/usr/local/qrv/LICENSE";
// Time all collector channels together have at exit to send what they hold.
constexpr long kCollectorCloseWaitUs = 10000000;
// Time every task together has to stop: each wait of theirs ends at once on the stop, but a pass in
// progress (an export scan, a statistics report, a pid lookup) finishes first.
constexpr uint32_t kTaskStopWaitMs = 5000;

// The export's services without the privileged side.
const export_services kCaptureServices = {capture_drop_total, nullptr, nullptr};

// The signal that asked for the end, or 0; for the log line of the stop.
volatile sig_atomic_t stop_signal = 0;

const char *collector_ip_string;
int debug;
struct timeval pcap_file_prev_ts;
uint64_t previous_time_us;
pcap_handler_file_args file_args;

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void usage(const char *program) {
  static const struct {
    const char *option;
    const char *text;
    const char *more;
  } kLines[] = {
      {"-i dev", "open interface dev for live capture", nullptr},
      {"-r pcap", "open pcap file", nullptr},
      {"-f config", "config file", nullptr},
      {"-a ip", "ip address of collector", nullptr},
      {"-p port", "UDP port of collector", nullptr},
      {"-c count", "exit after count packets have been received.", "0 (default) means infinite"},
      {"-I interval", "exporting interval. Valid from 100 - 1000ms.", "default to 1000ms"},
      {"-d level", "loglevel [debug|info|warn|err]", nullptr},
      {"-h", "this usage page", nullptr},
      {"-l loops", "number of loops on pcap file. 0->keep running.", "(to be used with -r)"},
      {"-P", "exporting using protobuf", nullptr},
      {"-s bytes", "set max pkt size to send flow info", nullptr},
      {"-S snaplen", "set max pkt len via pcap", nullptr},
      {"-D", "run it as daemon", nullptr},
      {"-t timeout", "default timeout (in mins) for a flow record", nullptr},
      {"-z stats_file", "File in which stats need to be written.", "(If given stats are not sent to webserver.)"},
      {"-o output", "log output [console|file]", nullptr},
  };
  printf("\tUsage:\n\t%s [OPTION]\n", base_name(program));
  for (const auto &line : kLines) {
    printf("\t\t%-19s%s\n", line.option, line.text);
    if (line.more != nullptr) printf("\t\t%-19s%s\n", "", line.more);
  }
  printf("\n\t\t%-19s%s\n", "-L", "copyrights and licenses");
}

void print_licenses(void) {
  if (read_and_print_file(kLicenseFile) <= 0) {
    printf("Copyright (c) Quorvalis. All rights reserved.\n");
  }
}

uint32_t option_number(const char *text) { return static_cast<uint32_t>(strtol(text, nullptr, 10)); }

void sleep_one_second(void) {
  struct timespec one = {1, 0};
  nanosleep(&one, nullptr);
}

// Retries every second until a configuration file reads; only the first attempt logs.
void read_configuration(const char *config_file) {
  int first = 1;
  for (;;) {
    if (config_file != nullptr) {
      if (read_config_from_file(config_file, first) >= 0) return;
      if (first) pr_err("Failed to read config from file %s\n", config_file);
    }
    if (read_config_from_file(kDefaultConfig, first) >= 0) return;
    if (first) pr_err("Unable to start sensor without valid config\n");
    first = 0;
    sleep_one_second();
  }
}

// With -a: one "udp" collector unless some collector exists already. Without: wait for one, or for
// the end of the program.
void wait_for_collector(const char *port) {
  for (int first = 1;; first = 0) {
    if (collector_ip_string != nullptr) {
      if (conf_load(sensor_conf.num_of_collectors) != 0) return;
      channel *ch = open_transport("udp");
      if (ch != nullptr) {
        if (transport_connect(ch, collector_ip_string, port, 0) > 0) {
          lock_collector_conf();
          sensor_conf.collector_channels[0] = ch;
          conf_store(sensor_conf.num_of_collectors, 1u);
          unlock_collector_conf();
          note_loopback_collector(ch, 0);
        } else {
          close_transport(ch);
        }
      }
      return;
    }
    if (conf_load(sensor_conf.num_of_collectors) != 0) return;
    if (first) pr_warn("No collector configured: waiting for one\n");
    if (!task_sleep_ms(1000)) return;
  }
}

// Live capture: every 100 ms the CPU limiter is fed; the loop ends with a loop count of 0 or when
// the end of the program is asked for.
void run_live_loop(void) {
  while (task_sleep_ms(100)) {
    cpu_limit_addusage(getrusage_impl());
    if (sensor_conf.loop_on_pfile == 0) return;
  }
}

// Only asks for the end: the waits see it and the program ends in order (last export pass,
// collectors flushed, statistics file).
void request_stop(int sig) {
  stop_signal = sig;
  request_program_end(0);
}

// No SA_RESTART: a sleep in progress ends at once so the loop sees the request.
void handle_stop_signals(void) {
  struct sigaction sa = {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// The privileged process's CPU time and peak size, which the split child's statistics include.
void privileged_usage(uint64_t *user_us, uint64_t *sys_us, uint32_t *max_rss_kib) {
  struct rusage ru{};
  if (get_priv_rusage(&ru) != 0) return;
  *user_us = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000000u + static_cast<uint64_t>(ru.ru_utime.tv_usec);
  *sys_us = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000000u + static_cast<uint64_t>(ru.ru_stime.tv_usec);
  *max_rss_kib = static_cast<uint32_t>(ru.ru_maxrss);
}

void memory_ceiling(long max_rss_kib) { check_max_memory_usage_limit(static_cast<uint64_t>(max_rss_kib)); }

// Statistics for the configuration server go out through one send buffer of their own; a report
// that finds the previous one still waiting is dropped (-1).
int stats_to_config_server(const uint8_t *msg, size_t len) {
  constexpr size_t kStatsWsBufSize = 4096;
  static uint8_t *buf = alloc_ws_buf(kStatsWsBufSize, nullptr);  // unnamed: no log line every period
  if (buf == nullptr || len > kStatsWsBufSize || ws_tx_buf_status(buf) != 0) return -1;
  memcpy(buf, msg, len);
  return ws_write(buf, len);
}

// The flow table, the export and then the capture or the replay, until the end of the program;
// its status. Nothing of it runs when the end was asked for before (a restart before any collector).
int run_sensor(int live_dev_given) {
  if (program_end_requested(nullptr)) return 0;
  uint32_t table_size = sensor_conf.erspan_mode ? 655360 : 65536;
  uint16_t timeout = flow_idle_timeout_passes(sensor_conf.flow_timeout, sensor_conf.export_interval);
  if (init_flow_table(table_size, timeout) != 0) {
    pr_err("Error initializing flow table\n");
    return -1;
  }
  // TCP flows find their local process through the socket diagnostics.
  set_socket_lookup_hooks(&sock_diag_lookup_hooks);
  if (init_proto_export() != 0) {
    pr_err("Unable to start export thread.\n");
    return -1;
  }
  if (sandbox_is_unprivileged() && start_ps_export_thread() != 0) {
    pr_err("Unable to start export thread.\n");
    return -1;
  }
  if (sensor_conf.dev != nullptr && !live_dev_given) pr_warn("'dev' is no longer supported\n");
  if (sensor_conf.pcap_file != nullptr) {
    file_args.previous_time_us = &previous_time_us;
    file_args.pcap_file_prev_ts = &pcap_file_prev_ts;
    file_args.debug = debug;
    // The replay exports its last flows itself, also after a read error.
    return run_pcap_file_loop(sensor_conf.pcap_file, &file_args) != 0 ? -1 : 0;
  }
  static const export_services split_services = {capture_drop_total, send_heartbeat_to_privilege_domain,
                                                 get_pid_by_inode_from_ps_service};
  set_export_services(sandbox_is_unprivileged() ? &split_services : &kCaptureServices);
  if (sensor_conf.dev != nullptr && live_dev_given) open_pcap_device(sensor_conf.dev);
  start_policy_thread();
  start_dns_dhcp_service();
  run_live_loop();
  return 0;
}

// The one end of the unprivileged (or single) process: every task stopped and joined, then the
// last export pass over what they counted, the statistics file, and the collectors flushed and
// closed. The status: the run's own failure, else what the end was asked for with.
int end_program(int status) {
  int requested = 0;
  if (program_end_requested(&requested) && status == 0) status = requested;
  if (stop_signal != 0) pr_info("Stopped by signal %d\n", static_cast<int>(stop_signal));
  if (stop_tasks(kTaskStopWaitMs) != 0) {
    // Running tasks would meet the exit handlers' destruction of what they use.
    pr_err("the stop did not finish: ending without the last export\n");
    fflush(nullptr);
    _exit(status != 0 ? status : 1);
  }
  // A live capture's last pass, at the current time; a replay made its own. It asks the privileged
  // side nothing: the reader of its answers has stopped.
  if (sensor_conf.pcap_file == nullptr && is_flow_table_initialized()) {
    set_export_services(&kCaptureServices);
    gettimeofday_impl(&file_args.last_pkt_ts, nullptr);
    export_and_send(file_args.last_pkt_ts, debug);
  }
  if (sensor_conf.stats_file != nullptr) write_stats_to_file();
  close_collectors(kCollectorCloseWaitUs);
  destroy_ws_context();
  dropped_flows_ht_destroy();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  mallopt(M_ARENA_TEST, 4);
  mallopt(M_ARENA_MAX, 4);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);

  set_config_hooks(&collector_config_hooks);
  if (init_sensor_config() != 0) {
    pr_err("could not allocate proto buf for %d collectors\n", static_cast<int>(conf_load(sensor_conf.num_of_collectors)));
    return -1;
  }

  const char *collector_port = "5555";
  const char *config_file = nullptr;
  int live_dev_given = 0;
  int daemon_flag = 0;
  int opt;
  while ((opt = getopt(argc, argv, kOptions)) != -1) {
    switch (opt) {
      case 'h':
        usage(argv[0]);
        return 0;
      case 'v':
        printf("%s: version %s\n", base_name(argv[0]), QRV_SENSOR_VERSION);
        return 0;
      case 'L':
        print_licenses();
        return 0;
      case 'i':
        sensor_conf.dev = sensor_conf_strdup(optarg);
        live_dev_given = 1;
        break;
      case 'r':
        sensor_conf.pcap_file = sensor_conf_strdup(optarg);
        sensor_conf.packet_cnt = 0;
        break;
      case 'f':
        config_file = optarg;
        break;
      case 'a':
        collector_ip_string = optarg;
        break;
      case 'p':
        collector_port = optarg;
        break;
      case 'c':
        sensor_conf.packet_cnt = option_number(optarg);
        break;
      case 'I':
        sensor_conf.export_interval = option_number(optarg);
        break;
      case 'd':
        conf_store(sensor_conf.log_level, static_cast<uint32_t>(set_loglevel(optarg, &debug)));
        break;
      case 'l':
        sensor_conf.loop_on_pfile = option_number(optarg);
        break;
      case 'P':
        sensor_conf.enable_protobuf = 1;
        break;
      case 's':
        sensor_conf.export_size = option_number(optarg);
        if (sensor_conf.export_size >= MAX_EXPORT_SIZE + 1) {
          pr_warn("Max packet size is %d\n", MAX_EXPORT_SIZE);
          sensor_conf.export_size = MAX_EXPORT_SIZE;
        }
        break;
      case 'S':
        sensor_conf.snaplen = option_number(optarg);
        if (sensor_conf.snaplen >= 1501) {
          pr_err("Snaplen must be less than 1500 bytes\n");
          return -1;
        }
        break;
      case 'D':
        daemon_flag = 1;
        break;
      case 't':
        sensor_conf.flow_timeout = option_number(optarg);
        if (sensor_conf.flow_timeout >= 61) {
          pr_warn("The invalid timeout should be less than 60 mins\n");
          sensor_conf.flow_timeout = 60;
        }
        break;
      case 'z':
        sensor_conf.stats_file = sensor_conf_strdup(optarg);
        break;
      default:
        usage(argv[0]);
        return -1;
    }
  }

  if (init_sandbox_ipc() != 0) return -1;
  // From the first configuration read on, forensics settings go to the (future) privileged side,
  // which reads them once it runs.
  if (sensor_conf.pcap_file == nullptr) set_forensics_request(enable_audit_rules_linux_unpriv);
  if (sensor_conf.drop_special_flows) {
    if (dropped_flows_ht_init() != 0) {
      pr_err("Unable to initialize collector socks hashtable\n");
    } else {
      pr_debug("succesfully created dropped flows hashtable\n");
    }
  }

  read_configuration(config_file);
  post_process_config();
  uint32_t level = conf_load(sensor_conf.log_level);
  if (level != 0) loglevel = static_cast<int>(level);
  if (sensor_conf.export_interval < 100 || sensor_conf.export_interval > 1000) {
    pr_warn("exporting interval %d not in [100, 1000] ms\n", static_cast<int>(sensor_conf.export_interval));
  }
  // 0 would make every packet of a replay an export pass; the export thread takes it as 1000 ms too.
  if (sensor_conf.export_interval == 0) {
    pr_warn("exporting interval 0: using 1000 ms\n");
    sensor_conf.export_interval = 1000;
  }
  // Before any thread and the split: daemonising forks, and the process the split leaves behind
  // must be the one whose child the privileged side watches. The working directory stays: the
  // running configuration and file collectors live in the installation directory.
  if (daemon_flag && daemon(1, debug) != 0) {
    perror("Could not daemonize sensor");
    return -1;
  }
  // A stop asks for the end from here on; in the waits for the configuration file and the sensor
  // id the default action is right (there is nothing to flush yet). Inherited by the split child.
  handle_stop_signals();
  // Worker link: qrv-worker runs under the privileged process, except in ERSPAN mode. The split
  // starts the worker thread in the privileged process after the fork; a process left single (a
  // capture-file replay, or a split that failed) starts it here and relays its frames itself.
  bool worker_link = !sensor_conf.erspan_mode;
  if (worker_link) {
    init_ipc_config_impl();
    check_audit_parser_bin();
  }
  set_update_check_handler(signal_engine_for_update);
  if (sensor_conf.pcap_file == nullptr && start_ps_service() == 1) return run_privileged_side();
  if (worker_link && !sandbox_is_unprivileged()) start_audit_service();

  // Certificates and keys are read here, while the files outside the changed root are reachable.
  // Without a client key no TLS collector can connect, and the context would refuse to exist.
  const char *client_key = sensor_conf.client_key_path;
  if (client_key != nullptr && access(client_key, R_OK) == 0 && init_ssl_context() == -2) return end_program(1);
  // The configuration-server channel reads its certificate files before privileges are dropped.
  bool config_server = init_ws_context() == 0;
  // Opened where privileges would be dropped, whether or not they are: it needs them.
  if (sensor_conf.pcap_file == nullptr) create_nflog_dev();
  if (sensor_conf.pcap_file == nullptr && sensor_conf.drop_privilege != 0) drop_privileges();
  start_config_service();
  // With the collectors in place; before the configuration-server thread, which rewrites it. A
  // sandboxed process writes it in its changed root.
  write_current_config_to_file(kCurrentConfig);
  start_config_thread();
  if (sandbox_is_unprivileged()) set_update_check_sender(request_update_check_from_privileged);
  static const stats_services sensor_stats_services = {config_server ? stats_to_config_server : nullptr,
                                                       sandbox_is_unprivileged() ? privileged_usage : nullptr,
                                                       memory_ceiling};
  set_stats_services(&sensor_stats_services);
  init_sensor_stats();
  init_iface_monitor();
  wait_for_collector(collector_port);
  return end_program(run_sensor(live_dev_given));
}
