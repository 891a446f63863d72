/*
 * Runs packet streams: each stream is a libpcap handle on one device with one BPF filter, held in
 * a slot of thread_args_data and served by its own task thread. open_pcap_device_with_filter
 * checks the request, claims a free slot and fills it under pcap_device_mutex, then starts the
 * thread. The thread strips each packet's link header, wraps it in a PcapMessage inside a
 * FlowInfoFromSensor, prefixes the host name id and sends it to one collector channel, limited per
 * second. stop_pcap_stream or the stop of the task group breaks a loop, and the thread then closes
 * the handle and frees its own slot.
 */
#include "flow_info.pb.h"

#include "sensor/ovs/pcap_stream.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/capture_device.h"
#include "sensor/ovs/task_group.h"

// The DNS and DHCP stream is recognized by this exact text on device "any" (strcmp), both when it
// is opened and in its thread, so the two always agree.
const char DNS_DHCP_FILTER[] =
    "(udp port 53 || udp port 67 || udp port 68 || udp port 546 || udp port 547) && (!host 127.0.0.1) && (!host ::1)";

// A slot is free while its handle is null; handles are set and cleared only with pcap_device_mutex
// held.
filter_thread_args thread_args_data[MAX_PCAP_STREAMS];

namespace {

// Cleared before its handle is closed, so it never names a closed handle.
pcap_t *dns_dhcp_pcap_handle QRV_GUARDED_BY(pcap_device_mutex);

constexpr uint32_t kSllHdrLen = 16;
constexpr uint32_t kSll2HdrLen = 20;
// The SLL2 interface index is 4 bytes in network order at this offset.
constexpr uint32_t kSll2IfindexOffset = 4;
constexpr long kSendTimeoutUs = 100;
// Default kernel buffer: snaplen times this, e.g. a 1500-byte snaplen gives 750000 bytes.
constexpr uint32_t kBufPerSnapshot = 500;
// A buffer size at or below this is not set, leaving libpcap's default.
constexpr uint64_t kMinBufSize = 65535;

// size sits just before data, so a stream channel gets the length prefix and the message in one
// send.
struct protobuf_tx {
  uint32_t size;
  uint8_t data[PCAP_MESSAGE_MAX];
};

// Per stream thread, handed to pcap_loop as its user argument; flow is reused for every packet,
// and pcap_message points into it once protobuf_initialized is set.
struct filter_private_data {
  filter_thread_args *args;
  int dns_dhcp;  // the DNS and DHCP stream follows dns_stream_ratelimit as it changes
  uint32_t time_second;
  uint32_t packet_count;
  int protobuf_initialized;
  uint64_t ratelimited;
  SensorProto::FlowInfoFromSensor flow;
  SensorProto::PcapMessage *pcap_message;
  protobuf_tx out_buffer;
};

// 1 when a running slot has the same device and filter, compared up to the slot field lengths.
int check_duplicate_stream(const char *dev, const char *filter) QRV_REQUIRES(pcap_device_mutex) {
  for (const filter_thread_args &t : thread_args_data) {
    if (t.handle != nullptr && strncmp(t.dev_name, dev, STREAM_DEV_LEN) == 0 &&
        strncmp(t.filter, filter, STREAM_FILTER_LEN) == 0) {
      return 1;
    }
  }
  return 0;
}

filter_thread_args *get_free_thread_args_data(void) {
  for (filter_thread_args &t : thread_args_data) {
    if (t.handle == nullptr) return &t;
  }
  return nullptr;
}

// A request checked before anything is opened: texts that would be cut are refused, not cut.
bool stream_request_ok(const char *dev, const char *filter_str, const filter_args *args) {
  // Each text must fit with its terminator, so a length equal to the field size is refused.
  if (strlen(dev) >= STREAM_DEV_LEN || strlen(filter_str) >= STREAM_FILTER_LEN) {
    pr_warn("pcap stream refused: device or filter too long\n");
    return false;
  }
  if (args->snaplen > STREAM_MAX_SNAPLEN) {
    pr_warn("pcap stream refused: snaplen %u not in 1..%u\n", args->snaplen, STREAM_MAX_SNAPLEN);
    return false;
  }
  if (args->buf_size > STREAM_MAX_BUF_SIZE) {
    pr_warn("pcap stream refused: buffer size %llu above %llu\n", static_cast<unsigned long long>(args->buf_size),
            static_cast<unsigned long long>(STREAM_MAX_BUF_SIZE));
    return false;
  }
  return true;
}

// The handle configured, activated and filtered; none on failure (logged).
pcap_t *open_stream_handle(const char *dev, const char *filter_str, const filter_args *args) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *handle = pcap_create(dev, errbuf);
  if (handle == nullptr) {
    pr_err("Couldn't open device %s: %s\n", dev, errbuf);
    return nullptr;
  }
  pr_info("open device %s with filter '%s'\n", dev, filter_str);
  uint32_t snaplen = args->snaplen != 0 ? args->snaplen : STREAM_DEFAULT_SNAPLEN;
  // A zero snaplen or buffer size means the default, e.g. snaplen 0 takes STREAM_DEFAULT_SNAPLEN
  // and a buffer of 500 times it.
  uint64_t buf_size = args->buf_size != 0 ? args->buf_size : static_cast<uint64_t>(snaplen) * kBufPerSnapshot;
  pcap_set_snaplen(handle, static_cast<int>(snaplen));
  if (buf_size > kMinBufSize) pcap_set_buffer_size(handle, static_cast<int>(buf_size));
  pcap_set_timeout(handle, args->timeout);
  if (pcap_activate(handle) < 0) {
    pr_warn("pcap_activate %s\n", pcap_geterr(handle));
    pcap_close(handle);
    return nullptr;
  }
  // The default cooked header of "any" has no interface index; the second version has.
  if (strcmp(dev, "any") == 0) pcap_set_datalink(handle, DLT_LINUX_SLL2);
  struct bpf_program prog;
  if (pcap_compile(handle, &prog, filter_str, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    pr_warn("pcap_compile: %s\n", pcap_geterr(handle));
    pcap_close(handle);
    return nullptr;
  }
  // The program is freed whether or not the filter was set.
  int set = pcap_setfilter(handle, &prog);
  pcap_freecode(&prog);
  if (set != 0) {
    pr_warn("pcap_setfilter: %s\n", pcap_geterr(handle));
    pcap_close(handle);
    return nullptr;
  }
  return handle;
}

void free_stream_slot(filter_thread_args *slot) {
  // Zeroing clears handle, which marks the slot free for get_free_thread_args_data.
  memset(slot, 0, sizeof *slot);
}

// Where `packet` begins for the collector, by link type; false for a link type it cannot send.
bool strip_link_header(filter_private_data *pd, const struct pcap_pkthdr *header, const u_char **packet,
                       uint32_t *caplen, uint32_t *wirelen, int *ifindex) {
  *ifindex = pd->args->ifindex;
  // Bytes of link header to drop; SLL2 also supplies the interface index per packet, replacing the
  // slot's (0 on "any").
  uint32_t skip = 0;
  switch (pd->args->datalink_type) {
    case DLT_RAW:
      pd->pcap_message->set_type(SensorProto::PcapMessage::IP);
      break;
    case DLT_LINUX_SLL:
      pd->pcap_message->set_type(SensorProto::PcapMessage::IP);
      skip = kSllHdrLen;
      break;
    case DLT_LINUX_SLL2: {
      pd->pcap_message->set_type(SensorProto::PcapMessage::IP);
      skip = kSll2HdrLen;
      if (header->caplen < kSll2HdrLen) return false;
      uint32_t index;
      memcpy(&index, *packet + kSll2IfindexOffset, sizeof index);
      *ifindex = static_cast<int>(ntohl(index));
      break;
    }
    case DLT_EN10MB:
      pd->pcap_message->set_type(SensorProto::PcapMessage::ETHERNET);
      break;
    default:
      pr_warn("unknown packet type\n");
      return false;
  }
  // A capture shorter than the header is dropped; the wire length is clamped to 0 rather than
  // wrapping.
  if (header->caplen < skip) return false;
  *packet += skip;
  *caplen = header->caplen - skip;
  *wirelen = header->len > skip ? header->len - skip : 0;
  return true;
}

void send_stream_message(filter_private_data *pd, uint32_t total) {
  // A pcap collector at slot 0 is preferred; otherwise a flow collector is picked by start_time_us
  // modulo the count, fixed by the first packet, so every message of a stream goes to one slot,
  // e.g. start 1000003 with 4 collectors gives slot 3.
  uint32_t collectors = conf_load(sensor_conf.num_of_collectors);
  channel *ch = get_collector_channel(0, COLLECTOR_TARGET_PCAP);
  if (ch == nullptr && collectors != 0) {
    int slot = static_cast<int>(pd->pcap_message->start_time_us() % collectors);
    ch = get_collector_channel(slot, COLLECTOR_TARGET_FLOW);
  }
  if (ch == nullptr) {
    pr_err("Can not get transport channel for pcap message\n");
    return;
  }
  // Stream channels get the 4-byte size in front of the message; datagram channels get the message
  // alone.
  if (get_transport_type(ch) == TRANSPORT_TYPE_STREAM) {
    pd->out_buffer.size = total;
    transport_send(ch, &pd->out_buffer, total + sizeof pd->out_buffer.size, kSendTimeoutUs);
  } else {
    transport_send(ch, pd->out_buffer.data, total, kSendTimeoutUs);
  }
  release_collector_channel(ch);
  // The drop count is sent once; a later drop sets it again with the running total.
  pd->pcap_message->clear_ratelimited_count();
}

}  // namespace

