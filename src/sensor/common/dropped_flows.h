// Dropped-flows table: the collectors' own endpoints, whose traffic the flow export leaves out.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Key of the table: IPv4 address as stored in a packet (network order), port in host order.
struct sock_ipv4_key {
  uint32_t ipaddr;
  uint32_t port;
};

int init_dropped_flows_mt();

// 0 or -1; creates the lock and the table.
int dropped_flows_ht_init();
void dropped_flows_ht_destroy();
void dropped_flows_ht_clear();
// 0 when the key is present, -1 when not.
int dropped_flows_ht_find(const sock_ipv4_key *key);
// 0 when either key is present, -1 when neither is (one look-up of the table for both ends of a flow).
int dropped_flows_ht_find_either(const sock_ipv4_key *a, const sock_ipv4_key *b);
// 0 when the endpoint is in the table afterwards, -1 otherwise.
int dropped_flows_ht_insert(const sockaddr *address, const char *host, const char *port);
// Leaves only the given IPv4 endpoints of those in the table, in one step under the lock: a look-up
// never sees a kept one missing.
void dropped_flows_ht_keep_only(const sockaddr_storage *addresses, int count);
