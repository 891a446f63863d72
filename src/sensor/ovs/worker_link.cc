// Worker link: one task starts qrv-worker, feeds it its configuration and relays its frames; a
// worker that ends is started again a second later, one that writes a length that is no frame ends
// the program with 1.
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include "sensor/ovs/worker_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/task_group.h"

namespace {

// Socket buffers of the worker's output, room for one largest frame.
constexpr int kWorkerSocketBuffer = 1049600;
// Each relayed frame waits at most this long for its collector.
constexpr long kRelaySendTimeoutUs = 25000;
// Room in front of a relayed frame: op and index of the relay record.
constexpr size_t kRelayHead = 8;
const char kAuditScript[] = "enable_audit.sh";
// A worker ends by itself at the end of its input; one that does not gets SIGTERM after this, and
// SIGKILL one second later.
constexpr time_t kWorkerEndWaitS = 5;

// Guards ipc_cfg, its packing and the frames written to audit_out_fd, and audit_out_fd itself.
pthread_mutex_t ipc_cfg_mutex = PTHREAD_MUTEX_INITIALIZER;
SensorProto::SensorIpcConfig ipc_cfg;
uint8_t ipc_config_buffer[IPC_CONFIG_BUFFER_SIZE];
int audit_out_fd = -1;
std::atomic<uint64_t> frames_dropped{0};
// Frames that found no connected collector; the relay thread alone counts them.
collector_drop_series s_no_collector_drops = {"qrv-worker frames", 0, 0};
std::atomic<const worker_link_hooks *> link_hooks{nullptr};
// Set by a stop signal: a worker that ends is not started again.
std::atomic<int> s_restarts_stopped{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The newest forensics request waiting for forensics_thread; requests that come while the script
// runs are folded into one.
struct forensics_request {
  std::mutex mutex;
  std::condition_variable ready;
  bool pending = false;
  int enable = 0;
  uint32_t quota = 0;
} s_forensics;

// Text of errno for a forked child: strerrordesc_np reads a static table and allocates nothing.
void child_fail(const char *where, const char *line, int err, const char *path) {
  const char *text = strerrordesc_np(err);
  if (text == nullptr) text = "unknown error";
  const struct iovec parts[] = {
      {const_cast<char *>(where), strlen(where)}, {const_cast<char *>(line), strlen(line)},
      {const_cast<char *>(text), strlen(text)},   {const_cast<char *>(" :"), 2},
      {const_cast<char *>(path), strlen(path)},   {const_cast<char *>("\n"), 1},
  };
  ssize_t ignored = writev(STDERR_FILENO, parts, sizeof(parts) / sizeof(parts[0]));
  (void)ignored;
}

// In a forked child, before exec: only async-signal-safe calls. The sensor ignores SIGPIPE and
// some of its threads block signals; the program must start with the defaults.
void prepare_child(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Forks and executes `path` (no PATH search) with stdin/stdout from the given descriptors (-1 keeps
// the sensor's). The child's pid, or -1; 0 in a child whose exec failed.
pid_t spawn(const char *path, char *const argv[], int in_fd, int out_fd, const char *where, const char *line) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prepare_child(parent);
  if ((in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0) || (out_fd >= 0 && dup2(out_fd, STDOUT_FILENO) < 0)) _exit(1);
  close_range(3, ~0U, 0);
  execv(path, argv);
  child_fail(where, line, errno, path);
  return 0;  // still the child: the caller ends it
}

// Writes all of the buffers; false on an error.
bool write_all(int fd, struct iovec *parts, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      parts++;
      count--;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t *>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

// Unsplit, the audit status lands in this process's own configuration.
void report_audit_status(uint32_t status) {
  pr_level(LOG_LVL_ALWAYS, "SENDING AUDIT status: %d\n", static_cast<int>(status));
  const worker_link_hooks *hooks = link_hooks.load();
  if (hooks != nullptr) {
    hooks->audit_status(status);
  } else {
    conf_store(sensor_conf.enable_audit_rules, status != 0 ? 1u : 0u);
  }
}

// One worker's life: a new socket pair and pipe, the program, its configuration, its frames. False
// when the worker wrote a length that is no frame.
bool run_worker(char *path, uint8_t *record) {
  int pair[2];
  if (worker_socket_pair(pair) != 0) return true;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    pr_err("can not crate audit out: %s\n", strerror(errno));
    close(pair[0]);
    close(pair[1]);
    return true;
  }
  char *argv[] = {path, nullptr};
  pid_t pid = spawn(path, argv, in[0], pair[1], "audit_thread(", "105): ");
  if (pid == 0) {
    sleep(1);
    _exit(1);
  }
  close(pair[1]);
  close(in[0]);
  if (pid < 0) {
    pr_err("can not fork %s: %s\n", path, strerror(errno));
    close(pair[0]);
    close(in[1]);
    return true;
  }
  pthread_mutex_lock(&ipc_cfg_mutex);
  audit_out_fd = in[1];
  pthread_mutex_unlock(&ipc_cfg_mutex);
  bool frames_whole = true;
  if (task_sleep_ms(1000)) {
    send_ipc_cfg_to_qrv_worker_impl();
    frames_whole = relay_worker_frames(pair[0], record);
  }
  // The end of its input ends a worker; one that wrote a length that is no frame cannot be
  // trusted to, and goes at once.
  pthread_mutex_lock(&ipc_cfg_mutex);
  close(audit_out_fd);
  audit_out_fd = -1;
  pthread_mutex_unlock(&ipc_cfg_mutex);
  if (!frames_whole) kill(pid, SIGKILL);
  int status = 0;
  if (!wait_child(pid, kWorkerEndWaitS, &status)) end_child(pid, 1);
  if (!tasks_stopping() && !s_restarts_stopped.load()) pr_err("%s dies\n", path);
  close(pair[0]);
  return frames_whole;
}

void wake_forensics_thread(void) {
  { std::lock_guard<std::mutex> lock(s_forensics.mutex); }
  s_forensics.ready.notify_all();
}

void *forensics_thread(void *) {
  for (;;) {
    int enable;
    uint32_t quota;
    {
      std::unique_lock<std::mutex> lock(s_forensics.mutex);
      s_forensics.ready.wait(lock, [] { return s_forensics.pending || tasks_stopping(); });
      if (tasks_stopping()) return nullptr;
      s_forensics.pending = false;
      enable = s_forensics.enable;
      quota = s_forensics.quota;
    }
    if (set_forensic_events_impl(enable, quota)) send_ipc_cfg_to_qrv_worker_impl();
  }
}

void *audit_thread(void *arg) {
  char *path = static_cast<char *>(arg);
  auto *record = static_cast<uint8_t *>(malloc(kRelayHead + WORKER_FRAME_MAX));
  if (record == nullptr) {
    pr_err("can not allocate the qrv-worker relay buffer\n");
  } else if (task_sleep_ms(5000)) {
    bool whole = true;
    while ((whole = run_worker(path, record))) {
      if (!task_sleep_ms(1000)) break;
      if (s_restarts_stopped.load()) {
        pr_info("%s ended and is not started again: the sensor is stopping\n", path);
        break;
      }
    }
    // A length that is no frame: the worker's output cannot be followed any more. The program ends
    // with 1 and the supervisor starts the sensor again.
    if (!whole && !tasks_stopping()) {
      task_sleep_ms(1000);
      request_program_end(1);
    }
  }
  free(record);
  free(path);
  return nullptr;
}

}  // namespace

int worker_socket_pair(int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    pr_err("can not crate audit in: %s\n", strerror(errno));
    return -1;
  }
  if (setsockopt(pair[0], SOL_SOCKET, SO_RCVBUFFORCE, &kWorkerSocketBuffer, sizeof(kWorkerSocketBuffer)) != 0) {
    pr_warn("could not set qrv-worker in buffer: %s\n", strerror(errno));
  }
  if (setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &kWorkerSocketBuffer, sizeof(kWorkerSocketBuffer)) != 0) {
    pr_warn("could not set qrv-worker out buffer: %s\n", strerror(errno));
  }
  return 0;
}

