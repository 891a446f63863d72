// TCP statistics of the host's sockets (round-trip time, congestion window, retransmissions) from
// socket diagnostics into the matching flow records.
#pragma once

#include <cstddef>

#include "common/netlink.h"
#include "sensor/common/flow_table.h"

// Sockets taken from the dump before they are written into the table under its lock: the lock is
// taken once per this many, never while the kernel is read.
constexpr size_t SS_CHUNK_ENTRIES = 4096;

struct ss_entry {
  flow_key key;
  socket_statistics ss;
};

// One socket of a dump answer into an entry: 1, or 0 when the socket is skipped (loopback 127.0.0.1,
// an unset address, another family, a short message or no TCP information).
int ss_entry_from_diag(const nl_message *m, ss_entry *out);
// Writes the statistics into the records of their keys, holding flow_table_mutex for the call.
void ss_write_back(const ss_entry *entries, size_t count);
// TCP statistics for IPv4, then IPv6, into the flow table. 0, or -1 when a query failed.
int calculate_ss_impl(void);