void packet_handler_streamer(u_char *args, const struct pcap_pkthdr *header, const u_char *packet) {
  auto *pd = reinterpret_cast<filter_private_data *>(args);
  // With no collectors a packet is dropped without being counted.
  if (conf_load(sensor_conf.num_of_collectors) == 0) return;
  uint32_t second = static_cast<uint32_t>(header->ts.tv_sec);
  // Packet k of a second has count k and is dropped once k reaches the limit: with a limit of 100,
  // packets 1 to 99 go out and the warning comes once, at the 100th.
  if (second != pd->time_second) {
    pd->time_second = second;
    pd->packet_count = 1;
    // The DNS and DHCP stream rereads its limit at each new second, so config changes apply
    // without a restart.
    if (pd->dns_dhcp) pd->args->ratelimit_per_sec = conf_load(sensor_conf.dns_stream_ratelimit);
  } else if (++pd->packet_count >= pd->args->ratelimit_per_sec) {
    pd->ratelimited++;
    if (pd->protobuf_initialized) pd->pcap_message->set_ratelimited_count(pd->ratelimited);
    if (pd->packet_count == pd->args->ratelimit_per_sec) pr_warn("ratelimit streamer - dropping\n");
    return;
  }
  uint64_t ts_us = static_cast<uint64_t>(header->ts.tv_sec) * 1000000u + static_cast<uint64_t>(header->ts.tv_usec);
  // Only the first message carries the filter and the start time; later ones clear the filter.
  if (!pd->protobuf_initialized) {
    pd->pcap_message = pd->flow.mutable_pcap_msg();
    pd->pcap_message->set_start_time_us(ts_us);
    pd->pcap_message->set_filter(pd->args->filter);
    if (pd->ratelimited != 0) pd->pcap_message->set_ratelimited_count(pd->ratelimited);
    pd->protobuf_initialized = 1;
  } else {
    pd->pcap_message->clear_filter();
  }
  // The host name id prefix must lie within 0..HOSTNAME_ID_MAX bytes, or the packet is dropped.
  if (g_host_name_id_size < 0 || g_host_name_id_size > HOSTNAME_ID_MAX) return;
  uint32_t prefix = static_cast<uint32_t>(g_host_name_id_size);
  const u_char *data = packet;
  uint32_t caplen = 0, wirelen = 0;
  int ifindex = 0;
  if (!strip_link_header(pd, header, &data, &caplen, &wirelen, &ifindex)) return;
  pd->pcap_message->set_timestamp_us(ts_us);
  pd->pcap_message->set_capture_length(caplen);
  pd->pcap_message->set_wire_length(wirelen);
  pd->pcap_message->set_interface_id(static_cast<uint32_t>(ifindex));
  pd->pcap_message->set_packet(data, caplen);
  size_t size = pd->flow.ByteSizeLong();
  // Prefix and message together must fit out_buffer.data.
  if (size > PCAP_MESSAGE_MAX - prefix) {
    pr_warn("pcap message is too large. dropping\n");
    return;
  }
  memcpy(pd->out_buffer.data, g_hostname_id_buf, prefix);
  // Relies on the sizes that ByteSizeLong just cached; nothing may change flow in between.
  pd->flow.SerializeWithCachedSizesToArray(pd->out_buffer.data + prefix);
  send_stream_message(pd, prefix + static_cast<uint32_t>(size));
}

