// Which local process owns a TCP flow: the pid of the flow's other direction, or the socket the
// kernel knows for the flow and the process holding it. Shared by the packet path and the export.
#pragma once

#include <cstdint>

#include "sensor/common/flow_table.h"

// The Linux layer's socket lookups (sock_diag), lent by the entry: without them a flow only
// borrows the pid of its other direction.
struct socket_lookup_hooks {
  // The socket with the flow's source as its local side: 0 with inode, uid and TCP state, else -1.
  int (*info_for_flow)(int addr_family, int protocol, const uint8_t *src_address, const uint8_t *dst_address,
                       uint16_t src_port, uint16_t dst_port, uint32_t *inode, uint32_t *uid, uint32_t *conn_state);
  // The process owned by uid holding socket inode: 0 with pid, else -1.
  int (*pid_from_inode_uid)(uint32_t inode, uint32_t uid, int *pid);
};
void set_socket_lookup_hooks(const socket_lookup_hooks *hooks);
// The hooks set, or null.
const socket_lookup_hooks *socket_lookups(void);

// A TCP record that still wants a pid: no pid yet (0, -1, -2) and ACK seen.
bool flow_wants_pid(const flow_record *rec);
// Takes the pid of the record's other direction when it has one and the flow is not within one
// host; counts the lookup.
bool borrow_pid_from_reverse(flow_record *rec) QRV_REQUIRES(flow_table_mutex);

// What the socket lookup of one flow found: the socket (inode 0: none), its TCP state, and the
// process holding it (0: not found).
struct socket_answer {
  uint32_t inode;
  uint32_t uid;
  uint32_t state;
  int pid;
};
// Asks the hooks for the socket whose local side is the key's source; the answer's pid stays 0.
socket_answer ask_socket_of_flow(const flow_key *key);
// Writes a socket lookup's outcome into the record as both lookup paths do: the pid, -1 (a failed
// lookup, counted) or -2 (a closing socket), and counts the lookup.
void set_pid_from_socket_answer(flow_record *rec, const socket_answer &answer) QRV_REQUIRES(flow_table_mutex);
