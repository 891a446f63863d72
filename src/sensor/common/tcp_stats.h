// TCP statistics of a flow, part of the packet parse: one segment folded into its record (data
// flowlet, sequence checks, flag counts, handshake timing, anomalies, process lookup, timeout, bins).
#pragma once
#include <sys/time.h>

#include <cstdint>

#include "common/byte_cursor.h"
#include "sensor/common/flow_table.h"

// segment: from the TCP header to the end of the IP packet's captured bytes; header_len from the
// data offset; payload_len from the IP lengths.
void parse_tcp(flow_record *rec, byte_cursor segment, uint32_t header_len, uint32_t payload_len,
               const struct timeval *tv) QRV_REQUIRES(flow_table_mutex);
