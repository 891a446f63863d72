// Sandbox channel: both sides' senders and receivers, the heartbeat, the pid questions and the two
// watchdogs of the privileged side.
#include "sensor/ovs/sandbox_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sensor/common/cpulimit.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/ovs/privilege.h"
#include "sensor/ovs/sock_diag.h"
#include "sensor/ovs/task_group.h"
#include "sensor/ovs/worker_link.h"

int sandbox_ipc_fds[2] = {-1, -1};

namespace {

constexpr int kIpcSocketBuffer = 1049600;
// A pid question waits at most this long for its answer: room for one rebuild of the privileged
// side's inode map on a host with thousands of processes (a third of a second on one with 4300).
// An idle connection is asked about once, so a late answer would lose its process for good.
constexpr long kPidAnswerWaitNs = 500000000;
const char kChildPidFile[] = "/usr/local/qrv/child_pid";
// What a child gets to end in order after SIGTERM: joining its tasks and flushing its collectors.
constexpr time_t kChildEndWaitS = 20;

// Serialises the senders of one process (the pair keeps frames whole; this keeps their order).
pthread_mutex_t ipc_tx_mutex = PTHREAD_MUTEX_INITIALIZER;
// Guards pid_to_set and the privileged usage.
pthread_mutex_t ipc_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t pid_cond;

struct inode_to_pid {
  uint32_t inode;
  int pid;
};
inode_to_pid pid_to_set;
struct rusage priv_rusage;
int have_priv_rusage;

uint8_t ipc_buffer[IPC_UNPRIV_BUFFER_SIZE];
std::atomic<time_t> last_sent_ts{0};
std::atomic<time_t> last_hb_ts{0};
std::atomic<uint64_t> frames_dropped{0};
std::atomic<int> is_unprivileged{0};
sandbox_bounds bounds = {30, 30, kChildEndWaitS};
int (*update_check_handler)(pid_t parent);
time_t last_map_rebuild = -1;

time_t monotonic_seconds(void) {
  struct timespec ts{};
  clock_gettime_impl(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Waits up to timeout_ms (-1: no limit) for fd: true when it is readable, false when the tasks are
// to stop or the time passed.
bool wait_readable(int fd, int timeout_ms) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {task_stop_fd(), POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && p[1].revents == 0 && !tasks_stopping();
  }
}

uint32_t load_u32(const uint8_t *at) {
  uint32_t v;
  memcpy(&v, at, sizeof(v));
  return v;
}

void timeval_from_us(struct timeval *tv, uint64_t us) {
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

uint64_t us_of(const struct timeval &tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Every CPU for the whole second: the largest forensics quota of any quota mode.
uint64_t whole_machine_us(void) { return static_cast<uint64_t>(sensor_conf.nr_cpu) * 1000000u; }

int send_frame(int fd, const void *record, size_t size, int flags) {
  if (size > IPC_UNPRIV_BUFFER_SIZE) {
    uint64_t dropped = ++frames_dropped;
    pr_err("ipc frame of %zu bytes too large: dropped (%llu)\n", size, static_cast<unsigned long long>(dropped));
    return -1;
  }
  auto size_word = static_cast<uint32_t>(size);
  struct iovec parts[] = {{&size_word, sizeof(size_word)}, {const_cast<void *>(record), size}};
  struct msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  pthread_mutex_lock(&ipc_tx_mutex);
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  pthread_mutex_unlock(&ipc_tx_mutex);
  if (n < 0) {
    // The privileged side does not wait: a full channel loses this frame, never part of one. A
    // closed one means the other side is gone, which the watchdog (or the parent-death signal)
    // reports and acts on.
    uint64_t dropped = ++frames_dropped;
    if (err != EAGAIN && err != EPIPE) {
      pr_err("ipc send: %s (dropped %llu)\n", strerror(err), static_cast<unsigned long long>(dropped));
    }
    errno = err;
    return -1;
  }
  return static_cast<int>(n) - static_cast<int>(sizeof(size_word));
}

// The other end is closed in every process: this one stays readable with nothing to read.
bool hung_up(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// An unknown operation: the other side is not the program we expect; the main thread ends the
// program with 1 and the supervisor starts over.
void invalid_op_end(const char *where, uint32_t op) {
  if (where != nullptr) {
    pr_warn("%s: invalid ipc op %u\n", where, op);
  } else {
    pr_warn("invalid ipc op %u\n", op);
  }
  task_sleep_ms(1000);
  request_program_end(1);
}

void handle_send_to_collector(size_t length) {
  if (length <= IPC_SEND_TO_COLLECTOR_HEAD) return;  // no data
  fwd_to_collector(load_u32(ipc_buffer + 4), ipc_buffer, length - IPC_SEND_TO_COLLECTOR_HEAD);
}

void handle_pid_answer(size_t length) {
  if (length < sizeof(ipc_rsp_pid_for_inode)) return;
  ipc_rsp_pid_for_inode rsp;
  memcpy(&rsp, ipc_buffer, sizeof(rsp));
  pthread_mutex_lock(&ipc_mutex);
  if (rsp.inode == pid_to_set.inode) {
    pid_to_set.pid = rsp.pid;
    pr_debug("setting pid %d for inode :%u\n", rsp.pid, rsp.inode);
    pthread_cond_signal(&pid_cond);
  } else {
    pr_debug("WRONG inode (%u) pid %d for inode %u\n", pid_to_set.inode, rsp.pid, rsp.inode);
  }
  pthread_mutex_unlock(&ipc_mutex);
}

void handle_usage(size_t length) {
  if (length < sizeof(ipc_privilege_usage)) return;
  ipc_privilege_usage usage;
  memcpy(&usage, ipc_buffer, sizeof(usage));
  pthread_mutex_lock(&ipc_mutex);
  timeval_from_us(&priv_rusage.ru_utime, usage.utime);
  timeval_from_us(&priv_rusage.ru_stime, usage.stime);
  priv_rusage.ru_maxrss = static_cast<long>(usage.mem_usage > LONG_MAX ? LONG_MAX : usage.mem_usage);
  have_priv_rusage = 1;
  pthread_mutex_unlock(&ipc_mutex);
}

void handle_audit_status(size_t length) {
  if (length < sizeof(ipc_rsp_audit_status)) return;
  uint32_t status = load_u32(ipc_buffer + 4);
  pr_level(LOG_LVL_ALWAYS, "RECVING AUDIT_STATUS: %d\n", static_cast<int>(status));
  conf_store(sensor_conf.enable_audit_rules, status != 0 ? 1u : 0u);
}

void *ps_export_thread(void *) {
  while (wait_readable(sandbox_ipc_fds[1], -1)) recv_at_unprivileged();
  return nullptr;
}

void handle_forensics_request(const unpriv_request &req) {
  pr_debug("RECEVING ENABLE_FORENSIC_EVENT\n");
  // No quota mode yields more; as the worker's quota it would lift the worker's CPU limit.
  if (req.quota > whole_machine_us()) {
    pr_warn("forensic events request refused: quota %u us per second above %llu\n", req.quota,
            static_cast<unsigned long long>(whole_machine_us()));
    return;
  }
  if (sensor_conf.audit_parser_bin == nullptr) return;
  // The audit script may take long: it runs on a thread of its own, not on this heartbeat reader.
  request_forensic_events(req.enable != 0, req.quota / 10);
}

void handle_pid_question(uint32_t inode) {
  pr_debug("RECEVING GET_PID_FROM_INOD\n");
  time_t now = monotonic_seconds();
  int pid = -1;
  // The map is rebuilt only for an inode it lacks, at most once a second: on a host with thousands
  // of processes a rebuild takes a good part of the asker's wait, and rebuilding at every new second
  // made most answers late.
  if (!is_cpu_limited() && get_pid_from_inode_pid_mapping(inode, &pid) != 0) {
    pid = -1;
    if (now != last_map_rebuild) {
      build_inode_pid_mapping();
      last_map_rebuild = now;
      pr_debug("%u: init_inode_pid_mapping\n", static_cast<unsigned>(now));
      if (get_pid_from_inode_pid_mapping(inode, &pid) != 0) pid = -1;
    }
  }
  pr_debug("get_pid_from_inode for %u, pid: %d\n", inode, pid);
  ipc_rsp_pid_for_inode rsp = {RSP_PID_FROM_INODE, inode, pid};
  send_to_unprivileged(&rsp, sizeof(rsp));
  last_hb_ts = now;  // a question proves the child alive
}

// The child's status as this process's: 0 only after a clean exit, 1 after a signal.
int status_of_child(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

// Ends nothing itself: it ends the child, then asks the main thread for the end with its status, so
// that this side's tasks are joined first. No end here is more urgent than the stop's bounded waits.
void watchdog(pid_t child) {
  if (program_end_requested(nullptr)) return;
  if (monotonic_seconds() - last_hb_ts.load() > bounds.heartbeat_timeout_s) {
    pr_warn("No Heartbeat for the last %lds.. exiting\n", static_cast<long>(bounds.heartbeat_timeout_s));
    end_child(child, bounds.child_end_wait_s);
    request_program_end(1);
    return;
  }
  int status = 0;
  if (waitpid(child, &status, WNOHANG) == child) {
    pr_warn("child is gone. exiting\n");
    request_program_end(status_of_child(status));
  }
}

// 14th and 15th fields of /proc/PID/stat, in clock ticks; -1 when unreadable.
int read_child_ticks(pid_t child, uint64_t *ticks) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(child));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const char *at = strrchr(text, ')');
  if (at == nullptr) return -1;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  *ticks = utime + stime;
  return 0;
}

// The pid in the pid file when that process runs the same program as this one, else 0.
pid_t previous_sensor(const char *pid_file) {
  int fd = open(pid_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n < 0) {
    pr_err("unable to read pid file: %s\n", strerror(errno));
    return 0;
  }
  text[n] = '\0';
  long pid = strtol(text, nullptr, 10);
  if (pid <= 0 || pid > INT_MAX) {
    pr_err("invalid pid value: %ld\n", pid);
    return 0;
  }
  if (pid == getpid()) return 0;
  char exe_path[64];
  snprintf(exe_path, sizeof(exe_path), "/proc/%ld/exe", pid);
  struct stat other{};
  struct stat self{};
  if (stat(exe_path, &other) != 0) {
    pr_err("stat %s: %s\n", exe_path, strerror(errno));
    return 0;
  }
  if (stat("/proc/self/exe", &self) != 0 || other.st_dev != self.st_dev || other.st_ino != self.st_ino) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

int init_sandbox_ipc(void) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sandbox_ipc_fds) != 0) {
    perror("socketpair");
    return -1;
  }
  // Both directions carry frames of up to a worker frame: each end sends and receives them.
  for (int fd : sandbox_ipc_fds) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kIpcSocketBuffer, sizeof(kIpcSocketBuffer)) != 0) {
      pr_warn("could not set ipc out buffer: %s\n", strerror(errno));
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kIpcSocketBuffer, sizeof(kIpcSocketBuffer)) != 0) {
      pr_warn("could not set ipc in buffer: %s\n", strerror(errno));
    }
  }
  kill_previous_sensor();
  last_hb_ts = monotonic_seconds();
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  int err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (err != 0) {
    pr_err("not able to set clockid %u\n", static_cast<unsigned>(CLOCK_MONOTONIC));
    exit(-1);
  }
  pthread_cond_init(&pid_cond, &attr);
  pthread_condattr_destroy(&attr);
  return 0;
}

