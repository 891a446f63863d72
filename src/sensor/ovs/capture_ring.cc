/*
 * Captures on one Linux device through an AF_PACKET socket with a TPACKET_V3 memory-mapped ring.
 * capture_ring_create makes the unbound socket. capture_ring_activate looks up the device, sets
 * the version, sizes and maps the ring, then binds, and must precede capture_ring_set_filter and
 * capture_ring_loop. The loop takes blocks in ring order as the kernel hands them over and passes
 * each frame to the handler through deliver_frame. It gives each block back to the kernel, and
 * breakloop or stop_fd ends it. capture_ring_close frees whatever was made, even after a failed
 * activation.
 */
#include "sensor/ovs/capture_ring.h"

#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kBlockSize = CAPTURE_BLOCK_SIZE;
// The kernel needs the block size to be a multiple of this; 262,144 / 2048 gives 128 frames per
// block for tp_frame_nr.
constexpr uint32_t kFrameSize = 2048;  // only a unit of the ring's layout in version 3
// The kernel places the sockaddr_ll right after this aligned header, which is where deliver_frame
// reads it.
constexpr uint32_t kFrameHdrLen = TPACKET_ALIGN(sizeof(struct tpacket3_hdr));
constexpr uint32_t kVlanTagLen = 4;
constexpr uint32_t kMacAddrsLen = 12;

void set_error(char *errbuf, const char *what, int err) {
  snprintf(errbuf, CAPTURE_ERRBUF_SIZE, "%s: %s", what, strerror(err));
}

int activation_error(capture_ring *ring, const char *what, int err) {
  set_error(ring->errbuf, what, err);
  // Only these two outcomes are retried by the capture thread.
  if (err == ENODEV || err == ENXIO) return CAPTURE_NO_SUCH_DEVICE;
  if (err == ENETDOWN) return CAPTURE_IFACE_NOT_UP;
  return CAPTURE_ERROR;
}

// One frame of a retired block to the handler, checked against the block's end. False when the
// frame's header does not fit (the rest of the block is then skipped).
bool deliver_frame(capture_ring *ring, const uint8_t *block, uint32_t off, capture_handler handler, u_char *user) {
  // Checks that the header and its sockaddr_ll both fit in the block before either is read.
  if (off > ring->block_size || ring->block_size - off < kFrameHdrLen + sizeof(sockaddr_ll)) return false;
  const auto *hdr = reinterpret_cast<const tpacket3_hdr *>(block + off);
  const auto *sll = reinterpret_cast<const sockaddr_ll *>(block + off + kFrameHdrLen);
  uint32_t room = ring->block_size - off;
  // Uses subtraction so large values cannot wrap. Example: room 1000 and tp_mac 66 accept a
  // snaplen up to 934.
  if (hdr->tp_mac > room || hdr->tp_snaplen > room - hdr->tp_mac) return false;
  const uint8_t *frame = block + off + hdr->tp_mac;
  pcap_pkthdr_ext ext;
  memset(&ext, 0, sizeof ext);
  ext.hdr.ts.tv_sec = static_cast<time_t>(hdr->tp_sec);
  // Nanoseconds to microseconds, e.g. 1,500,000 ns becomes 1500 µs.
  ext.hdr.ts.tv_usec = static_cast<suseconds_t>(hdr->tp_nsec / 1000u);
  ext.hdr.caplen = hdr->tp_snaplen;
  ext.hdr.len = hdr->tp_len;
  ext.qz.sll_pkttype = static_cast<uint16_t>(sll->sll_pkttype + 1);
  ext.qz.sll_hatype = sll->sll_hatype;
  ext.qz.sll_ifindex = sll->sll_ifindex;
  // The kernel took the 802.1Q tag out of the frame; it goes back in, as libpcap does.
  if ((hdr->tp_status & TP_STATUS_VLAN_VALID) && hdr->tp_snaplen >= kMacAddrsLen) {
    // Made on the first tagged frame only: most devices never see one.
    if (ring->vlan_buf == nullptr) ring->vlan_buf = new (std::nothrow) uint8_t[ring->block_size + kVlanTagLen];
    // Without the buffer the frame is not handed on, but the walk through the block goes on.
    if (ring->vlan_buf == nullptr) return true;
    uint8_t *vlan_buf = ring->vlan_buf;
    // Uses the TPID the kernel reports when it has one, else 0x8100.
    uint16_t tpid = (hdr->tp_status & TP_STATUS_VLAN_TPID_VALID) ? hdr->hv1.tp_vlan_tpid : ETHERTYPE_VLAN;
    uint16_t tag[2] = {htons(tpid), htons(static_cast<uint16_t>(hdr->hv1.tp_vlan_tci))};
    memcpy(vlan_buf, frame, kMacAddrsLen);
    memcpy(vlan_buf + kMacAddrsLen, tag, kVlanTagLen);
    // Example: a snaplen of 100 gives 12 address bytes, the 4-byte tag and 88 bytes, 104 in all.
    // vlan_buf is sized block_size + 4, so the frame always fits.
    memcpy(vlan_buf + kMacAddrsLen + kVlanTagLen, frame + kMacAddrsLen, hdr->tp_snaplen - kMacAddrsLen);
    ext.hdr.caplen += kVlanTagLen;
    ext.hdr.len += kVlanTagLen;
    frame = vlan_buf;
  }
  handler(user, &ext, frame);
  return true;
}

}  // namespace

