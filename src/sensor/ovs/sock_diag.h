// Socket diagnostics: which local TCP socket (inode, owner, state) carries a flow, and which
// process holds a socket inode.
#pragma once

#include <linux/inet_diag.h>

#include <cstdint>

#include "common/netlink.h"
#include "sensor/common/pid_lookup.h"

// Entries of the inode-to-pid map; sockets beyond it get no pid.
constexpr uint32_t INODE_PID_MAP_MAX = 32000;

// get_info_for_flow and get_pid_from_inode_uid, for set_socket_lookup_hooks.
extern const socket_lookup_hooks sock_diag_lookup_hooks;

// The socket whose local side is src: 0 with inode, uid and TCP state set, else -1 with all three
// 0. Addresses are 4 (AF_INET) or 16 (AF_INET6) bytes in network order, ports in host order.
int get_info_for_flow(int addr_family, int protocol, const uint8_t *src_address, const uint8_t *dst_address,
                      uint16_t src_port, uint16_t dst_port, uint32_t *inode, uint32_t *uid, uint32_t *conn_state);
// Takes inode, uid and state from a reply that matches the flow field by field: 0, else -1.
int get_info_from_diag_msg(const inet_diag_msg *diag_msg, int addr_family, const uint8_t *src_address,
                           const uint8_t *dst_address, uint16_t src_port, uint16_t dst_port, uint32_t *inode,
                           uint32_t *uid, uint32_t *conn_state);
// The answer to a lookup in one datagram, read by the request's reader: 0 with inode, uid and state
// set when a socket matches the flow; 1 when the datagram held no answer to the request (read the
// next); -1 when the answer matched nothing, was an error or was malformed.
int diag_answer_from_datagram(nl_reader *reader, const uint8_t *buf, size_t len, int addr_family,
                              const uint8_t *src_address, const uint8_t *dst_address, uint16_t src_port,
                              uint16_t dst_port, uint32_t *inode, uint32_t *uid, uint32_t *conn_state);
// The first process owned by uid with a descriptor on socket inode: 0 with pid, else -1 (pid 0).
int get_pid_from_inode_uid(uint32_t inode, uint32_t uid, int *pid);

// The inode-to-pid map of every process's sockets, rebuilt on first use after init.
void init_inode_pid_mapping(void);
void deinit_inode_pid_mapping(void);
void build_inode_pid_mapping(void);
int get_pid_from_inode_pid_mapping(uint32_t inode, int *pid);
// The same, the map first emptied when `second` (of the monotonic clock) differs from that of the
// last build, so that /proc is scanned at most once a second. One thread only.
int get_pid_from_inode_pid_mapping_at(uint32_t inode, uint64_t second, int *pid);
// Lowers the map's bound (at most INODE_PID_MAP_MAX), so that tests reach it.
void set_inode_pid_map_limit(uint32_t limit);
void dump_inode_pid_mapping(void);