void *open_pcap_device_filter_thread(void *args) {
  auto *slot = static_cast<filter_thread_args *>(args);
  auto *pd = new filter_private_data();
  pd->args = slot;
  pd->dns_dhcp = strcmp(slot->dev_name, "any") == 0 && strcmp(slot->filter, DNS_DHCP_FILTER) == 0;
  // -1 makes pcap_loop run until it is broken or fails.
  int count = slot->pkt_cnt_limit != 0 ? static_cast<int>(slot->pkt_cnt_limit) : -1;
  // A stop that came before the loop began: stop_all_streams found no loop to break.
  if (!tasks_stopping()) pcap_loop(slot->handle, count, packet_handler_streamer, reinterpret_cast<u_char *>(pd));
  // Under the lock, the handle is closed and the slot zeroed, so the slot can be reused; pd is not
  // shared and goes last.
  lock_pcap_devices();
  if (dns_dhcp_pcap_handle == slot->handle) dns_dhcp_pcap_handle = nullptr;
  pcap_close(slot->handle);
  free_stream_slot(slot);
  unlock_pcap_devices();
  delete pd;
  return nullptr;
}

namespace {

// The stop of the task group breaks every stream's loop.
void stop_all_streams(void) {
  lock_pcap_devices();
  for (filter_thread_args &t : thread_args_data) {
    if (t.handle != nullptr) pcap_breakloop(t.handle);
  }
  unlock_pcap_devices();
}

}  // namespace