void sandbox_keep_end(int end) {
  int other = end == 0 ? 1 : 0;
  close(sandbox_ipc_fds[other]);
  sandbox_ipc_fds[other] = -1;
}

int send_to_privileged(const void *record, size_t size) {
  int r = send_frame(sandbox_ipc_fds[1], record, size, 0);
  if (r >= 0) last_sent_ts = monotonic_seconds();
  return r;
}

// Per send, not by the file's flag: nothing the child does to the file can make this side wait.
int send_to_unprivileged(const void *record, size_t size) {
  return send_frame(sandbox_ipc_fds[0], record, size, MSG_DONTWAIT);
}

long recv_frame(int fd, uint8_t *buf, size_t room) {
  uint32_t size_word = 0;
  struct iovec parts[] = {{&size_word, sizeof(size_word)}, {buf, room}};
  struct msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  auto whole = static_cast<size_t>(n);
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    uint64_t dropped = ++frames_dropped;
    pr_err("ipc frame of %zu bytes larger than %zu: discarded (%llu)\n", whole, room + sizeof(size_word),
           static_cast<unsigned long long>(dropped));
    return -1;
  }
  if (whole < sizeof(size_word) || size_word != whole - sizeof(size_word)) {
    pr_err("ipc frame of %zu bytes says %u: discarded\n", whole, size_word);
    return -1;
  }
  return static_cast<long>(size_word);
}

