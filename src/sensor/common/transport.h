// Collector channels: one connection of the sensor to a collector, the packet-stream collector or a
// file, behind a table of transport operations ("udp", "ssl", "file").
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "qrv/thread_annotations.h"

enum TRANSPORT_PROTO {
  TRANSPORT_PROTO_UDP = 0,
  TRANSPORT_PROTO_SSL = 1,
  TRANSPORT_PROTO_FILE = 2,
};

enum TRANSPORT_TYPE {
  TRANSPORT_TYPE_NONE = -1,
  TRANSPORT_TYPE_DGRAM = 1,
  TRANSPORT_TYPE_STREAM = 2,
};

enum TRANSPORT_STATE {
  TRANSPORT_STATE_INIT = 0,
  TRANSPORT_STATE_CONNECTING = 1,
  TRANSPORT_STATE_CONNECTED = 2,
  TRANSPORT_STATE_CLOSING = 3,
};

// Largest payload of one UDP datagram; a datagram batch is never cut larger.
constexpr size_t MAX_UDP_DATAGRAM = 65507;

struct transport_ops {
  long (*send)(void *pdata, const void *buf, size_t size, long timeout_us);
  long (*recv)(void *pdata, void *buf, size_t size, long timeout_us);
  int (*connect)(void **pdata, const char *host, const char *port, long timeout_us);
  int (*reconnect)(void *pdata, long timeout_us, int with_reset);
  void (*close)(void *pdata);
  int (*init)(void);
  // Bytes accepted by send that still wait in the connection's own buffer; null when none can.
  long (*pending)(void *pdata);
  // Orderly end before close: hands over what is buffered and ends the session, within timeout_us.
  // Bytes left unsent (0 when all went out), or -1. Null when close alone is orderly.
  long (*shutdown)(void *pdata, long timeout_us);
  char proto_str[16];
};

struct transport_entry {
  const char *name;
  TRANSPORT_TYPE type;
  const transport_ops *ops;
};

extern const transport_ops udp_ops;
extern const transport_ops ssl_ops;
extern const transport_ops file_ops;
extern const transport_entry transport_list[];

struct channel {
  void *pdata = nullptr;
  // Atomic: close_transport marks a channel CLOSING even while another thread holds its lock.
  std::atomic<TRANSPORT_STATE> state{TRANSPORT_STATE_INIT};
  TRANSPORT_TYPE type = TRANSPORT_TYPE_NONE;
  const transport_ops *ops = nullptr;
  int refcnt = 0;
  time_t last_connect_time = 0;
  char proto_str[16] = {};
  char host[256] = {};
  char port[6] = {};
  int is_loopback = 0;
  qrv::Mutex cs_var;
  // Flow records handed to this channel. A record counts as sent once send accepted it; records
  // still in the channel's buffer when its connection goes move from sent to dropped.
  uint64_t records_sent QRV_GUARDED_BY(cs_var) = 0;
  uint64_t records_dropped QRV_GUARDED_BY(cs_var) = 0;
  uint32_t records_buffered QRV_GUARDED_BY(cs_var) = 0;
  // Drops already said; the first of a series is logged.
  uint64_t records_dropped_logged QRV_GUARDED_BY(cs_var) = 0;
};

struct export_stats {
  std::atomic<uint64_t> total_export_pkts{0};
  std::atomic<uint64_t> total_export_bytes{0};
};

struct transport_stats_t {
  std::atomic<uint32_t> total_reconnects{0};
};

extern export_stats s_export_stats;
extern transport_stats_t transport_stats;

// Plain copy of the export counters for the statistics code.
struct export_stats_snapshot {
  uint64_t total_export_pkts;
  uint64_t total_export_bytes;
};

channel *open_transport(const char *name);
channel *open_transport_by_enum(int proto);
int transport_connect(channel *transport, const char *host, const char *port, long timeout_us);
long transport_send(channel *transport, const void *tx_buf, size_t size, long timeout_us);
// transport_send of a batch holding `records` flow records: a batch not sent whole counts them as
// dropped, and the first drop of a series is logged.
long transport_send_records(channel *transport, const void *tx_buf, size_t size, long timeout_us, uint32_t records);
// Orderly end of a channel's connection before close_transport: sends what is buffered and ends
// the session within timeout_us; logs the records sent and dropped. Returns the records dropped.
uint64_t shutdown_transport(channel *transport, long timeout_us);
long transport_recv(channel *transport, void *rx_buf, size_t size, long timeout_us);
int check_reconnect(channel *transport, long timeout_us) QRV_REQUIRES(transport->cs_var);
// Whether the channel takes sends now. A connect still in progress (a TLS handshake) is first taken
// one step further without waiting, so that it completes even while nothing is sent to it.
bool transport_ready(channel *transport);
int close_transport(channel *transport);
void inc_ref_transport_channel(channel *transport);
void dec_ref_transport_channel(channel *transport);
int get_transport_type(const channel *transport);
void get_export_stats(export_stats_snapshot *stat);
int get_transport_url(channel *transport, char *buffer, size_t max_len);

void lock_transport_cs(channel *transport) QRV_ACQUIRE(transport->cs_var);
int try_enter_transport_cs(channel *transport);
void unlock_transport_cs(channel *transport) QRV_RELEASE(transport->cs_var);

int resolve_domain_name(const char *host, const char *port, sockaddr_storage *addr_dst, int nr_addr);
void print_sockaddr(const sockaddr *sa);

long udp_send(void *pdata, const void *buf, size_t size, long timeout_us);
long udp_recv(void *pdata, void *buf, size_t size, long timeout_us);
int udp_connect(void **pdata, const char *host, const char *port, long timeout_us);
int udp_reconnect(void *pdata, long timeout_us, int with_reset);
void udp_close(void *pdata);

long file_send(void *pdata, const void *buf, size_t size, long timeout_us);
int file_connect(void **pdata, const char *prefix, const char *name, long timeout_us);
void file_close(void *pdata);
