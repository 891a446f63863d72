// Fuzz target of the packet parser: arbitrary frames (and bare IP packets for the disposition path)
// into the flow table, under the modes that change how frames are read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qrv::MutexLock table(flow_table_mutex);
  static bool ready = [] {
    log_output = 0;
    loglevel = LOG_LVL_DEBUG;  // every dump path runs, nothing is written
    return init_flow_table(1024, 300) == 0;
  }();
  if (!ready || size < 1) return 0;
  uint8_t mode = data[0];
  sensor_conf.erspan_mode = mode & 1;
  sensor_conf.drop_special_flows = (mode >> 1) & 1;
  sensor_conf.enable_data_flowlet_track = (mode >> 2) & 1;
  sensor_conf.enable_pid_lookup = (mode >> 3) & 1;
  sensor_conf.max_pid_lookup_per_interval = 1;
  sensor_conf.flowlet_grace_period = 1000;
  // An exact-size copy, so that any read past the captured bytes is caught.
  size_t len = size - 1;
  uint8_t *frame = static_cast<uint8_t *>(malloc(len ? len : 1));
  if (len) memcpy(frame, data + 1, len);
  pcap_pkthdr_ext hdr = {};
  hdr.hdr.ts.tv_sec = 1700000000 + (mode >> 4);
  hdr.hdr.caplen = static_cast<uint32_t>(len);
  hdr.hdr.len = static_cast<uint32_t>(len) + ((mode & 0x80) ? 1000 : 0);
  hdr.qz.sll_pkttype = (mode >> 5) & 3;
  flow_attribute attr = {static_cast<uint32_t>((mode >> 4) & 3), 1};
  int counted = process_pkt_into_flows(frame, &hdr, &attr);
  // The same packet again (the existing-record path), parsed ahead of its turn where the capture-file
  // reader would. The read-ahead, when it answers for a frame the parser counted, names that frame's
  // record.
  ip_ctx parsed;
  if (parse_frame_ahead(frame, static_cast<uint32_t>(len), attr.iface_id, &parsed) == 0) {
    uint32_t hash = ordered_flow_key_hash(&parsed.key);
    uint32_t tag = flow_key_tag(&parsed.key, hash);
    prefetch_flow_bucket(hash);
    prefetch_flow_candidates(hash, tag);
    if (counted == 0) {
      bool found = false;
      for (flow_record *rec = flow_bucket_head(hash & (flow_records_size - 1)); rec != nullptr; rec = rec->next) {
        found = found || flow_key_tag(&rec->key, ordered_flow_key_hash(&rec->key)) == tag;
      }
      if (!found) __builtin_trap();
    }
    if (process_parsed_frame(&parsed, &hdr, &attr, hash, tag) != counted) __builtin_trap();
  } else {
    process_pkt_into_flows(frame, &hdr, &attr);
  }
  if (len > 0) process_pkt_disposition(frame, &hdr.hdr, &attr);
  free(frame);
  if (total_number_flows > 20000) {
    destroy_flow_table();
    init_flow_table(1024, 300);
  }
  return 0;
}
