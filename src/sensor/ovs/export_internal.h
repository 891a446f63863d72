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
