// Stand-ins for the collector list, channels and export, for builds of the spine without
// those modules: no collector can be configured or connected and nothing is exported.
#include "sensor_seams.h"

#include <netdb.h>

#include <cstring>

int conf_collector_addr(const char *) { return -1; }
int conf_collector_url(const char *, int) { return -1; }
int start_config_service(void) { return 0; }
void lock_collector_conf(void) {}
void unlock_collector_conf(void) {}
channel *get_collector_channel(int, int) { return nullptr; }
void release_collector_channel(channel *) {}
int get_transport_url(channel *, char *, size_t) { return -1; }
int dropped_flows_ht_init(void) { return 0; }
void dropped_flows_ht_destroy(void) {}
channel *open_transport(const char *) { return nullptr; }
int transport_connect(channel *, const char *, const char *, long) { return -1; }
int close_transport(channel *) { return 0; }
// Numeric addresses only: no name service in the stand-in.
int resolve_domain_name(const char *host, const char *port, sockaddr_storage *addr_dst, int nr_addr) {
  if (nr_addr < 1) return -1;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) return -1;
  memset(addr_dst, 0, sizeof *addr_dst);
  memcpy(addr_dst, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return 1;
}
int init_proto_export(void) { return 0; }
void export_and_send(struct timeval, int) {}
