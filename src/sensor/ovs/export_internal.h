// Pieces of the flow export shared between its files and their tests; no other module includes this.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "sensor/common/flow_table.h"
#include "sensor/ovs/pb_export.h"

// Services other modules lent the export (set_export_services).
extern export_services g_export_services;

// Writes the FlowInfo message of record r (its fields, without a tag or length in front) at out,
// which has room for FLOW_INFO_MAX_BYTES; returns the end. tv is the pass's time.
uint8_t *encode_flow_info(const flow_record &r, const timeval &tv, uint8_t *out);
// Appends the pkt_drop_count field, the last field of a FlowInfo; returns the end.
uint8_t *encode_pkt_drop_count(uint32_t drops, uint8_t *out);

// Fixes the size of the per-collector batch buffers, which are made when first used.
void init_export_batches(void);

// Decides once per record whether it is the sensor's own traffic to a collector (then skipped).
void check_collector_flow(flow_record *rec) QRV_REQUIRES(flow_table_mutex);
// Whether this pass looks up the processes of flows (on, and not held back by the CPU limit).
bool export_pid_lookup_allowed(void);

// The export-time process lookup, in three steps so that the table lock is not held while the
// kernel and /proc are asked: the records that want a pid are listed by key (lock held), their
// sockets and processes looked up (lock not held), and the answers written back by key (lock held;
// a flow gone meanwhile loses its answer). lookup_flow_pids does all three, taking the lock itself.
void collect_pid_questions(void) QRV_REQUIRES(flow_table_mutex);
void answer_pid_questions(void);
void write_pid_answers(void) QRV_REQUIRES(flow_table_mutex);
void lookup_flow_pids(void);
