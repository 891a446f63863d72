// Services of the sensor's other modules that the spine (configuration keys, entry, packet path)
// calls: the collector list, name resolution, the flow export and the CPU limit. The modules that own
// them define them.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>

struct channel;

// Collector list: `collector_addr` ("udp://" + value, target 1) and any URL (1 collector, 2 packet
// channel). 1 on success, -1 on failure.
int conf_collector_addr(const char *address);
int conf_collector_url(const char *url, int target);
// Opens the configured collectors and starts the configuration-server thread.
int start_config_service(void);
void lock_collector_conf(void);
// Borrows collector `index` (type 1) or the packet channel (type 2), reference raised; or none.
channel *get_collector_channel(int index, int type);
void release_collector_channel(channel *transport);
void unlock_collector_conf(void);
int dropped_flows_ht_init(void);
void dropped_flows_ht_destroy(void);

// Channels: a new channel by scheme name, and its connection (1 connected, 0 in progress, -1 failed).
channel *open_transport(const char *name);
int transport_connect(channel *transport, const char *host, const char *port, long timeout_us);
// 0 when the channel was freed.
int close_transport(channel *transport);
// "%s://%s:%s" of the channel into buffer (at most max_len bytes); 0, or -1.
int get_transport_url(channel *transport, char *buffer, size_t max_len);
// Addresses filled (at most nr_addr), or -1.
int resolve_domain_name(const char *host, const char *port, sockaddr_storage *addr_dst, int nr_addr);

// Flow export: start-up (0 or -1) and one export pass at the given time.
int init_proto_export(void);
void export_and_send(struct timeval ts, int debug);

// CPU limit of the capturing process (stand-in: cpulimit_stub.cc).
int is_cpu_limited(void);
int near_cpu_limit(void);
