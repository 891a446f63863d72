// Flow export: once per export interval the active flow records are encoded as FlowInfo messages
// and aged under the table lock, then sent in per-collector FlowInfoFromSensor batches without it.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "sensor/common/flow_table.h"

constexpr int NUM_COLLECTOR_BUFS = 64;
constexpr size_t IFACE_INFO_MAX = 4092;
// Records one export pass can hold; ERSPAN mode sees the flows of many hosts.
constexpr uint32_t EXPORT_SNAPSHOTS = 180400;
constexpr uint32_t EXPORT_SNAPSHOTS_ERSPAN = 721600;

// Longest FlowInfo one record encodes to (every field at its longest, all ICMP arrivals, the drop
// count), with room to spare.
constexpr size_t FLOW_INFO_MAX_BYTES = 1024;
// A record in the export area: this head, then its FlowInfo message of `size` bytes.
struct export_entry_head {
  uint32_t hash;  // picks the collector
  uint32_t size;
};
// Room planned per record in the export area; few records come near FLOW_INFO_MAX_BYTES, and the scan
// stops early when the rest of the area could not take the longest one.
constexpr size_t EXPORT_ENTRY_BYTES = 512;

// Bytes of an export area that holds the given number of records.
constexpr size_t export_area_size(uint32_t records) { return static_cast<size_t>(records) * EXPORT_ENTRY_BYTES; }

// A collector batch: its length (sent in front of it on stream channels) and the batch itself.
struct protobuf_export_frame {
  uint32_t size;
  uint8_t proto_buf[];
};

// Allocations, and in live mode the export task: a pass every export interval until the task group
// stops (the task does not start again).
int init_proto_export(void);
// One export pass at the given time.
void export_and_send(struct timeval ts, int debug);
// A pass's records encoded a window at a time: when the window cannot take another bucket's records,
// `flush` gets them (with the table lock, which it may give up meanwhile) and the window starts
// again, so that a pass touches a window of memory, not an area with room for every record. The
// pass's limits stay those of one area of `pass_bytes`.
typedef void (*export_window_flush)(const uint8_t *window, uint32_t records);
struct export_window {
  size_t pass_bytes;
  export_window_flush flush;
};
// Least window: the records of one full bucket chain.
constexpr size_t EXPORT_WINDOW_MIN_BYTES = FLOW_CHAIN_MAX * (sizeof(export_entry_head) + FLOW_INFO_MAX_BYTES);

// The scan of a pass: every active record is encoded into export_buf, its interval counters cleared,
// and every record aged; expired ones are unlinked and freed. The lock is held throughout, but every
// EXPORT_SCAN_BUCKETS_PER_HOLD buckets the scan lets waiting threads in, so that no hold is long.
// With a window, export_buf is the window and every record encoded goes to its flush, the last ones
// before the return; without, export_buf is the pass's whole area.
// Returns the active records the scan left for lack of room, and warns of them; *exported the
// records encoded.
constexpr uint32_t EXPORT_SCAN_BUCKETS_PER_HOLD = 4096;
uint32_t export_flow_records(uint8_t *export_buf, size_t buf_size, uint32_t *exported, int debug,
                             struct timeval tv, const export_window *window = nullptr) QRV_REQUIRES(flow_table_mutex);
// Whether the coming scan is one that the socket-statistics pass goes before (every
// ss_calc_interval-th scan not near the CPU limit).
int socket_stats_pass_due(void);
// Sends records a scan encoded into export_buf to the connected collectors. The batches fill across
// the calls of one pass; export_send_end sends what they still hold and returns the bytes handed to
// channels in the pass.
void export_send_records(const uint8_t *export_buf, uint32_t num_records);
uint64_t export_send_end(void);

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
  // The process holding a socket inode: 0 with pid, else -1. In split mode the privileged process
  // answers; unset, the export reads /proc itself.
  int (*pid_of_inode)(uint32_t inode, int *pid);
};
void set_export_services(const export_services *services);
