/*
 * Finds the container enforcement tool in a list of directories and runs it. The tool is opened
 * only when every directory on its real path, and the file itself, is owned by root and not
 * writable by group or others. The child is then started from that open descriptor.
 * RunContainerTool writes the input to the child's stdin and reads its stdout through non-blocking
 * pipes, under two limits: an overall deadline for writing and for the child's exit, and an idle
 * deadline for output. A child that has not exited by the end is killed and reaped. Results are
 * PolicyErrorReason numbers, 0 on success.
 */
#include "policy-enforcement/agent/linux/container_tool.h"

#include "network_policy.pb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>
#include <thread>

#include <glog/logging.h>

extern char** environ;

namespace quorvalis {
namespace enforcement_agent {
namespace {

using Status = PolicyEnforcementProto::NetworkPolicyConfigStatus;
using Clock = std::chrono::steady_clock;

// WaitChild reports an exit status equal to this as CA_EXECV_FAILED rather than success.
constexpr int kExecFailedStatus = 5;
constexpr auto kWaitStep = std::chrono::milliseconds(10);
// The child gets the tool at this descriptor, and kToolPath names that descriptor in the child's
// own /proc entry, so the two must change together.
constexpr int kToolFd = 3;
constexpr char kToolPath[] = "/proc/self/fd/3";


// Owns one descriptor and closes it when destroyed; Close leaves -1, so loops test get() >= 0 to
// mean still open.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int* ptr() { return &fd_; }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// O_CLOEXEC keeps both ends out of the child except where Spawn dup2s them; on failure neither Fd
// is changed.
bool MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  *read_end->ptr() = fds[0];
  *write_end->ptr() = fds[1];
  return true;
}

// Root's alone: owned by root, not writable by group or others.
bool RootOnly(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens dir/name as OpenContainerTool describes; -1 with reason empty when there is no such
// file, else with why it was refused.
int OpenCheckedTool(const std::string& dir, const std::string& name, std::string* reason) {
  char real[PATH_MAX];
  // Any realpath failure leaves reason empty, so OpenContainerTool skips this directory as absent.
  if (realpath(dir.c_str(), real) == nullptr) return -1;
  // Each component opened below the one before, never following a link: what is checked is
  // what the next step opens.
  Fd at;
  *at.ptr() = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string walked = "/";
  std::istringstream parts(real);
  std::string part;
  for (;;) {
    struct stat st;
    if (at.get() < 0 || fstat(at.get(), &st) != 0) {
      *reason = walked + ": " + strerror(errno);
      return -1;
    }
    if (!RootOnly(st)) {
      *reason = "directory " + walked + " is not owned by root or is writable by group or others";
      return -1;
    }
    // Skips empty components from the leading and doubled slashes; for "/usr/lib" the loop checks
    // "/", then "usr", then "lib", and ends when no part is left.
    while (std::getline(parts, part, '/') && part.empty()) {
    }
    if (part.empty()) break;
    Fd next;
    *next.ptr() = openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The new descriptor becomes at and the old one closes with next; a failed openat leaves -1,
    // reported with its errno by the check at the loop's top.
    std::swap(*at.ptr(), *next.ptr());
    walked += (walked.size() > 1 ? "/" : "") + part;
    // Cleared because a getline that finds nothing may leave part unchanged, and only an empty
    // part ends the loop.
    part.clear();
  }
  // O_PATH only references the file; O_NOFOLLOW refuses a link as the last component, while ENOENT
  // leaves reason empty.
  const int fd = openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) *reason = strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
  } else if (!RootOnly(st)) {
    *reason = "not owned by root or writable by group or others";
  } else if ((st.st_mode & S_IXUSR) == 0) {
    *reason = "not executable";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Used as the poll timeout; capping it at one second makes Exchange recheck its deadlines at least
// that often, and a deadline already past gives 0.
int MillisUntil(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
}

// Runs the open file tool_fd: the child gets it as descriptor 3 and executes it through its
// own /proc entry, so no path is looked up again (a script's interpreter opens it there too).
pid_t Spawn(int tool_fd, int stdin_fd, int stdout_fd, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, tool_fd, kToolFd);
  // Above the tool's descriptor nothing is inherited; the child keeps stdin, stdout, stderr and
  // descriptor 3.
  posix_spawn_file_actions_addclosefrom_np(&actions, kToolFd + 1);
  // The agent ignores SIGPIPE and its threads may block signals; the tool gets defaults.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "enforcer";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  *error = posix_spawn(&pid, kToolPath, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // error keeps posix_spawn's code so RunContainerTool can tell resource failures from exec
  // failures.
  return *error == 0 ? pid : -1;
}

// Writes the input and reads the output until both are done or given up. Returns 0 or
// FAILED_TO_DELIVER_CONTAINER_POLICY.
int Exchange(const std::string& input, Fd* to_tool, Fd* from_tool, Clock::time_point deadline,
             ContainerToolRun* run) {
  size_t written = 0;
  // With nothing to send, the tool sees end of input at once and only its output is awaited.
  if (input.empty()) to_tool->Close();
  // An idle limit, separate from deadline, that restarts with every chunk read.
  auto output_deadline = Clock::now() + std::chrono::milliseconds(kContainerOutputWaitMs);
  char buf[65536];
  while (to_tool->get() >= 0 || from_tool->get() >= 0) {
    const auto now = Clock::now();
    // An unfinished write past the deadline fails the run, while an output stall only stops the
    // reading.
    if (to_tool->get() >= 0 && now >= deadline) {
      LOG(ERROR) << "CA: Failed to write protobuf to the Container tool";
      return Status::FAILED_TO_DELIVER_CONTAINER_POLICY;
    }
    if (from_tool->get() >= 0 && now >= output_deadline) {
      LOG(ERROR) << "CA: Select timedout on read from STDOUT";
      from_tool->Close();
      continue;
    }
    // A closed end is -1, which poll ignores, so one array serves every state of the two ends.
    pollfd fds[2] = {{to_tool->get(), POLLOUT, 0}, {from_tool->get(), POLLIN, 0}};
    auto wake = from_tool->get() >= 0 ? output_deadline : deadline;
    if (to_tool->get() >= 0) wake = std::min(wake, deadline);
    if (poll(fds, 2, MillisUntil(wake)) < 0 && errno != EINTR) {
      LOG(ERROR) << "CA: select() failed";
      from_tool->Close();
      if (to_tool->get() >= 0) return Status::FAILED_TO_DELIVER_CONTAINER_POLICY;
      continue;
    }
    // Any revents, including POLLERR or POLLHUP, leads to a write; a tool that has gone makes it
    // fail with EPIPE, as SIGPIPE is ignored.
    if (fds[0].revents != 0) {
      const ssize_t n = write(to_tool->get(), input.data() + written, input.size() - written);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        LOG(ERROR) << "CA: Failed to write protobuf to the Container tool";
        return Status::FAILED_TO_DELIVER_CONTAINER_POLICY;
      }
      if (n > 0) written += static_cast<size_t>(n);
      if (written == input.size()) to_tool->Close();  // the tool reads end of input
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(from_tool->get(), buf, sizeof buf);
      if (n > 0) {
        output_deadline = Clock::now() + std::chrono::milliseconds(kContainerOutputWaitMs);
        // Oversized output is dropped and reading stops; output_taken stays false, so the caller
        // gets no output.
        if (run->output.size() + static_cast<size_t>(n) > kMaxContainerOutputSize) {
          LOG(ERROR) << "CA: Container tool output beyond " << kMaxContainerOutputSize
                     << " bytes, not taken";
          run->output.clear();
          from_tool->Close();
        } else {
          run->output.append(buf, static_cast<size_t>(n));
        }
      } else if (n == 0) {
        // Only end of file marks the output complete.
        run->output_taken = true;
        from_tool->Close();
      } else if (errno != EAGAIN && errno != EINTR) {
        LOG(ERROR) << "CA: Read from STDOUT failed: " << strerror(errno);
        from_tool->Close();
      }
    }
  }
  return 0;
}

// Waits for the child until deadline; a PolicyErrorReason number. *reaped tells whether
// the child is gone.
int WaitChild(pid_t pid, Clock::time_point deadline, bool* reaped) {
  auto next_log = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (got < 0) {
      LOG(ERROR) << "CA: waitpid API failed";
      return Status::CA_WAITPID_FAILED;
    }
    // WUNTRACED makes a stopped child return here without exit or signal; reaped stays false, so
    // RunContainerTool kills it.
    if (got == pid && WIFEXITED(status)) {
      *reaped = true;
      VLOG(3) << "CA: Child exited with status:" << WEXITSTATUS(status);
      return WEXITSTATUS(status) == kExecFailedStatus ? Status::CA_EXECV_FAILED : 0;
    }
    if (got == pid) {
      *reaped = WIFSIGNALED(status);
      return 0;
    }
    // The same deadline that bounded the write, so writing and waiting share one budget.
    if (Clock::now() >= deadline) {
      LOG(ERROR) << "CA: Child failed to exit";
      return Status::CA_CHILD_FAILED_TO_EXIT;
    }
    if (Clock::now() >= next_log) {
      VLOG(3) << "CA: Waiting for child to exit";
      next_log += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(kWaitStep);
  }
}

}  // namespace

