// Sandbox channel between the privileged sensor process (root, runs the worker link and answers pid
// questions) and its unprivileged child (captures and exports). Frames are a 32-bit host-order body
// size and the body, whose first word is the operation; the pair keeps record boundaries, so a frame
// arrives whole or not at all.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

enum IPC_OP : uint32_t {
  SEND_TO_COLLECTOR = 0x1000001,
  RSP_PID_FROM_INODE = 0x1000002,
  PRIVILEGE_RUSAGE = 0x1000003,
  AUDIT_STATUS = 0x1000004,
  GET_PID_FROM_INODE = 0x2000001,
  HEARTBEAT_FROM_UNPRIV = 0x2000002,
  ENABLE_FORENSIC_EVENT = 0x2000003,
  // The supervisor is to check for an update (outside the table the peers share).
  CHECK_UPDATE_NOW = 0x2000100,
};

struct ipc_rsp_pid_for_inode {
  uint32_t op;
  uint32_t inode;
  int32_t pid;
};
struct ipc_privilege_usage {
  uint32_t op;
  uint32_t unused;
  uint64_t utime;      // µs
  uint64_t stime;      // µs
  uint64_t mem_usage;  // peak resident size, KiB
};
struct ipc_rsp_audit_status {
  uint32_t op;
  uint32_t status;
};
struct ipc_get_pid_from_inode {
  uint32_t op;
  uint32_t inode;
};
struct ipc_enable_forensic_event {
  uint32_t op;
  uint32_t enable;
  uint32_t quota;  // worker CPU µs per second
};
// Bytes in front of the data of a SEND_TO_COLLECTOR body: op and collector index.
constexpr size_t IPC_SEND_TO_COLLECTOR_HEAD = 8;

// Largest body each side takes; a larger frame is discarded whole.
constexpr size_t IPC_UNPRIV_BUFFER_SIZE = 1049600;
constexpr size_t IPC_PRIV_BUFFER_SIZE = 128;

// End 0 belongs to the privileged side, end 1 to the unprivileged side; after the split each
// process holds only its own (-1 for the other).
extern int sandbox_ipc_fds[2];

// Creates the pair (ends a previous sensor first): 0, or -1.
int init_sandbox_ipc(void);
// Right after the split: keeps end `end` and closes the other. A child that held the privileged
// end could fill its own queue through it and make it blocking (the flag belongs to the file the
// two processes share).
void sandbox_keep_end(int end);
// One whole frame of `size` body bytes: bytes of body sent, or -1 (a frame that does not fit is
// dropped whole and counted). The unprivileged side waits for room; the privileged side never
// waits, whatever the child does: a full channel drops the frame.
int send_to_privileged(const void *record, size_t size);
int send_to_unprivileged(const void *record, size_t size);
// One queued frame's body into buf, without waiting: its length, or -1 (no frame, a bad size word,
// or a frame larger than room, which is read, discarded and logged).
long recv_frame(int fd, uint8_t *buf, size_t room);
// Frames the sender could not queue and frames the receiver discarded as too large.
uint64_t sandbox_frames_dropped(void);

// Unprivileged side.
// Whether this process is the unprivileged child of a split (set by the split).
int sandbox_is_unprivileged(void);
void sandbox_set_unprivileged(void);
// At most one HEARTBEAT_FROM_UNPRIV per second; the export calls it after every pass.
void send_heartbeat_to_privilege_domain(void);
// The pid of the process that holds a socket inode, answered by the privileged side within half a
// second: 0 with *pid, else -1.
int get_pid_by_inode_from_ps_service(uint32_t inode, int *pid);
// CHECK_UPDATE_NOW to the privileged side: 0 or -1.
int request_update_check_from_privileged(void);
// ENABLE_FORENSIC_EVENT with the configured quota, at most every CPU for the whole second (a larger
// one limits nothing more, and the privileged side refuses it): 0 or -1.
int enable_audit_rules_linux_unpriv(int enable);
// The privileged side's last PRIVILEGE_RUSAGE: 0, or -1 before the first one.
int get_priv_rusage(struct rusage *usage);
// One frame from the privileged side, handled; an unknown operation asks for the end with 1.
void recv_at_unprivileged(void);
// Starts ps_export_thread, which loops recv_at_unprivileged: 0 or the error number.
int start_ps_export_thread(void);

// Privileged side.
// Stamps SEND_TO_COLLECTOR and the index into the IPC_SEND_TO_COLLECTOR_HEAD bytes in front of the
// `size` data bytes and sends it to the unprivileged side.
void send_to_collector(uint32_t index, uint8_t *record, size_t size);
// What the privileged side does on CHECK_UPDATE_NOW, given its parent (the supervisor, if any).
void set_update_check_handler(int (*handler)(pid_t parent));
// AUDIT_STATUS to the unprivileged side.
void send_audit_status(uint32_t status);
// A request of the unprivileged child, its arguments checked against the body's length.
struct unpriv_request {
  uint32_t op;
  uint32_t inode;   // GET_PID_FROM_INODE
  uint32_t enable;  // ENABLE_FORENSIC_EVENT
  uint32_t quota;
};
// 0 with *req set; -1 for a body too short for its operation; -2 for an operation the privileged
// side does not serve (req->op holds it).
int parse_unpriv_request(const uint8_t *body, size_t length, unpriv_request *req);
// One pass: a frame if one comes within a second, then the watchdog, which asks for the end of the
// program when the child is gone (with its status) or silent too long (1, after ending the child).
// A forensics request whose quota is more than every CPU for the whole second is refused (logged;
// nothing changes).
void recv_at_privileged(pid_t child);
// Sends PRIVILEGE_RUSAGE, checks the memory ceiling and feeds this process's CPU limiter.
void get_and_send_cpu_usage(void);
// The child's CPU time in µs at the last check; ends the child and asks for the end with 1 when it
// used more than allowance_us per second since the previous check.
uint64_t get_unpriv_child_usage(pid_t child, uint64_t us_per_tick, uint64_t allowance_us);
void *ps_thread(void *child);
void *cpu_monitor_thread(void *child);
// Sends SIGTERM to the sensor named in "/usr/local/qrv/child_pid" when that process runs this
// program: 0 when signalled, else -1.
int kill_previous_sensor(void);
int kill_previous_sensor_from(const char *pid_file);

// Bounds of the watchdogs, lowered by tests.
struct sandbox_bounds {
  time_t heartbeat_timeout_s;   // 30
  time_t cpu_check_interval_s;  // 30
  time_t child_end_wait_s;      // 20: from SIGTERM to SIGKILL of a child the watchdogs end
};
sandbox_bounds get_sandbox_bounds(void);
void set_sandbox_bounds(const sandbox_bounds &bounds);
