// Live capture on one device through a TPACKET_V3 packet socket: unlike libpcap's per-device
// handles it gives every frame the kernel's packet type, hardware type and interface index.
#pragma once
#include <linux/filter.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sensor/common/packet_parse.h"

// Outcomes of capture_ring_activate, in libpcap's terms so that the capture thread retries alike.
enum : int {
  CAPTURE_OK = 0,
  CAPTURE_NO_SUCH_DEVICE = PCAP_ERROR_NO_SUCH_DEVICE,
  CAPTURE_IFACE_NOT_UP = PCAP_ERROR_IFACE_NOT_UP,
  CAPTURE_ERROR = PCAP_ERROR,
};

constexpr size_t CAPTURE_ERRBUF_SIZE = PCAP_ERRBUF_SIZE;
// The ring is made of blocks the kernel hands over whole (when full or at the read timeout).
constexpr size_t CAPTURE_BLOCK_SIZE = 256u << 10;
constexpr size_t CAPTURE_MIN_RING_BYTES = 2 * CAPTURE_BLOCK_SIZE;

// Bytes of the ring made for a request of `bytes`: whole blocks, at least two.
constexpr size_t capture_ring_size(size_t bytes) {
  size_t blocks = bytes / CAPTURE_BLOCK_SIZE;
  return (blocks < 2 ? 2 : blocks) * CAPTURE_BLOCK_SIZE;
}

struct capture_ring {
  int fd;
  int ifindex;
  int hatype;  // ARPHRD_* of the device
  uint8_t *map;
  size_t map_size;
  uint32_t block_size;
  uint32_t block_nr;
  uint32_t next_block;
  int timeout_ms;
  uint8_t *vlan_buf;  // a frame with its 802.1Q tag put back, made on the first tagged frame
  std::atomic<int> break_loop;
  // Readable when the loop is to end (-1: none); the loop's wait for frames includes it.
  int stop_fd;
  // The kernel resets its counters on each read, so they are summed here.
  std::atomic<uint64_t> received;
  std::atomic<uint64_t> dropped;
  char errbuf[CAPTURE_ERRBUF_SIZE];
};

// Called per frame with the capture header followed by the link-layer attributes.
typedef void (*capture_handler)(u_char *user, const pcap_pkthdr_ext *header, const u_char *frame);

// A packet socket for the device (not yet bound); none when the socket cannot be made (errbuf says why).
capture_ring *capture_ring_create(const char *device, char *errbuf);
// Ring of capture_ring_size(ring_bytes), the read timeout, then binds to the device. CAPTURE_OK,
// CAPTURE_NO_SUCH_DEVICE, CAPTURE_IFACE_NOT_UP or CAPTURE_ERROR with the text in ring->errbuf.
int capture_ring_activate(capture_ring *ring, const char *device, size_t ring_bytes, int timeout_ms);
// Installs a classic BPF program on the socket; 0 or -1 (errbuf says why).
int capture_ring_set_filter(capture_ring *ring, const struct sock_filter *insns, unsigned short count);
// Hands frames to the handler until `count` were handled (0: no limit), the loop is broken or the
// socket fails (the device went away). Frames handled, or -1 on a socket error, -2 when broken.
long capture_ring_loop(capture_ring *ring, uint64_t count, capture_handler handler, u_char *user);
// Ends a running loop within its read timeout; safe from any thread.
void capture_ring_breakloop(capture_ring *ring);
// Adds what the kernel counted since the last read to ring->received and ring->dropped.
void capture_ring_update_stats(capture_ring *ring);
void capture_ring_close(capture_ring *ring);