int open_pcap_device_with_filter(const char *dev, const char *filter_str, const filter_args *args) {
  if (filter_str == nullptr || dev == nullptr || !stream_request_ok(dev, filter_str, args)) return -1;
  lock_pcap_devices();
  if (check_duplicate_stream(dev, filter_str)) {
    unlock_pcap_devices();
    pr_warn("duplicate pcap stream (%s): %s\n", dev, filter_str);
    return -1;
  }
  filter_thread_args *slot = get_free_thread_args_data();
  if (slot == nullptr) {
    unlock_pcap_devices();
    pr_warn("couldn't get thread data for pcap stream\n");
    return -1;
  }
  pcap_t *handle = open_stream_handle(dev, filter_str, args);
  if (handle == nullptr) {
    unlock_pcap_devices();
    return -1;
  }
  slot->handle = handle;
  slot->datalink_type = pcap_datalink(handle);
  slot->ratelimit_per_sec = args->ratelimit_per_sec;
  slot->pkt_cnt_limit = args->pkt_cnt_limit;
  // "any" has no single index; SLL2 supplies it per packet.
  slot->ifindex = strcmp(dev, "any") == 0 ? 0 : static_cast<int>(if_nametoindex(dev));
  // The lengths were checked by stream_request_ok, so the copies with terminators fit.
  memcpy(slot->filter, filter_str, strlen(filter_str) + 1);
  memcpy(slot->dev_name, dev, strlen(dev) + 1);
  if (strcmp(dev, "any") == 0 && strcmp(filter_str, DNS_DHCP_FILTER) == 0) dns_dhcp_pcap_handle = handle;
  unlock_pcap_devices();
  add_task_waker(stop_all_streams);
  // If the thread cannot start, the slot is undone under the lock, as the thread would have done.
  int err = start_task("open_pcap_device_filter_thread", open_pcap_device_filter_thread, slot);
  if (err != 0) {
    pr_err("Unable to create pcap thread for %s: %s", dev, strerror(err));
    lock_pcap_devices();
    if (dns_dhcp_pcap_handle == handle) dns_dhcp_pcap_handle = nullptr;
    pcap_close(handle);
    free_stream_slot(slot);
    unlock_pcap_devices();
    return -1;
  }
  sleep(1);
  return 0;
}

// Only breaks the loop; the stream's thread then closes the handle and frees the slot.
void stop_pcap_stream(const char *dev_name, const char *filter) {
  lock_pcap_devices();
  for (filter_thread_args &t : thread_args_data) {
    if (t.handle != nullptr && strncmp(t.dev_name, dev_name, STREAM_DEV_LEN) == 0 &&
        strncmp(t.filter, filter, STREAM_FILTER_LEN) == 0) {
      pcap_breakloop(t.handle);
    }
  }
  unlock_pcap_devices();
}

int start_dns_dhcp_service(void) {
  uint32_t rate = conf_load(sensor_conf.dns_stream_ratelimit);
  uint64_t buf_size = static_cast<uint64_t>(rate) * STREAM_MAX_SNAPLEN;
  // Buffer room for one second of maximum-length packets at the DNS rate, capped at
  // STREAM_MAX_BUF_SIZE; no packet count limit.
  filter_args args = {1000, STREAM_MAX_SNAPLEN, buf_size < STREAM_MAX_BUF_SIZE ? buf_size : STREAM_MAX_BUF_SIZE, rate, 0};
  return open_pcap_device_with_filter("any", DNS_DHCP_FILTER, &args);
}

// Nonzero while a slot with this device and filter holds a handle.
int pcap_stream_running(const char *dev_name, const char *filter) {
  lock_pcap_devices();
  int running = check_duplicate_stream(dev_name, filter);
  unlock_pcap_devices();
  return running;
}
