// qrv-enforcer: a root enforcer that owns the host firewall and an unprivileged
// controller that holds the link to the front end, watching each other.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "policy-enforcement/agent/common/agent_flags.h"
#include "policy-enforcement/agent/common/firewall_context.h"
#include "policy-enforcement/agent/common/golden_rules.h"
#include "policy-enforcement/agent/common/shared_mem.h"
#include "policy-enforcement/agent/common/utils.h"
#include "policy-enforcement/agent/linux/agent_controller.h"
#include "policy-enforcement/agent/linux/agent_enforcer.h"
#include "policy-enforcement/agent/linux/iptables_context.h"
#include "policy-enforcement/agent/linux/os_impl.h"
#include "policy-enforcement/agent/linux/worker_threads.h"

DEFINE_bool(do_golden_generation, true, "Generate golden rule dynamically");

namespace quorvalis {
namespace enforcement_agent {
namespace {

constexpr char kVersion[] = "2.3.1.41-1";
constexpr char kFirstUser[] = "qrv-sensor";
constexpr char kSecondUser[] = "nobody";
constexpr unsigned kSensorIdWaitSeconds = 30;
constexpr unsigned kToolsWaitSeconds = 60;

int child_pid = 0;
// The controller as a process, not a pid: once the monitor has reaped it, its pid may name another
// process, while a signal through this descriptor reaches nothing. -1 where the kernel has none.
int child_pidfd = -1;
// Set by the enforcer's orderly stop: the controller's end is then expected.
std::atomic<bool> stopping{false};
std::mutex child_mtx;
std::condition_variable child_cv;
bool child_gone = false;

void monitor_child_pid() {
  LOG(INFO) << "Start monitoring child process pid: " << child_pid;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child_pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    perror("waitpid");
    EndProcess(1);
  }
  const bool expected = stopping.load();
  const auto severity = expected ? google::GLOG_INFO : google::GLOG_ERROR;
  if (WIFEXITED(status)) {
    LOG_AT_LEVEL(severity) << "Child Normal termination with exit status = " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    LOG_AT_LEVEL(severity) << "Child killed by signal = " << WTERMSIG(status)
                           << (WCOREDUMP(status) ? " (dumped core)" : "");
  }
  if (!expected) {
    LOG(ERROR) << "Lost the child, exit now";
    EndProcess(1);
  }
  {
    std::lock_guard<std::mutex> lock(child_mtx);
    child_gone = true;
  }
  child_cv.notify_all();
}

// Gives up root for every thread of the process: supplementary groups, then group,
// then user, each checked. glibc applies each change to all threads.
void DropPrivileges() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer;
  try {
    buffer.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "malloc failed to get " << size << " bytes for getpw";
    EndProcess(1);
  }
  struct passwd pwd {};
  struct passwd* found = nullptr;
  for (const char* name : {kFirstUser, kSecondUser}) {
    const int rc = getpwnam_r(name, &pwd, buffer.data(), buffer.size(), &found);
    if (found != nullptr) {
      LOG(INFO) << "Found username: " << name;
      break;
    }
    if (rc != 0) {
      LOG(ERROR) << "getpwnam_r: " << strerror(rc);
    } else {
      LOG(ERROR) << name << " not found";
    }
  }
  if (found == nullptr) {
    LOG(ERROR) << "Cannot find either user " << kFirstUser << "or user " << kSecondUser;
    EndProcess(1);
  }
  if (pwd.pw_uid == 0 || pwd.pw_gid == 0) {
    LOG(ERROR) << "Invalid uid/gid: " << pwd.pw_uid << "/" << pwd.pw_gid;
    EndProcess(1);
  }
  if (setgroups(0, nullptr) != 0) {
    LOG(ERROR) << "setgroups error: " << strerror(errno);
    EndProcess(1);
  }
  if (setgid(pwd.pw_gid) != 0) {
    LOG(ERROR) << "setgid error: " << strerror(errno);
    EndProcess(1);
  }
  if (setuid(pwd.pw_uid) != 0) {
    LOG(ERROR) << "setuid error: " << strerror(errno);
    EndProcess(1);
  }
  // A way back to root would mean the change did not hold.
  if (setuid(0) == 0 || getuid() != pwd.pw_uid || geteuid() != pwd.pw_uid ||
      getgid() != pwd.pw_gid) {
    LOG(ERROR) << "setuid error: privileges still held";
    EndProcess(1);
  }
}

// The enforcer ends by SIGTERM or SIGINT: its threads stop, then the controller, each within
// kStopDeadline; 0 when all did, else kStopHungStatus with what did not stop logged.
int RunEnforcer(SharedMailboxes* shm, std::unique_ptr<IPTablesContext> context) {
  LOG(INFO) << "Running agent-enforcer process pid: " << getpid();
  std::thread monitor;
  try {
    monitor = std::thread(monitor_child_pid);
  } catch (const std::system_error& e) {
    LOG(ERROR) << "Unable to start thread to monitor child process: " << e.what();
    return 1;
  }
  auto enforcer = std::make_unique<AgentEnforcer>(shm, "LinuxEnforcer", context.release());
  if (!enforcer->Init()) {
    LOG(ERROR) << "Unable to initialize AgentEnforcer";
    EndProcess(1);  // the monitor thread runs on
  }
  // Taken before the line is begun: a line carries the time it was begun.
  const int stop_signal = WaitForStopSignal();
  LOG(INFO) << "Stopped by signal " << stop_signal;
  stopping = true;
  enforcer->ShutDown();
  bool whole = enforcer->WaitForCompletion();
  if (child_pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, child_pidfd, SIGTERM, nullptr, 0);
  } else {
    kill(child_pid, SIGTERM);
  }
  {
    std::unique_lock<std::mutex> lock(child_mtx);
    if (!child_cv.wait_for(lock, kStopDeadline, [] { return child_gone; })) {
      LOG(ERROR) << "Controller process " << child_pid << " did not stop";
      whole = false;
    }
  }
  if (!whole) EndProcess(kStopHungStatus);
  monitor.join();
  return 0;
}

