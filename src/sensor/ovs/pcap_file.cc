#include "sensor/ovs/pcap_file.h"

#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/ovs/task_group.h"





namespace {
uint64_t tv_to_us(const struct timeval &tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}
}  // namespace


uint64_t get_current_time(void) {
  struct timeval tv;
  gettimeofday_impl(&tv, nullptr);
  return tv_to_us(tv);
}

namespace {

// Frames from a file come from no interface; the read-ahead parses them for the same one.
constexpr uint32_t kFileIface = 0;

// A frame read ahead of the one being handled; a simple one is parsed already, and its flow's hash
// and tag are known.
struct ahead_frame {
  struct pcap_pkthdr hdr;
  uint8_t *data;
  ip_ctx parsed;
  uint32_t hash;
  uint32_t tag;
  int hashed;
};

// Frames read ahead whose keys still need their hash: hashed together, eight at a time.
constexpr int kHashGroup = 8;
struct hash_group {
  ahead_frame *frames[kHashGroup];
  int size = 0;
};

void hash_group_finish(hash_group *g) {
  if (g->size == 0) return;
  const flow_key *keys[kHashGroup];
  for (int i = 0; i < kHashGroup; i++) keys[i] = &g->frames[i < g->size ? i : 0]->parsed.key;
  uint32_t hashes[kHashGroup];
  ordered_flow_key_hash_x8(keys, hashes);
  for (int i = 0; i < g->size; i++) {
    g->frames[i]->hash = hashes[i];
    g->frames[i]->tag = flow_key_tag(&g->frames[i]->parsed.key, hashes[i]);
  }
  g->size = 0;
}

// The replay takes the table lock once for a run of packets rather than once for each; an export
// pass lets it go first.
constexpr uint32_t kPacketsPerHold = 32;
struct table_hold {
  uint32_t left = 0;  // packets the current take may still handle; 0: not held
};

// The hold is counted in hold->left, which the analysis does not follow.
void release_table(table_hold *hold) QRV_NO_THREAD_SAFETY_ANALYSIS {
  if (hold->left != 0) {
    unlock_flow_table();
    hold->left = 0;
  }
}

// Export when due, then the packet into the flow table under flow_table_mutex. While the lock is
// held anyway, the flows of two frames read ahead are fetched: the bucket line of the farther, the
// records of the nearer (whose line was asked for a few packets earlier).
void handle_file_packet(pcap_handler_file_args *fa, const struct pcap_pkthdr *frame_header, const u_char *packet,
                        ahead_frame *cur, const ahead_frame *next, const ahead_frame *after, table_hold *hold)
    QRV_NO_THREAD_SAFETY_ANALYSIS {
  // A time stamp before 1970 (pcapng allows it) would wrap to the far future in every record.
  struct pcap_pkthdr clamped = *frame_header;
  if (clamped.ts.tv_sec < 0 || clamped.ts.tv_usec < 0) clamped.ts = {0, 0};
  const struct pcap_pkthdr *header = &clamped;
  uint64_t interval_us = static_cast<uint64_t>(sensor_conf.export_interval) * 1000u;
  if (tv_to_us(header->ts) > tv_to_us(*fa->pcap_file_prev_ts) + interval_us) {
    release_table(hold);
    export_and_send(*fa->pcap_file_prev_ts, fa->debug);
    *fa->pcap_file_prev_ts = header->ts;
    if (sensor_conf.sleep_after_export) {
      uint64_t now = get_current_time();
      uint64_t taken = now - *fa->previous_time_us;
      pr_info("time taken to read = %lu \n", static_cast<unsigned long>(taken));
      pr_info("export interval = %d \n", static_cast<int>(sensor_conf.export_interval));
      if (taken < interval_us) {
        uint64_t rest = interval_us - taken;
        pr_info("Sleeping for %lu micro seconds.\n", static_cast<unsigned long>(rest));
        struct timespec ts = {static_cast<time_t>(rest / 1000000u), static_cast<long>(rest % 1000000u) * 1000};
        nanosleep(&ts, nullptr);
      }
      *fa->previous_time_us = get_current_time();
    }
  }
  fa->last_pkt_ts = header->ts;
  // Frames from a file carry no link-layer attributes.
  pcap_pkthdr_ext ext = {};
  ext.hdr = *header;
  flow_attribute attr = {NO_POLICY, kFileIface};
  if (hold->left == 0) {
    lock_flow_table();
    hold->left = kPacketsPerHold;
  }
  if (after != nullptr && after->hashed) prefetch_flow_bucket(after->hash);
  if (next != nullptr && next->hashed) prefetch_flow_candidates(next->hash, next->tag);
  if (cur != nullptr && cur->hashed) {
    process_parsed_frame(&cur->parsed, &ext, &attr, cur->hash, cur->tag);
  } else {
    process_pkt_into_flows(packet, &ext, &attr);
  }
  if (--hold->left == 0) unlock_flow_table();
}

}  // namespace

void packet_handler_file(u_char *args, const struct pcap_pkthdr *header, const u_char *packet) {
  table_hold hold;
  handle_file_packet(reinterpret_cast<pcap_handler_file_args *>(args), header, packet, nullptr, nullptr, nullptr,
                     &hold);
  release_table(&hold);
}

