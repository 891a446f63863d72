// Configuration-server channel: one websocket (ws or wss) to the cluster's configuration server, over
// which the sensor reports its host information, running configuration and statistics and takes
// commands. The channel thread runs the library's service loop and every callback.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int WS_TX_RING_SIZE = 64;
constexpr size_t WS_HOST_INFO_BUF_SIZE = 8192;
constexpr size_t WS_CONFIG_BUF_SIZE = 8192;
// A received message above this is dropped whole (it is reassembled from its pieces before parsing).
constexpr size_t WS_MAX_RX_MESSAGE = 1u << 20;

// tx_status of a send buffer.
enum : uint16_t {
  WS_TX_FREE = 0,
  WS_TX_QUEUED = 1,
  WS_TX_SENT = 2,
};

// The library context from config_server_url; call before the privilege drop (certificate files are
// read from the installation's paths). 0, or -1 (no URL, or the library refused). Exits with status 1
// when the URL does not read. A second call does nothing.
int init_ws_context(void);
// Ends the context (a later init_ws_context makes a fresh one, with the settings of that time).
void destroy_ws_context(void);
// Starts config_thread; 0, or -1 when the thread cannot start.
int start_config_thread(void);
void *config_thread(void *arg);
// One connection: connects, services it until it ends, and returns; 0 after a connection object
// existed, -1 without URL, context or connection object. config_thread runs it after each random wait.
int ws_connect_once(void);

// Send buffers: allocated once with `size` bytes of payload (returned), reused for the life of the
// process. `name`, when given, is logged when the buffer goes out.
uint8_t *alloc_ws_buf(size_t size, const char *name);
// Queues size bytes of the buffer; 0, or -1 (already queued, ring full).
int ws_write(uint8_t *buffer, size_t size);
// -1 while the buffer waits in the ring, else 0.
int ws_tx_buf_status(const uint8_t *buffer);

// 0, -1 no buffer, -2 buffer still queued, -3 too large.
int send_host_info(void);
int send_current_config(void);
// Rewrites "conf/current_sensor_config" and sends its text to the server, also when the file could
// not be written (the failure is logged).
void rewrite_current_config(void);
// Appends one packed sensor_ws_msg per address of every interface that is up; bytes appended.
size_t serialize_interface_info_impl(uint8_t *buffer, size_t room);
// Carries out one whole received message; 0, or -1 when it does not parse.
int process_ws_msg_impl(const uint8_t *bytes, size_t length);

// CHECK_UPDATE_NOW. The unprivileged process hands the request to the sender that the sandbox channel
// installs; without one (a single process) it signals the parent
// itself. 0, or -1.
typedef int (*update_check_sender_fn)(void);
void set_update_check_sender(update_check_sender_fn sender);
int request_update_check(void);
// The privileged side of CHECK_UPDATE_NOW: SIGUSR1 to `parent` only when it runs qrv-engine.
// 0 signalled, -1 not (logged).
int signal_engine_for_update(pid_t parent);