bool relay_worker_frames(int fd, uint8_t *record) {
  // Reads take whatever the worker has written, many frames at a time when it writes fast; the
  // descriptor is non-blocking so that a wait happens only when nothing is there, in poll beside
  // the stop descriptor.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    pr_err("qrv-worker output: %s\n", strerror(errno));
    return true;
  }
  // The first length word sits in the last 4 bytes of the record's room, so that every frame has
  // kRelayHead bytes in front of it: its own length word and the end of the frame handed on before.
  uint8_t *const first = record + kRelayHead - 4;
  uint8_t *const limit = record + kRelayHead + WORKER_FRAME_MAX;
  uint8_t *start = first;  // the next frame's length word
  uint8_t *end = first;    // the end of what was read
  for (;;) {
    size_t need = 4;  // bytes the frame at start takes, once its length is known
    while (static_cast<size_t>(end - start) >= need) {
      if (need == 4) {
        uint32_t size = static_cast<uint32_t>(start[0]) | static_cast<uint32_t>(start[1]) << 8 |
                        static_cast<uint32_t>(start[2]) << 16 | static_cast<uint32_t>(start[3]) << 24;
        if (size == 0 || size > WORKER_FRAME_MAX) {
          pr_err("qrv-worker data size (%u) invalid \n", size);
          return false;
        }
        need = 4 + size;
        continue;
      }
      struct timespec now{};
      clock_gettime_impl(CLOCK_REALTIME, &now);
      const worker_link_hooks *hooks = link_hooks.load();
      uint8_t *frame = start + 4 - kRelayHead;
      if (hooks != nullptr) {
        hooks->relay(static_cast<uint32_t>(now.tv_sec), frame, need - 4);
      } else {
        fwd_to_collector(static_cast<uint32_t>(now.tv_sec), frame, need - 4);
      }
      start += need;
      need = 4;
    }
    // What is left of a frame moves to the front when the rest would not fit behind it.
    auto left = static_cast<size_t>(end - start);
    if (left == 0 || static_cast<size_t>(limit - start) < need) {
      memmove(first, start, left);
      start = first;
      end = first + left;
    }
    if (tasks_stopping()) return true;
    ssize_t n = read(fd, end, static_cast<size_t>(limit - end));
    if (n > 0) {
      end += n;
      continue;
    }
    if (n == 0) return true;  // the worker has ended
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return true;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {task_stop_fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      pr_err("select: %s\n", strerror(errno));
      return true;
    }
  }
}

