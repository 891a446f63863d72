// Worker link: the sensor runs qrv-worker as its child, sends it its run-time settings as
// SensorIpcConfig frames on its standard input and relays every frame the worker writes to the
// collectors.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest frame the worker may write; a longer length means the stream is not frames any more.
constexpr uint32_t WORKER_FRAME_MAX = 1049592;
// Largest packed configuration.
constexpr size_t IPC_CONFIG_BUFFER_SIZE = 1048576;
// Worker CPU quota per 100 ms and per CPU.
constexpr uint32_t WORKER_QUOTA_PER_CPU_US = 3000;

// The worker's first configuration: forensic events on, nr_cpu x 3000 us per 100 ms.
void init_ipc_config_impl(void);
// Clears audit_parser_bin (and says so) when it names no existing file: 0 when it does, -2 otherwise.
// Run before the process split, so that both processes agree on whether a worker runs.
int check_audit_parser_bin(void);
// Starts the worker thread when audit_parser_bin names an existing file: 0; -1 when the thread could
// not start; -2 without a worker program (audit_parser_bin is then cleared).
int start_audit_service(void);
// Runs the audit script for the current setting, records its status and sends the configuration to
// the worker (when one runs). 0 or -1.
int send_ipc_cfg_to_qrv_worker_impl(void);
// One frame to the worker's standard input; 0 without a worker.
int send_to_qrv_worker_impl(uint32_t length, const uint8_t *bytes);
// Runs "enable_audit.sh 1|0" from the working directory; its wait status.
int enable_audit_rules(int enable);
// Sends one worker frame to collector index % num_of_collectors. `record` holds 8 bytes of room in
// front of the `size` data bytes.
void fwd_to_collector(uint32_t index, uint8_t *record, size_t size);
// The socket pair of one worker's output (the sensor's end, the worker's end), their buffers forced
// to room for one largest frame: 0, or -1 (said) when there is none.
int worker_socket_pair(int pair[2]);
// Relays the frames of one worker's output (a little-endian 32-bit length, then the frame) until
// it ends or writes a length that is no frame (false). `record` holds 8 bytes of room in front of
// WORKER_FRAME_MAX bytes.
bool relay_worker_frames(int fd, uint8_t *record);
// Worker frames that no collector could take (too large for a datagram and no stream collector).
uint64_t worker_frames_dropped(void);

// Once the sensor is split, the worker thread runs in the privileged process, which has no
// collectors: its frames and the audit script's status go to the unprivileged one through these.
struct worker_link_hooks {
  void (*relay)(uint32_t index, uint8_t *record, size_t size);
  void (*audit_status)(uint32_t status);
};
void set_worker_link_hooks(const worker_link_hooks *hooks);
// Forensic events on with the worker's CPU quota per 100 ms, or off (with the default quota).
// Whether the worker's configuration changed.
bool set_forensic_events_impl(int enable, uint32_t cpu_quota_us_per_100ms);
// The same, for the thread that reads heartbeats: the newest request is handed to the thread that
// applies it (started by start_audit_service), which runs the audit script and sends the
// configuration only when it changed. Never waits for the script.
void request_forensic_events(int enable, uint32_t cpu_quota_us_per_100ms);
// The sensor is stopping: a worker that ends from now on is not started again (a stop sent to the
// whole process group ends the worker too, before the sensor's own end stops the worker thread).
// Safe in a signal handler.
void stop_worker_restarts(void);
