#include "pcap_file.h"

#include <ctime>

#include "flow_table.h"
#include "packet_parse.h"
#include "sensor_config.h"
#include "sensor_log.h"
#include "sensor_os.h"
#include "sensor_seams.h"

namespace {
uint64_t tv_to_us(const struct timeval &tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}
}  // namespace

uint64_t get_current_time(void) {
  struct timeval tv;
  gettimeofday_impl(&tv, nullptr);
  return tv_to_us(tv);
}

void packet_handler_file(u_char *args, const struct pcap_pkthdr *header, const u_char *packet) {
  pcap_handler_file_args *fa = reinterpret_cast<pcap_handler_file_args *>(args);
  uint64_t interval_us = static_cast<uint64_t>(sensor_conf.export_interval) * 1000u;
  if (tv_to_us(header->ts) > tv_to_us(*fa->pcap_file_prev_ts) + interval_us) {
    export_and_send(*fa->pcap_file_prev_ts, fa->debug);
    *fa->pcap_file_prev_ts = header->ts;
    if (sensor_conf.sleep_after_export) {
      uint64_t now = get_current_time();
      uint64_t taken = now - *fa->previous_time_us;
      pr_info("time taken to read = %lu \n", static_cast<unsigned long>(taken));
      pr_info("export interval = %d \n", static_cast<int>(sensor_conf.export_interval));
      if (taken < interval_us) {
        uint64_t rest = interval_us - taken;
        pr_info("Sleeping for %lu micro seconds.\n", static_cast<unsigned long>(rest));
        struct timespec ts = {static_cast<time_t>(rest / 1000000u), static_cast<long>(rest % 1000000u) * 1000};
        nanosleep(&ts, nullptr);
      }
      *fa->previous_time_us = get_current_time();
    }
  }
  fa->last_pkt_ts = header->ts;
  // Frames from a file carry no link-layer attributes.
  pcap_pkthdr_ext ext = {};
  ext.hdr = *header;
  flow_attribute attr = {NO_POLICY, 0};
  lock_flow_table();
  process_pkt_into_flows(packet, &ext, &attr);
  unlock_flow_table();
}

int replay_pcap_file(const char *file_name, uint32_t packet_cnt, pcap_handler_file_args *args) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  *args->previous_time_us = get_current_time();
  pcap_t *handle = pcap_open_offline(file_name, errbuf);
  if (handle == nullptr) {
    pr_err("Couldn't open pcap %s: %s\n", file_name, errbuf);
    return -1;
  }
  int count = packet_cnt == 0 ? -1 : static_cast<int>(packet_cnt > 0x7fffffffu ? 0x7fffffffu : packet_cnt);
  pcap_loop(handle, count, packet_handler_file, reinterpret_cast<u_char *>(args));
  pcap_close(handle);
  export_and_send(args->last_pkt_ts, args->debug);
  return 0;
}

int run_pcap_file_loop(const char *file_name, pcap_handler_file_args *args) {
  uint32_t counter = sensor_conf.loop_on_pfile;
  for (;;) {
    if (replay_pcap_file(file_name, sensor_conf.packet_cnt, args) != 0) return -1;
    if (counter == 1) break;
    counter--;
    pr_info("num of loops left = %d\n", static_cast<int>(counter));
  }
  return 0;
}