uint64_t sandbox_frames_dropped(void) { return frames_dropped.load(); }

int sandbox_is_unprivileged(void) { return is_unprivileged.load(); }

void sandbox_set_unprivileged(void) { is_unprivileged = 1; }

void send_heartbeat_to_privilege_domain(void) {
  if (last_sent_ts.load() == monotonic_seconds()) return;
  uint32_t op = HEARTBEAT_FROM_UNPRIV;
  send_to_privileged(&op, sizeof(op));
}

int get_pid_by_inode_from_ps_service(uint32_t inode, int *pid) {
  pthread_mutex_lock(&ipc_mutex);
  pid_to_set = {inode, 0};
  pthread_mutex_unlock(&ipc_mutex);
  ipc_get_pid_from_inode req = {GET_PID_FROM_INODE, inode};
  if (send_to_privileged(&req, sizeof(req)) < 0) {
    pr_err("%s: error sending request. err code: %d\n", "get_pid_by_inode_from_ps_service", errno);
    return -1;
  }
  struct timespec deadline{};
  clock_gettime_impl(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += kPidAnswerWaitNs;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  pthread_mutex_lock(&ipc_mutex);
  int err = 0;
  while (pid_to_set.pid == 0 && err != ETIMEDOUT) err = pthread_cond_timedwait(&pid_cond, &ipc_mutex, &deadline);
  inode_to_pid answer = pid_to_set;
  pid_to_set = {0, 0};  // a late answer is now for no question
  pthread_mutex_unlock(&ipc_mutex);
  if (answer.pid == 0) {
    pr_debug("timeout for getting pid for inode %u\n", inode);
    return -1;
  }
  if (answer.inode != inode) {
    pr_debug("inode mismatch (pid:%d) %u/%u\n", answer.pid, answer.inode, inode);
    return -1;
  }
  pr_debug("%s: inode: %lu , pid: %d\n", "get_pid_for_inode", static_cast<unsigned long>(inode), answer.pid);
  if (answer.pid < 0) return -1;
  *pid = answer.pid;
  return 0;
}

int request_update_check_from_privileged(void) {
  uint32_t op = CHECK_UPDATE_NOW;
  return send_to_privileged(&op, sizeof(op)) < 0 ? -1 : 0;
}

int enable_audit_rules_linux_unpriv(int enable) {
  uint64_t nr_cpu = sensor_conf.nr_cpu;
  uint64_t quota_us = conf_load(sensor_conf.cpu_quota_us);
  uint64_t quota;
  switch (conf_load(sensor_conf.cpu_quota_mode)) {
    case 1:
      quota = quota_us * nr_cpu;
      break;
    case 2:
      quota = quota_us;
      break;
    default:
      quota = whole_machine_us();
      break;
  }
  // More than the whole machine limits nothing more; the field's maximum bounds it on the largest hosts.
  quota = std::min({quota, whole_machine_us(), uint64_t{UINT32_MAX}});
  ipc_enable_forensic_event req = {ENABLE_FORENSIC_EVENT, enable != 0 ? 1u : 0u, static_cast<uint32_t>(quota)};
  pr_level(LOG_LVL_ALWAYS, "SENDING ENABLE_AUDIT_RULES: %d\n", enable);
  if (send_to_privileged(&req, sizeof(req)) < 0) {
    pr_err("%s: error sending request. err code: %d\n", "enable_audit_rules_linux_unpriv", errno);
    return -1;
  }
  return 0;
}

int get_priv_rusage(struct rusage *usage) {
  pthread_mutex_lock(&ipc_mutex);
  int have = have_priv_rusage;
  if (have) *usage = priv_rusage;
  pthread_mutex_unlock(&ipc_mutex);
  return have ? 0 : -1;
}

void recv_at_unprivileged(void) {
  long n = recv_frame(sandbox_ipc_fds[1], ipc_buffer, sizeof(ipc_buffer));
  if (n < 5) return;
  auto length = static_cast<size_t>(n);
  uint32_t op = load_u32(ipc_buffer);
  switch (op) {
    case SEND_TO_COLLECTOR:
      handle_send_to_collector(length);
      break;
    case RSP_PID_FROM_INODE:
      handle_pid_answer(length);
      break;
    case PRIVILEGE_RUSAGE:
      handle_usage(length);
      break;
    case AUDIT_STATUS:
      handle_audit_status(length);
      break;
    default:
      invalid_op_end("recv_at_unprivileged", op);
  }
}

int start_ps_export_thread(void) { return start_task("ps_export_thread", ps_export_thread, nullptr); }

void send_to_collector(uint32_t index, uint8_t *record, size_t size) {
  uint32_t head[2] = {SEND_TO_COLLECTOR, index};
  memcpy(record, head, sizeof(head));
  send_to_unprivileged(record, IPC_SEND_TO_COLLECTOR_HEAD + size);
}

void set_update_check_handler(int (*handler)(pid_t parent)) { update_check_handler = handler; }

void send_audit_status(uint32_t status) {
  ipc_rsp_audit_status rsp = {AUDIT_STATUS, status};
  send_to_unprivileged(&rsp, sizeof(rsp));
}

int parse_unpriv_request(const uint8_t *body, size_t length, unpriv_request *req) {
  memset(req, 0, sizeof(*req));
  if (length < sizeof(req->op)) return -1;
  req->op = load_u32(body);
  switch (req->op) {
    case HEARTBEAT_FROM_UNPRIV:
    case CHECK_UPDATE_NOW:
      return 0;
    case ENABLE_FORENSIC_EVENT: {
      if (length < sizeof(ipc_enable_forensic_event)) return -1;
      ipc_enable_forensic_event enable;
      memcpy(&enable, body, sizeof(enable));
      req->enable = enable.enable;
      req->quota = enable.quota;
      return 0;
    }
    case GET_PID_FROM_INODE:
      if (length < sizeof(ipc_get_pid_from_inode)) return -1;
      req->inode = load_u32(body + 4);
      return 0;
    default:
      return -2;
  }
}

void recv_at_privileged(pid_t child) {
  if (wait_readable(sandbox_ipc_fds[0], 1000)) {
    uint8_t body[IPC_PRIV_BUFFER_SIZE];
    long n = recv_frame(sandbox_ipc_fds[0], body, sizeof(body));
    // A child that closed its end (it ended, or let go of the channel) sends nothing more: the
    // pass waits out its second for the watchdog rather than spinning.
    if (n < 0 && hung_up(sandbox_ipc_fds[0])) task_sleep_ms(1000);
    unpriv_request req;
    int parsed = n >= 0 ? parse_unpriv_request(body, static_cast<size_t>(n), &req) : -1;
    if (parsed == -2) invalid_op_end(nullptr, req.op);
    if (parsed == 0) {
      switch (req.op) {
        case HEARTBEAT_FROM_UNPRIV:
          pr_debug("RECEVING HEARTBEAT_FROM_UNPRIV\n");
          last_hb_ts = monotonic_seconds();
          break;
        case ENABLE_FORENSIC_EVENT:
          handle_forensics_request(req);
          break;
        case GET_PID_FROM_INODE:
          handle_pid_question(req.inode);
          break;
        case CHECK_UPDATE_NOW:
          if (update_check_handler != nullptr) update_check_handler(getppid());
          break;
      }
    }
  }
  // Every pass, also after a bad frame: a child that died must not leave this loop spinning.
  watchdog(child);
}

void get_and_send_cpu_usage(void) {
  struct rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return;
  check_max_memory_usage_limit(static_cast<uint64_t>(ru.ru_maxrss));
  ipc_privilege_usage usage = {PRIVILEGE_RUSAGE, 0, us_of(ru.ru_utime), us_of(ru.ru_stime),
                               static_cast<uint64_t>(ru.ru_maxrss)};
  send_to_unprivileged(&usage, sizeof(usage));
  cpu_limit_addusage(us_of(ru.ru_utime) + us_of(ru.ru_stime));
}

uint64_t get_unpriv_child_usage(pid_t child, uint64_t us_per_tick, uint64_t allowance_us) {
  static time_t last_check;
  static uint64_t last_used;
  time_t now = monotonic_seconds();
  if (now - last_check < bounds.cpu_check_interval_s) return last_used;
  uint64_t ticks = 0;
  if (read_child_ticks(child, &ticks) != 0) return last_used;
  uint64_t used = ticks * us_per_tick;
  if (used > last_used && used - last_used > allowance_us * static_cast<uint64_t>(now - last_check)) {
    pr_warn("Unprivileged child exceeded max cpu usage time (%lu us): %lu us. Terminating it...\n",
            static_cast<unsigned long>(allowance_us), static_cast<unsigned long>(used - last_used));
    end_child(child, bounds.child_end_wait_s);
    request_program_end(1);
    return used;
  }
  last_used = used;
  last_check = now;
  return used;
}

void *ps_thread(void *child) {
  auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(child));
  while (!tasks_stopping()) recv_at_privileged(pid);
  return nullptr;
}

