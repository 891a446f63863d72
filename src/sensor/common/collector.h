// Collector slots of the sensor: the channels in sensor_conf, how URLs become channels, and the
// reference-counted borrowing through which every sender reaches a channel.
#pragma once

#include "sensor/common/sensor_config.h"
#include "sensor/common/transport.h"

// Targets of conf_collector_url and types of get_collector_channel.
enum : int {
  COLLECTOR_TARGET_FLOW = 1,
  COLLECTOR_TARGET_PCAP = 2,
};

extern int s_config_service_started;

// A collector URL taken apart.
struct collector_url_parts {
  char scheme[16];
  char host[256];
  char port[6];
};
// scheme "://" host ":" port: scheme up to 15 characters, host up to 255 without ":", port up to 5.
// False for anything else.
bool parse_collector_url(const char *url, collector_url_parts *out);

void lock_collector_conf();
void unlock_collector_conf();

// 1 on success, -1 on failure.
int conf_collector_url(const char *url, int target);
// Says at the default level that collector `slot` is a loopback channel (host 127.0.0.1), which
// sends nothing and takes every record as sent.
void note_loopback_collector(const channel *ch, uint32_t slot);
int conf_collector_addr(const char *address);
int configure_collectors();
int start_config_service();

// Borrowed channel (its reference count raised), or nullptr; give it back with release_collector_channel.
channel *get_collector_channel(int index, int type);
void release_collector_channel(channel *ch);
// Collector number `turn` modulo the collectors when it takes sends now, else the next one after
// it that does (stream_only: stream channels only); borrowed, or nullptr when none does.
channel *get_connected_collector(uint32_t turn, bool stream_only);
// Records of one kind lost for want of a connected collector: the first loss of a series is
// logged, and the series' count once a record gets through again. Used by one thread each.
struct collector_drop_series {
  const char *what;  // the records, as the log names them
  uint64_t total;    // lost since start
  uint64_t in_series;
};
void collector_drop(collector_drop_series *series);
void collector_sent(collector_drop_series *series);
// "%s://%s:%s" of collector `index` into buffer; 0, or -1 when the slot has no channel.
int get_collector_url(int index, char *buffer, size_t size);
// The services this module gives the configuration keys; the entry hands them to set_config_hooks.
extern const config_hooks collector_config_hooks;
int close_transport_retry(channel *ch);
// Orderly end of every collector channel at exit: each sends what it holds and ends its session,
// all within timeout_us together; the records each sent and dropped are logged. The slots are empty
// afterwards.
void close_collectors(long timeout_us);
int is_collector_connected(int collector_index);