void init_ipc_config_impl(void) {
  // 64 bits and saturated: the field is an int32.
  uint64_t quota = static_cast<uint64_t>(sensor_conf.nr_cpu) * WORKER_QUOTA_PER_CPU_US;
  pthread_mutex_lock(&ipc_cfg_mutex);
  ipc_cfg.Clear();
  ipc_cfg.set_forensic_events_monitor(SensorProto::ENABLE);
  ipc_cfg.set_cpu_quota_us_per_100ms(static_cast<int32_t>(quota > INT32_MAX ? INT32_MAX : quota));
  pthread_mutex_unlock(&ipc_cfg_mutex);
}

void set_worker_link_hooks(const worker_link_hooks *hooks) { link_hooks = hooks; }

bool set_forensic_events_impl(int enable, uint32_t cpu_quota_us_per_100ms) {
  SensorProto::BoolSetting monitor = enable ? SensorProto::ENABLE : SensorProto::DISABLE;
  uint32_t quota = enable ? cpu_quota_us_per_100ms : WORKER_QUOTA_PER_CPU_US;
  auto quota_field = static_cast<int32_t>(quota > INT32_MAX ? INT32_MAX : quota);
  pthread_mutex_lock(&ipc_cfg_mutex);
  bool changed = ipc_cfg.forensic_events_monitor() != monitor || ipc_cfg.cpu_quota_us_per_100ms() != quota_field;
  ipc_cfg.set_forensic_events_monitor(monitor);
  ipc_cfg.set_cpu_quota_us_per_100ms(quota_field);
  pthread_mutex_unlock(&ipc_cfg_mutex);
  return changed;
}

void request_forensic_events(int enable, uint32_t cpu_quota_us_per_100ms) {
  {
    std::lock_guard<std::mutex> lock(s_forensics.mutex);
    s_forensics.pending = true;
    s_forensics.enable = enable;
    s_forensics.quota = cpu_quota_us_per_100ms;
  }
  s_forensics.ready.notify_one();
}

void stop_worker_restarts(void) { s_restarts_stopped.store(1); }

int check_audit_parser_bin(void) {
  const char *path = sensor_conf.audit_parser_bin;
  if (path == nullptr || path[0] == '\0') return -2;
  struct stat st{};
  if (stat(path, &st) != 0) {
    pr_warn("%s does not exist\n", path);
    sensor_conf.audit_parser_bin = nullptr;
    return -2;
  }
  return 0;
}