void *cpu_monitor_thread(void *child) {
  auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(child));
  uint64_t allowance = conf_load(sensor_conf.max_cpu_usage_us);
  uint64_t by_percent = static_cast<uint64_t>(sensor_conf.nr_cpu) * conf_load(sensor_conf.max_cpu_percent) * 10000u;
  if (by_percent < allowance) allowance = by_percent;
  long hz = sysconf(_SC_CLK_TCK);
  uint64_t us_per_tick = hz > 0 ? 1000000u / static_cast<uint64_t>(hz) : 10000u;
  while (task_sleep_ms(1000)) {
    get_and_send_cpu_usage();
    get_unpriv_child_usage(pid, us_per_tick, allowance);
  }
  return nullptr;
}

int kill_previous_sensor(void) { return kill_previous_sensor_from(kChildPidFile); }

int kill_previous_sensor_from(const char *pid_file) {
  pid_t pid = previous_sensor(pid_file);
  if (pid == 0) return -1;
  pr_info("killing previous instance of sensor %d\n", static_cast<int>(pid));
  kill(pid, SIGTERM);
  return 0;
}

sandbox_bounds get_sandbox_bounds(void) { return bounds; }

void set_sandbox_bounds(const sandbox_bounds &new_bounds) {
  bounds = new_bounds;
  last_hb_ts = monotonic_seconds();
}