int OpenContainerTool(const std::string& name, const std::vector<std::string>& dirs,
                      std::string* why) {
  std::string refused;
  // The first directory holding an acceptable tool wins; absent files are skipped silently,
  // refusals are logged and joined with "; ", and with none refused why gets the ENOENT text.
  for (const auto& dir : dirs) {
    std::string reason;
    const int fd = OpenCheckedTool(dir, name, &reason);
    if (fd >= 0) return fd;
    if (reason.empty()) continue;  // not there
    LOG(ERROR) << "CA: Not running " << dir << "/" << name << ": " << reason;
    refused += (refused.empty() ? "" : "; ") + dir + "/" + name + ": " + reason;
  }
  *why = refused.empty() ? strerror(ENOENT) : refused;
  return -1;
}

ContainerToolRun RunContainerTool(int tool_fd, const std::string& input,
                                  uint32_t wait_seconds) {
  // A tool that ends without reading its input must fail the write, not end the agent.
  static const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  ContainerToolRun run;
  const auto deadline = Clock::now() + std::chrono::seconds(wait_seconds);
  Fd tool_in, to_tool, from_tool, tool_out;
  if (!MakePipe(&tool_in, &to_tool) || !MakePipe(&from_tool, &tool_out)) {
    LOG(ERROR) << "CA: Pipe failed";
    run.result = Status::CA_PIPE_FAILED;
    return run;
  }
  int error = 0;
  const pid_t pid = Spawn(tool_fd, tool_in.get(), tool_out.get(), &error);
  if (pid < 0) {
    if (error == EAGAIN || error == ENOMEM) {
      LOG(ERROR) << "CA: Child fork failed";
      run.result = Status::CA_CHILD_FORK_FAILED;
    } else {
      LOG(ERROR) << "CA: Tool execution failed - " << strerror(error);
      run.result = Status::CA_EXECV_FAILED;
    }
    return run;
  }
  LOG(INFO) << "CA: Child process PID:" << pid;
  LOG(INFO) << "CA: Parent process PID:" << getpid();
  // The parent drops the child's ends so that reading sees end of file when the child closes
  // stdout.
  tool_in.Close();
  tool_out.Close();
  // Non-blocking ends let Exchange alternate between writing and reading, so neither side stalls
  // when both pipe buffers are full.
  fcntl(to_tool.get(), F_SETFL, O_NONBLOCK);
  fcntl(from_tool.get(), F_SETFL, O_NONBLOCK);
  LOG(INFO) << "CA: Write buffer to STDIN";
  VLOG(3) << "CA: Read from STDOUT";
  run.result = Exchange(input, &to_tool, &from_tool, deadline, &run);
  if (run.result != 0) run.output_taken = false;
  to_tool.Close();
  from_tool.Close();
  bool reaped = false;
  // WaitChild runs only after a successful exchange; otherwise the child is killed below.
  if (run.result == 0) run.result = WaitChild(pid, deadline, &reaped);
  if (!reaped) {
    // Never left behind: the monitor starts a run on every pass.
    kill(pid, SIGKILL);
    // Retried on EINTR so the killed child is always reaped.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!run.output_taken) run.output.clear();
  return run;
}

}  // namespace enforcement_agent
}  // namespace quorvalis
