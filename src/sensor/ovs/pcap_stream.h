// Packet streams: up to MAX_PCAP_STREAMS filtered captures whose raw packets go to a collector in
// PcapMessage records; the permanent DNS and DHCP stream and the ones the configuration server asks for.
#pragma once
#include <pcap/pcap.h>

#include <cstdint>

constexpr int MAX_PCAP_STREAMS = 5;
constexpr int STREAM_FILTER_LEN = 256;
constexpr int STREAM_DEV_LEN = 16;
constexpr uint32_t STREAM_MAX_SNAPLEN = 1500;
constexpr uint32_t STREAM_DEFAULT_SNAPLEN = 256;
// Kernel buffer of one stream at most (a request above it is refused).
constexpr uint64_t STREAM_MAX_BUF_SIZE = 32u << 20;
constexpr uint32_t PCAP_MESSAGE_MAX = 2000;

extern const char DNS_DHCP_FILTER[];

// A stream request; 0 picks the default of a field.
struct filter_args {
  int timeout;  // ms
  uint32_t snaplen;
  uint64_t buf_size;
  uint32_t ratelimit_per_sec;
  uint32_t pkt_cnt_limit;  // 0: no limit
};

struct filter_thread_args {
  pcap_t *handle;  // none: the slot is free
  int datalink_type;
  uint32_t ratelimit_per_sec;
  uint32_t pkt_cnt_limit;
  int ifindex;  // of the device; 0 on "any", where each packet names its own
  char filter[STREAM_FILTER_LEN];
  char dev_name[STREAM_DEV_LEN];
};

extern filter_thread_args thread_args_data[MAX_PCAP_STREAMS];

// Opens a stream and starts its thread; 0, or -1 (refused request, duplicate, no free slot, or a
// capture error; each logged).
int open_pcap_device_with_filter(const char *dev, const char *filter_str, const filter_args *args);
// Breaks the loop of every stream with this device and filter; its thread then frees the slot.
void stop_pcap_stream(const char *dev_name, const char *filter);
// The DNS and DHCP stream on "any".
int start_dns_dhcp_service(void);
void *open_pcap_device_filter_thread(void *args);
void packet_handler_streamer(u_char *args, const struct pcap_pkthdr *header, const u_char *packet);
// Whether a stream with this device and filter runs (for tests and the configuration server).
int pcap_stream_running(const char *dev_name, const char *filter);