int replay_pcap_file(const char *file_name, uint32_t packet_cnt, pcap_handler_file_args *args) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  *args->previous_time_us = get_current_time();
  // libpcap reads the file through stdio: a large buffer makes a few big reads of many small ones,
  // and one that fits the core's second-level cache is still there when its frames are taken. It
  // must outlive the handle, which closes the file.
  constexpr size_t kReadBuffer = 256u << 10;
  std::unique_ptr<char[]> read_buffer(new char[kReadBuffer]);
  FILE *file = fopen(file_name, "rb");
  if (file == nullptr) {
    pr_err("Couldn't open pcap %s: %s\n", file_name, strerror(errno));
    return -1;
  }
  setvbuf(file, read_buffer.get(), _IOFBF, kReadBuffer);
  // Only this thread reads the file: libpcap's two reads per frame need not lock it.
  __fsetlocking(file, FSETLOCKING_BYCALLER);
  pcap_t *handle = pcap_fopen_offline(file, errbuf);
  if (handle == nullptr) {
    fclose(file);
    pr_err("Couldn't open pcap %s: %s\n", file_name, errbuf);
    return -1;
  }
  // The parser reads Ethernet frames only; any other link type would give no flows at all.
  int link_type = pcap_datalink(handle);
  if (link_type != DLT_EN10MB) {
    const char *name = pcap_datalink_val_to_name(link_type);
    pr_err("Can not read pcap %s: link type %d (%s) is not Ethernet\n", file_name, link_type,
           name != nullptr ? name : "unknown");
    pcap_close(handle);
    return -1;
  }
  // libpcap reuses its buffer for every frame it reads, so the frames read ahead are copied; a frame
  // longer than the copy (beyond the largest snapshot length) is handled from libpcap's buffer.
  // The copies need no zeroing: only the captured bytes of a frame are read. Frames are read ahead
  // in groups, whose keys are hashed together.
  constexpr uint32_t kCopy = 262144;
  constexpr int kRing = 2 * kHashGroup;
  // How far ahead the flows are fetched: with many flows live every lookup misses the caches, and
  // one packet's handling is shorter than a trip to memory. The ring holds more than a group.
  constexpr int kRecordsAhead = 3;
  constexpr int kBucketAhead = 6;
  static_assert(kBucketAhead < kHashGroup, "fetched frames are read and hashed");
  std::unique_ptr<uint8_t[]> store(new uint8_t[static_cast<size_t>(kCopy) * kRing]);
  ahead_frame ring[kRing];
  for (int i = 0; i < kRing; i++) ring[i].data = store.get() + static_cast<size_t>(i) * kCopy;
  table_hold hold;
  uint64_t left = packet_cnt == 0 ? UINT64_MAX : packet_cnt;
  int count = 0;
  int head = 0;
  hash_group group;
  // Handles the oldest frame of the ring, with the flows of frames read after it on their way.
  auto handle_oldest = [&]() {
    ahead_frame &cur = ring[head];
    const ahead_frame *next = count > kRecordsAhead ? &ring[(head + kRecordsAhead) % kRing] : nullptr;
    const ahead_frame *after = count > kBucketAhead ? &ring[(head + kBucketAhead) % kRing] : nullptr;
    handle_file_packet(args, &cur.hdr, cur.data, &cur, next, after, &hold);
    head = (head + 1) % kRing;
    count--;
  };
  int status = 0;
  // Reads one frame into the ring, its key into the group; false once the frames have ended.
  auto read_frame = [&]() -> bool {
    struct pcap_pkthdr *h = nullptr;
    const u_char *d = nullptr;
    int r = left == 0 || program_end_requested(nullptr) ? PCAP_ERROR_BREAK : pcap_next_ex(handle, &h, &d);
    if (r != 1) {
      // A damaged file is not a finished one: the flows read so far are still exported.
      if (r != PCAP_ERROR_BREAK) {
        pr_err("Error reading pcap %s: %s\n", file_name, pcap_geterr(handle));
        status = -1;
      }
      return false;
    }
    left--;
    if (h->caplen > kCopy) {
      // Too long to copy: the frames before it go first, then it from libpcap's own buffer.
      hash_group_finish(&group);
      while (count > 0) handle_oldest();
      handle_file_packet(args, h, d, nullptr, nullptr, nullptr, &hold);
      return true;
    }
    ahead_frame &f = ring[(head + count) % kRing];
    f.hdr = *h;
    memcpy(f.data, d, h->caplen);
    f.hashed = parse_frame_ahead(f.data, h->caplen, kFileIface, &f.parsed) == 0;
    if (f.hashed) group.frames[group.size++] = &f;
    count++;
    return true;
  };
  bool more = true;
  while (more || count > 0) {
    if (more && count <= kRing - kHashGroup) {
      for (int i = 0; i < kHashGroup && more; i++) more = read_frame();
      hash_group_finish(&group);
    }
    if (count > 0) handle_oldest();
  }
  release_table(&hold);
  pcap_close(handle);
  export_and_send(args->last_pkt_ts, args->debug);
  return status;
}

int run_pcap_file_loop(const char *file_name, pcap_handler_file_args *args) {
  uint32_t counter = sensor_conf.loop_on_pfile;
  for (;;) {
    if (replay_pcap_file(file_name, sensor_conf.packet_cnt, args) != 0) return -1;
    if (counter == 1 || program_end_requested(nullptr)) break;
    counter--;
    pr_info("num of loops left = %d\n", static_cast<int>(counter));
  }
  return 0;
}
