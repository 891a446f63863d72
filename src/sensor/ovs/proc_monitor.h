// Process monitor of the privileged sensor process, for hosts without the worker program: /proc
// snapshots and process-connector events as ProcessInfo records in a MachineInfo, each message
// handed to the sender as a SEND_TO_COLLECTOR record.
#pragma once
#include <cstddef>
#include <cstdint>

// Takes one collector message: `record` holds 8 bytes of room in front of its `size` bytes (the
// operation and index of the relay record); `index` picks the collector.
typedef void (*ps_send_fn)(uint32_t index, uint8_t *record, size_t size);

// Boot time in µs since the epoch and µs per clock tick; before the split, logs the start time.
void init_ps_start_time(void);
// Where the monitor's messages go (the sandbox channel, or the worker link's relay in one process).
void set_ps_sender(ps_send_fn send);
// The monitor in the calling thread until the end of the program is asked for: snapshots when due,
// events while enable_real_time_ps is set, idle while a worker program is configured.
void run_process_monitor(void);

// A snapshot when one is due (ps_snapshot_interval_sec).
void check_snapshot(void);
// Reads all processes and their sockets and sends them; the number of processes reported.
int proc_snapshot(void);
// Sends what the transmit buffer holds as REAL_TIME (1) or SNAPSHOT (0).
void send_process_info(int is_real_time);

// The process-event socket, listening and non-blocking; -1 on failure (also outside the initial
// network namespace, where the kernel refuses the listen request).
int open_proc_event_socket(void);
// Handles the messages of one receive: 1, 0 when nothing was waiting, -1 on a receive error.
int receive_proc_events(int fd);
// The netlink messages of one datagram from the kernel, each checked against the bytes given.
void handle_proc_event_datagram(const uint8_t *data, size_t size);

// "/proc/<pid>/<entry>" into buf (size bytes, NUL-terminated, inner NULs as blanks): bytes read or -1.
int get_proc_entry_from_pid(int pid, const char *entry, char *buf, size_t size);
// Executables hashed since start (a cached hash is not counted).
uint64_t ps_hashes_computed(void);
// Process events the kernel sent that never arrived (sequence gaps, receive-buffer overruns).
uint64_t ps_events_lost(void);
