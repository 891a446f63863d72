/*
 * Opens the configured NFLOG device through libpcap and runs a thread that reads its frames. From
 * each frame it takes the IP packet in the payload attribute and records it in the flow table as
 * denied by policy. create_nflog_dev has to run first: start_policy_thread starts nothing without
 * an open handle.
 */
#include "sensor/ovs/nflog.h"

#include <errno.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <pcap/nflog.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "common/netlink.h"
#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/ovs/task_group.h"

namespace {

pcap_t *nflog_handle;

}  // namespace

int create_nflog_dev(void) {
  const char *dev = sensor_conf.drop_nflog_dev;
  // With no device configured there is no capture, and the call still returns 0.
  if (dev == nullptr || dev[0] == '\0') return 0;
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *handle = pcap_create(dev, errbuf);
  if (handle == nullptr) {
    pr_err("%s: could not create pcap dev %s - %s\n", "create_nflog_dev", dev, errbuf);
    return -1;
  }
  // libpcap's own snapshot length: a small one cut the log frames into garbage.
  int r = pcap_activate(handle);
  // Positive results are warnings; the handle is kept and used.
  if (r < 0) {
    pr_err("could not activate %s: %s\n", dev, r == PCAP_ERROR ? pcap_geterr(handle) : pcap_statustostr(r));
    pcap_close(handle);
    return -1;
  }
  nflog_handle = handle;
  return 0;
}

int start_policy_thread(void) {
  if (sensor_conf.drop_nflog_dev == nullptr || nflog_handle == nullptr) return 0;
  int err = start_task("policy_thread", policy_thread, nullptr);
  if (err != 0) pr_err("Unable to create pcap thread for %s: %s", sensor_conf.drop_nflog_dev, strerror(err));
  return 0;
}

// libpcap's NFLOG reader blocks in recv, where pcap_breakloop cannot reach it: the thread waits in
// its own poll, beside the stop descriptor, and reads only what is there.
void *policy_thread(void *) {
  struct pollfd p[2] = {{pcap_get_selectable_fd(nflog_handle), POLLIN, 0}, {task_stop_fd(), POLLIN, 0}};
  for (;;) {
    // Waits without a timeout; a poll cut short by a signal is retried.
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) break;
    // A count of -1 handles every frame of one buffer, then the thread returns to poll.
    if (pcap_dispatch(nflog_handle, -1, packet_handler_drop, nullptr) == PCAP_ERROR) {
      pr_err("pcap_loop returned failure: %s\n", pcap_geterr(nflog_handle));
      break;
    }
  }
  return nullptr;
}

const u_char *get_payload_tlv(const u_char *packet, uint32_t caplen, uint32_t *payload_len) {
  if (caplen < sizeof(nflog_hdr_t)) return nullptr;
  // The frame's attributes are netlink attributes, in host byte order as the kernel wrote them.
  nl_attr attrs[NFULA_PAYLOAD + 1];
  nl_attr_parse(packet + sizeof(nflog_hdr_t), caplen - sizeof(nflog_hdr_t), attrs, NFULA_PAYLOAD);
  *payload_len = attrs[NFULA_PAYLOAD].len;
  return attrs[NFULA_PAYLOAD].data;
}

void packet_handler_drop(u_char *, const struct pcap_pkthdr *header, const u_char *packet) {
  if (header->caplen < sizeof(nflog_hdr_t)) return;
  // The first byte of the NFLOG header is the packet's address family.
  uint8_t family = packet[0];
  if (family != AF_INET && family != AF_INET6) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_WARN)) pr_warn("unknown packet type %u being dropped\n", family);
    return;
  }
  uint32_t len = 0;
  const u_char *ip = get_payload_tlv(packet, header->caplen, &len);
  if (ip == nullptr || len == 0) return;
  // A copy whose lengths cover only the IP packet, so parsing stays inside the payload.
  struct pcap_pkthdr hdr = *header;
  hdr.caplen = len;
  hdr.len = len;
  flow_attribute attr = {DENY_POLICY, 0};
  // The flow table lock is held for one packet at a time.
  lock_flow_table();
  process_pkt_disposition(ip, &hdr, &attr);
  unlock_flow_table();
}