int start_audit_service(void) {
  if (check_audit_parser_bin() != 0) return -2;
  char *own = strdup(sensor_conf.audit_parser_bin);
  if (own == nullptr || start_task("audit_thread", audit_thread, own) != 0) {
    pr_err("can not start audit_thread: %s\n", strerror(errno));
    free(own);
    return -1;
  }
  add_task_waker(wake_forensics_thread);
  if (start_task("forensics_thread", forensics_thread, nullptr) != 0) {
    pr_err("can not start forensics_thread: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

int enable_audit_rules(int enable) {
  char *argv[] = {const_cast<char *>(kAuditScript), const_cast<char *>(enable ? "1" : "0"), nullptr};
  pid_t pid = spawn(kAuditScript, argv, -1, -1, "enable_audit_rules(", "225): ");
  if (pid == 0) _exit(1);
  if (pid < 0) {
    pr_err("can not fork %s: %s\n", kAuditScript, strerror(errno));
    return 1 << 8;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1 << 8;
  }
  return status;
}

int send_to_qrv_worker_impl(uint32_t length, const uint8_t *bytes) {
  if (audit_out_fd == -1) return 0;
  if (bytes == nullptr || length == 0) {
    pr_err("Buffer length is zero or empty buf, which is invalid\n");
    return -1;
  }
  pr_debug("Sending length %d to qrv-worker\n", static_cast<int>(length));
  uint8_t head[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                     static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  // Length and bytes in one write loop: a frame is never left without its bytes by a short write.
  struct iovec parts[] = {{head, sizeof(head)}, {const_cast<uint8_t *>(bytes), length}};
  if (!write_all(audit_out_fd, parts, 2)) {
    pr_err("Failed to send buffer of length %d to qrv-worker\n", static_cast<int>(length));
    return -1;
  }
  pr_level(LOG_LVL_ALWAYS, "Successfully sent ipc config to qrv-worker\n");
  return 0;
}

int send_ipc_cfg_to_qrv_worker_impl(void) {
  pthread_mutex_lock(&ipc_cfg_mutex);
  size_t size = ipc_cfg.ByteSizeLong();
  if (size > IPC_CONFIG_BUFFER_SIZE) {
    pr_err("not enough room to put IPC config (%d/%d)\n", static_cast<int>(size), static_cast<int>(IPC_CONFIG_BUFFER_SIZE));
    pthread_mutex_unlock(&ipc_cfg_mutex);
    return -1;
  }
  ipc_cfg.SerializeWithCachedSizesToArray(ipc_config_buffer);
  int enable = ipc_cfg.forensic_events_monitor() == SensorProto::ENABLE;
  pr_debug("enable_forensics: %d\n", static_cast<int>(ipc_cfg.forensic_events_monitor()));
  report_audit_status((static_cast<uint32_t>(enable_audit_rules(enable)) >> 8) & 0xff);
  int r = size == 0 ? 0 : send_to_qrv_worker_impl(static_cast<uint32_t>(size), ipc_config_buffer);
  pthread_mutex_unlock(&ipc_cfg_mutex);
  return r;
}

void fwd_to_collector(uint32_t index, uint8_t *record, size_t size) {
  // Only to a collector that takes it now: a slot that is not connected would lose it unseen.
  channel *ch = get_connected_collector(index, false);
  // A datagram cannot carry it: a stream collector takes it, or it is dropped and said.
  if (ch != nullptr && get_transport_type(ch) != TRANSPORT_TYPE_STREAM && size > MAX_UDP_DATAGRAM) {
    release_collector_channel(ch);
    ch = get_connected_collector(index, true);
    if (ch == nullptr) {
      uint64_t dropped = ++frames_dropped;
      pr_err("qrv-worker frame of %zu bytes does not fit a datagram and no stream collector: dropped (%llu)\n", size,
             static_cast<unsigned long long>(dropped));
      return;
    }
  }
  if (ch == nullptr) {
    frames_dropped++;
    collector_drop(&s_no_collector_drops);
    return;
  }
  long sent;
  if (get_transport_type(ch) == TRANSPORT_TYPE_STREAM) {
    auto length = static_cast<uint32_t>(size);
    memcpy(record + 4, &length, sizeof(length));  // the collectors' framing, as the export's batches
    sent = transport_send(ch, record + 4, size + 4, kRelaySendTimeoutUs);
  } else {
    sent = transport_send(ch, record + kRelayHead, size, kRelaySendTimeoutUs);
  }
  release_collector_channel(ch);
  if (sent > 0) collector_sent(&s_no_collector_drops);
}

uint64_t worker_frames_dropped(void) { return frames_dropped.load(); }
