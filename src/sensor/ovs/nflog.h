// Dropped-packet capture: packets the host firewall logged to an NFLOG group (libpcap's "nflog:N"
// device, `drop_nflog_dev`) are counted as denied in the flows they belong to.
#pragma once
#include <pcap/pcap.h>

#include <cstdint>

// Opens and activates the device; 0 (also when none is configured), or -1.
int create_nflog_dev(void);
// Starts policy_thread when a device is open; 0.
int start_policy_thread(void);
void *policy_thread(void *args);
void packet_handler_drop(u_char *args, const struct pcap_pkthdr *header, const u_char *packet);
// The NFULA_PAYLOAD attribute of a frame: its value and *payload_len, or none. The walk stops at an
// attribute under 4 bytes or longer than what is left.
const u_char *get_payload_tlv(const u_char *packet, uint32_t caplen, uint32_t *payload_len);
