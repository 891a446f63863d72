// The split into a privileged parent and the capturing child, the child's privilege drop, and the
// memory ceiling.
#include "sensor/ovs/privilege.h"

#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/ovs/proc_monitor.h"
#include "sensor/ovs/sandbox_channel.h"
#include "sensor/ovs/task_group.h"
#include "sensor/ovs/worker_link.h"

namespace {

constexpr long kDefaultPwBufferSize = 16384;
// The privileged side's tasks wait at most a second (the heartbeat poll, the resource reports, the
// worker relay); the worker thread may also be running the audit script.
constexpr uint32_t kStopWaitMs = 10000;

pid_t unpriv_pid;
// The child as a process, not a pid: a stop that comes after the child was reaped must not reach
// whatever process has its pid by then. -1 where the kernel has no process descriptors.
int unpriv_pidfd = -1;

// The parent forwards a stop to the child, which ends in order; the parent follows it, and starts
// no worker meanwhile.
void forward_stop_signal(int sig) {
  int saved_errno = errno;
  stop_worker_restarts();
  if (unpriv_pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, unpriv_pidfd, sig, nullptr, 0);
  } else if (unpriv_pid > 0) {
    kill(unpriv_pid, sig);
  }
  errno = saved_errno;
}

[[noreturn]] void drop_failed(const char *what, int err) {
  pr_err("%s: %s\n", what, strerror(err));
  exit(1);
}

// The child dies with its parent; a parent already gone (the fork raced its end) means no watchdog.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    pr_err("privileged parent %d is gone\n", static_cast<int>(parent));
    exit(1);
  }
}

// The sandbox user, "qrv-sensor" else "nobody", into pw (backed by buf).
bool find_sandbox_user(struct passwd *pw, char *buf, size_t size) {
  for (const char *name : {SANDBOX_USER, SANDBOX_FALLBACK_USER}) {
    struct passwd *found = nullptr;
    int err = getpwnam_r(name, pw, buf, size, &found);
    if (found != nullptr) {
      pr_info("Found %s\n", name);
      return true;
    }
    if (err != 0) {
      pr_err("getpwnam_r: %s\n", strerror(err));
    } else {
      pr_err("%s not found\n", name);
    }
  }
  pr_err("can not find either %s or %s\n", SANDBOX_USER, SANDBOX_FALLBACK_USER);
  return false;
}

void worker_relay_to_child(uint32_t index, uint8_t *record, size_t size) { send_to_collector(index, record, size); }

const worker_link_hooks kSplitWorkerHooks = {worker_relay_to_child, send_audit_status};

}  // namespace

int start_ps_service(void) {
  init_ps_start_time();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    pr_err("fork: %s\n", strerror(errno));
    return 0;
  }
  if (pid == 0) {
    sandbox_keep_end(1);
    sandbox_set_unprivileged();
    set_priv_rusage_source(get_priv_rusage);
    die_with_parent(parent);
    return 0;
  }
  sandbox_keep_end(0);
  unpriv_pid = pid;
  unpriv_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (unpriv_pidfd < 0) pr_warn("pidfd_open: %s: the child is signalled by pid\n", strerror(errno));
  // The worker thread runs here; what it reports goes to the child, which owns the collectors.
  set_worker_link_hooks(&kSplitWorkerHooks);
  void *child = reinterpret_cast<void *>(static_cast<intptr_t>(pid));
  int err = start_task("ps_thread", ps_thread, child);
  if (err != 0) {
    pr_err("can not start ps_thread: %s\n", strerror(err));
    return -1;
  }
  if (!sensor_conf.erspan_mode) {
    err = start_task("cpu_monitor_thread", cpu_monitor_thread, child);
    if (err != 0) {
      pr_err("can not start cpu_monitor_thread: %s\n", strerror(err));
      return -1;
    }
  }
  // The worker thread starts only after the fork: a child forked beside a running thread inherits
  // the locks that thread held (the allocator's among them) and can hang on their first use.
  if (!sensor_conf.erspan_mode) start_audit_service();
  struct sigaction sa = {};
  sa.sa_handler = forward_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return 1;
}

int run_privileged_side(void) {
  // Without a worker program this process reports processes itself, through the child's
  // collectors. The monitor returns once the end is asked for: ps_thread asks when the child ends
  // or stops answering.
  set_ps_sender(send_to_collector);
  run_process_monitor();
  int status = 0;
  program_end_requested(&status);
  if (stop_tasks(kStopWaitMs) != 0) {
    // Tasks still running would meet the exit handlers' destruction of what they use.
    fflush(nullptr);
    _exit(status != 0 ? status : 1);
  }
  // An end of this side's own (a bad worker frame, the memory ceiling) ends the child in order.
  if (waitpid(unpriv_pid, nullptr, WNOHANG) == 0) end_child(unpriv_pid, get_sandbox_bounds().child_end_wait_s);
  return status;
}

void drop_privileges(void) {
  pid_t parent = getppid();
  if (prctl(PR_SET_KEEPCAPS, 1) != 0) drop_failed("keepcaps", errno);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = kDefaultPwBufferSize;
  auto *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
  if (buf == nullptr) {
    pr_err("malloc %d bytes for getpw\n", static_cast<int>(size));
    exit(1);
  }
  struct passwd pw{};
  if (!find_sandbox_user(&pw, buf, static_cast<size_t>(size))) exit(1);
  if (chdir(SANDBOX_CHROOT_DIR) != 0) drop_failed("chdir", errno);
  if (chroot(SANDBOX_CHROOT_DIR) != 0) drop_failed("chroot", errno);
  if (pw.pw_uid == 0 || pw.pw_gid == 0) {
    pr_err("refuse to change uid/gid: %d/%d\n", static_cast<int>(pw.pw_uid), static_cast<int>(pw.pw_gid));
    exit(1);
  }
  // Root's supplementary groups (group 0 among them) would outlive setgid.
  if (setgroups(0, nullptr) != 0) drop_failed("setgroups", errno);
  if (setgid(pw.pw_gid) != 0) drop_failed("setgid", errno);
  if (setuid(pw.pw_uid) != 0) drop_failed("setuid", errno);
  free(buf);
  // The change of user cleared the parent-death signal.
  die_with_parent(parent);
  cap_t caps = cap_init();
  const cap_value_t raw[] = {CAP_NET_RAW};
  // A failure would leave the full permitted set kept across setuid.
  if (caps == nullptr || cap_set_flag(caps, CAP_PERMITTED, 1, raw, CAP_SET) != 0 ||
      cap_set_flag(caps, CAP_EFFECTIVE, 1, raw, CAP_SET) != 0 || cap_set_proc(caps) != 0) {
    int err = errno;
    if (caps != nullptr) cap_free(caps);
    drop_failed("cap_set_proc", err);
  }
  cap_free(caps);
}

void check_max_memory_usage_limit(uint64_t peak_kib) {
  if (sensor_conf.erspan_mode) return;
  uint64_t used = peak_kib * 1024u;
  uint64_t limit = conf_load(sensor_conf.max_rss_limit);
  if (used > limit) {
    pr_err("!!!Current memory usage: %ld exceeded maximum memory usage limit: %ld\n", static_cast<long>(used),
           static_cast<long>(limit));
    pr_err("!!!Exiting process\n");
    // The main thread ends the program in order; its waits are bounded, so the growth is too.
    request_program_end(1);
  }
}