// The controller ends by SIGTERM (also when the enforcer ends) or SIGINT, as the enforcer does.
int RunController(SharedMailboxes* shm, pid_t enforcer_pid) {
  LOG(INFO) << "Running agent-controller process pid: " << getpid();
  auto controller = std::make_unique<AgentController>(shm, "LinuxController");
  if (!controller->Init()) {
    LOG(ERROR) << "Unable to initialize AgentController";
    EndProcess(1);
  }
  DropPrivileges();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    LOG(ERROR) << "Unable to watch parent process";
    perror("prtcl");
    EndProcess(1);
  }
  if (getppid() != enforcer_pid) {
    LOG(ERROR) << "Parent process already dead";
    EndProcess(1);
  }
  // Only now, unprivileged, does any front-end byte arrive.
  controller->Start();
  const int stop_signal = WaitForStopSignal();  // before the line is begun, as in the enforcer
  LOG(INFO) << "Stopped by signal " << stop_signal;
  controller->ShutDown();
  if (!controller->WaitForCompletion()) EndProcess(kStopHungStatus);
  return 0;
}

}  // namespace

int linux_main(int argc, char** argv) {
  gflags::SetUsageMessage(
      "Launches Quorvalis Enforcer Agent for Linux.\n"
      "./qrv_enforcer --config_file=<config_file_location> --sensor_id_file=<sensor_id_file> "
      "--golden_rule_file=<golden_policy_config>");
  gflags::SetVersionString(kVersion);
  BlockStopSignals();
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  google::InstallFailureSignalHandler();

  while (!utils::ValidateSensorId(FLAGS_sensor_id_file)) {
    LOG(INFO) << "Waiting for a valid sensor_id";
    os_sleep_impl(kSensorIdWaitSeconds);
  }
  LOG(INFO) << "Found a valid sensor_id, proceeding...";
  while (!IPTablesContext::ExecutableExists("iptables") ||
         !IPTablesContext::ExecutableExists("ip6tables") ||
         !IPTablesContext::ExecutableExists("ipset")) {
    LOG(ERROR) << "Required utilities for enforcement are missing";
    os_sleep_impl(kToolsWaitSeconds);
  }
  if (FLAGS_do_golden_generation &&
      !utils::GenerateGoldenRuleProto(FLAGS_config_file, FLAGS_golden_rule_file, "lo")) {
    LOG(ERROR) << "Unable to generate golden rule dynamically";
  }
  // Before the controller exists: its first link goes to front ends the golden chains let
  // through, also when they moved since the policy in force was applied.
  auto context = std::make_unique<IPTablesContext>();
  if (!context->InstallGoldenRules()) {
    LOG(ERROR) << "Unable to put the golden rules in place";
  }
  LOG(INFO) << "Creating a new shared memory...";
  SharedMailboxes shm;
  if (!CreateSharedMailboxes(kSharedMemName, &shm)) return 1;
  LOG(INFO) << "Shared memory initalized";

  const pid_t enforcer_pid = getpid();
  // What is buffered now would otherwise be written by both processes.
  google::FlushLogFiles(google::GLOG_INFO);
  child_pid = fork();
  if (child_pid < 0) {
    perror("fork");
    LOG(ERROR) << "Unable to clone child process";
    return 1;
  }
  if (child_pid == 0) {
    context.reset();
    return RunController(&shm, enforcer_pid);
  }
  child_pidfd = static_cast<int>(syscall(SYS_pidfd_open, child_pid, 0));
  if (child_pidfd < 0) LOG(WARNING) << "pidfd_open: " << strerror(errno) << ": the controller is signalled by pid";
  return RunEnforcer(&shm, std::move(context));
}

}  // namespace enforcement_agent
}  // namespace quorvalis

int main(int argc, char** argv) { return quorvalis::enforcement_agent::linux_main(argc, argv); }