capture_ring *capture_ring_create(const char *device, char *errbuf) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: nothing arrives before the bind
  if (fd < 0) {
    set_error(errbuf, "socket", errno);
    return nullptr;
  }
  auto *ring = new (std::nothrow) capture_ring();
  if (ring == nullptr) {
    close(fd);
    snprintf(errbuf, CAPTURE_ERRBUF_SIZE, "%s: out of memory", device);
    return nullptr;
  }
  ring->fd = fd;
  ring->stop_fd = -1;
  // Marks that nothing is mapped, so capture_ring_close can tell whether to unmap.
  ring->map = static_cast<uint8_t *>(MAP_FAILED);
  return ring;
}

int capture_ring_activate(capture_ring *ring, const char *device, size_t ring_bytes, int timeout_ms) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  size_t len = strlen(device);
  // The name plus its terminator must fit ifr_name, so 16 bytes allow at most 15 characters. A
  // longer name reads as a missing device.
  if (len >= sizeof ifr.ifr_name) return activation_error(ring, device, ENODEV);
  memcpy(ifr.ifr_name, device, len);
  if (ioctl(ring->fd, SIOCGIFINDEX, &ifr) != 0) return activation_error(ring, "SIOCGIFINDEX", errno);
  ring->ifindex = ifr.ifr_ifindex;
  if (ioctl(ring->fd, SIOCGIFFLAGS, &ifr) != 0) return activation_error(ring, "SIOCGIFFLAGS", errno);
  if (!(ifr.ifr_flags & IFF_UP)) return activation_error(ring, device, ENETDOWN);
  if (ioctl(ring->fd, SIOCGIFHWADDR, &ifr) != 0) return activation_error(ring, "SIOCGIFHWADDR", errno);
  ring->hatype = ifr.ifr_hwaddr.sa_family;

  // The version has to be set before the ring is requested.
  int version = TPACKET_V3;
  if (setsockopt(ring->fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
    return activation_error(ring, "PACKET_VERSION", errno);
  }
  // Example: 4,980,736 bytes give 19 blocks.
  uint32_t blocks = static_cast<uint32_t>(capture_ring_size(ring_bytes) / kBlockSize);
  struct tpacket_req3 req;
  memset(&req, 0, sizeof req);
  req.tp_block_size = kBlockSize;
  req.tp_block_nr = blocks;
  req.tp_frame_size = kFrameSize;
  req.tp_frame_nr = blocks * (kBlockSize / kFrameSize);
  // The kernel hands over a block when it is full or after this many milliseconds, so sparse
  // traffic still arrives.
  req.tp_retire_blk_tov = static_cast<unsigned>(timeout_ms);
  if (setsockopt(ring->fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
    return activation_error(ring, "PACKET_RX_RING", errno);
  }
  size_t size = static_cast<size_t>(blocks) * kBlockSize;
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ring->fd, 0);
  if (map == MAP_FAILED) return activation_error(ring, "mmap", errno);
  ring->map = static_cast<uint8_t *>(map);
  ring->map_size = size;
  ring->block_size = kBlockSize;
  ring->block_nr = blocks;
  ring->timeout_ms = timeout_ms;

  struct sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  // Binding with ETH_P_ALL starts delivery into the ring that was set up above.
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ring->ifindex;
  if (bind(ring->fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) return activation_error(ring, "bind", errno);
  return CAPTURE_OK;
}

int capture_ring_set_filter(capture_ring *ring, const struct sock_filter *insns, unsigned short count) {
  struct sock_fprog prog = {count, const_cast<struct sock_filter *>(insns)};
  if (setsockopt(ring->fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    set_error(ring->errbuf, "SO_ATTACH_FILTER", errno);
    return -1;
  }
  return 0;
}

long capture_ring_loop(capture_ring *ring, uint64_t count, capture_handler handler, u_char *user) {
  uint64_t handled = 0;
  for (;;) {
    // The flag is cleared as it is read, so a later loop starts unbroken.
    if (ring->break_loop.exchange(0) != 0) return -2;
    auto *desc = reinterpret_cast<tpacket_block_desc *>(ring->map + static_cast<size_t>(ring->next_block) * ring->block_size);
    // The acquire load pairs with the kernel setting TP_STATUS_USER, making the block's frames
    // visible before they are read.
    if (!(__atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
      struct pollfd pfd[2] = {{ring->fd, POLLIN, 0}, {ring->stop_fd, POLLIN, 0}};
      // Waits for frames or the stop descriptor. A stop_fd of -1 is ignored by poll, and a timeout
      // only loops back.
      int r = poll(pfd, 2, ring->timeout_ms);
      if (r < 0 && errno != EINTR) {
        set_error(ring->errbuf, "poll", errno);
        return -1;
      }
      if (r > 0 && pfd[1].revents != 0) return -2;
      if (r > 0 && (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(ring->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        set_error(ring->errbuf, "packet socket", err != 0 ? err : ENETDOWN);
        return -1;
      }
      // After a wake-up, the same block is checked again.
      continue;
    }
    const uint8_t *block = reinterpret_cast<const uint8_t *>(desc);
    uint32_t num = desc->hdr.bh1.num_pkts;
    uint32_t off = desc->hdr.bh1.offset_to_first_pkt;
    // A count limit drops the rest of the block: its frames cannot be kept for a later loop.
    for (uint32_t i = 0; i < num && (count == 0 || handled < count); i++) {
      if (!deliver_frame(ring, block, off, handler, user)) break;
      handled++;
      uint32_t next = reinterpret_cast<const tpacket3_hdr *>(block + off)->tp_next_offset;
      // An offset of 0 marks the block's last frame; a value running past the block ends the walk
      // as well.
      if (next == 0 || next > ring->block_size - off) break;
      off += next;
    }
    // Hands the block back only after all its frames were handled, so the handler must not keep
    // frame pointers.
    __atomic_store_n(&desc->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    // Blocks are taken strictly in ring order, wrapping after block_nr.
    ring->next_block = (ring->next_block + 1) % ring->block_nr;
    if (count != 0 && handled >= count) return static_cast<long>(handled);
  }
}

// The loop sees the flag only between blocks or after a poll wait, at most timeout_ms later.
void capture_ring_breakloop(capture_ring *ring) { ring->break_loop.store(1); }

void capture_ring_update_stats(capture_ring *ring) {
  struct tpacket_stats_v3 st;
  memset(&st, 0, sizeof st);
  socklen_t len = sizeof st;
  if (getsockopt(ring->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return;
  // The kernel resets its counters on each read, so every read's values are added.
  ring->received += st.tp_packets;
  ring->dropped += st.tp_drops;
}

void capture_ring_close(capture_ring *ring) {
  if (ring == nullptr) return;
  // Unmaps only a ring that was mapped; the socket and the tag buffer are released in every case.
  if (ring->map != MAP_FAILED) munmap(ring->map, ring->map_size);
  close(ring->fd);
  delete[] ring->vlan_buf;
  delete ring;
}
