// Flow export: once per export interval the active flow records are snapshotted, aged, turned into
// FlowInfo messages and sent in per-collector FlowInfoFromSensor batches.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "sensor/common/flow_table.h"

constexpr int NUM_COLLECTOR_BUFS = 64;
constexpr size_t IFACE_INFO_MAX = 4092;
// Snapshots one export pass can hold; ERSPAN mode sees the flows of many hosts.
constexpr uint32_t EXPORT_SNAPSHOTS = 180400;
constexpr uint32_t EXPORT_SNAPSHOTS_ERSPAN = 721600;

// One record as the scan copied it, with its ICMP arrival offsets.
struct flow_snapshot {
  flow_record rec;
  uint32_t icmp_arrival[ICMP_ARRIVAL_ENTRIES];
};

// Bytes of an export area for the given number of snapshots: a reference and a copy slot each.
constexpr size_t export_area_size(uint32_t snapshots) {
  return static_cast<size_t>(snapshots) * (sizeof(const flow_record *) + sizeof(flow_snapshot));
}

// A collector batch: its length (sent in front of it on stream channels) and the batch itself.
struct protobuf_export_frame {
  uint32_t size;
  uint8_t proto_buf[];
};

// Allocations, and in live mode the export thread: a pass every export interval until
// stop_export_thread, which wakes it and waits for it to end (the thread does not start again).
int init_proto_export(void);
void stop_export_thread(void);
// One export pass at the given time.
void export_and_send(struct timeval ts, int debug);
// Snapshots the active records into export_buf and ages the table; call with flow_table_mutex held.
// Returns the records still active (not snapshotted for lack of room); *exported the snapshots, which
// export_area_snapshots lists (copies, in the area itself).
uint32_t export_flow_records(uint8_t *export_buf, size_t buf_size, uint32_t *exported, int debug,
                             struct timeval tv);
// The same scan, leaving expired records (already unlinked and counted out of the table) in *expired.
// An expired record that is exported is its own snapshot, so the list must be returned with
// free_expired_flow_records only once the snapshots are sent, and without the table lock held.
uint32_t export_flow_records_deferred(uint8_t *export_buf, size_t buf_size, uint32_t *exported, int debug,
                                      struct timeval tv, flow_record **expired);
void free_expired_flow_records(flow_record *expired);
// The snapshots a scan left in export_buf, in scan order.
const flow_record *const *export_area_snapshots(const uint8_t *export_buf);
// Sends snapshots to the connected collectors; bytes handed to channels.
uint64_t export_snapshots_and_send(const flow_record *const *recs, uint32_t num_records, struct timeval tv);
// Sends the snapshots to the connected collectors; bytes handed to channels.
uint64_t export_protobuf_and_send(const flow_snapshot *rec, uint32_t num_records, struct timeval tv);

void send_dummy_export(void);
void send_iface_info(void);
int get_proto_export_iface_info_changed(void);
void set_proto_export_iface_info_changed(int value);
// Length-prefixed stored interface message (length 0: nothing to send).

// Host interface as the interface monitor knows it.
struct export_iface {
  uint32_t index;
  const char *name;
  uint8_t mac[6];
  uint32_t flags;  // IFF_*
  const uint32_t *ipv4;  // network order
  int num_ipv4;
  const uint8_t (*ipv6)[16];
  int num_ipv6;
};
// Stores the interface-list message for the collectors and marks it to be sent.
int serialize_host_interface_info(const export_iface *ifaces, int count);

// Services of other modules the export uses when they are present.
struct export_services {
  // Packets the capture dropped so far (the difference per pass goes into the first FlowInfo).
  uint64_t (*capture_drops)(void);
  // Heartbeat to the privileged process, once per export pass.
  void (*heartbeat)(void);
};
void set_export_services(const export_services *services);
