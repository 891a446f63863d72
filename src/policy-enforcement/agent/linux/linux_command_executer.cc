#include "policy-enforcement/agent/linux/linux_command_executer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gflags/gflags.h>

DEFINE_bool(test_mode, false, "Do not execute commands. Write output rules to STDOUT instead");

namespace quorvalis {
namespace enforcement_agent {

namespace {

constexpr char kDefaultSearchPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Exit codes a shell gives for a redirection that fails and a program it cannot find or run.
constexpr int kExitRedirectFailed = 2;
constexpr int kExitCannotExecute = 126;
constexpr int kExitNotFound = 127;
// A tool text holding any of these is shell text, run by the shell.
constexpr char kShellSyntax[] = "|&;<>()$`\\\"'*?[]#~{}\n";

// The program file for argv[0]: as given when it holds a slash, else the first executable
// regular file of that name along PATH; empty when there is none.
std::string ResolveProgram(const std::string& name) {
  if (name.empty()) {
    return "";
  }
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* env = getenv("PATH");
  const std::string search = (env != nullptr && *env != '\0') ? env : kDefaultSearchPath;
  std::istringstream dirs(search);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace

std::string Command::ToString() const {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += " ";
    line += argv[i];
  }
  if (!stdin_file.empty()) {
    line += " < ";
    line += stdin_file;
  }
  return line;
}

Command MakeCommand(const std::string& tool, const std::vector<std::string>& extra_args,
                    const std::string& stdin_file) {
  Command command;
  command.stdin_file = stdin_file;
  if (tool.find_first_of(kShellSyntax) != std::string::npos) {
    // The operator's text goes to the shell; the arguments, which policy data may fill, follow
    // as the shell's positional parameters and are never read as shell text.
    command.argv = {"/bin/sh", "-c", tool + " \"$@\"", "sh"};
    command.argv.insert(command.argv.end(), extra_args.begin(), extra_args.end());
    return command;
  }
  std::istringstream words(tool);
  std::string word;
  while (words >> word) {
    command.argv.push_back(word);
  }
  command.argv.insert(command.argv.end(), extra_args.begin(), extra_args.end());
  return command;
}

LinuxCommandExecuter::LinuxCommandExecuter(Command command) : command_(std::move(command)) {}

LinuxCommandExecuter::~LinuxCommandExecuter() {
  if (pipe_ < 0) {
    return;
  }
  // An unread command gets a broken pipe when it writes; one that does not write still meets
  // its deadline.
  close(pipe_);
  pipe_ = -1;
  int status;
  while (waitpid(child_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline_) {
      kill(-child_, SIGKILL);
      while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    usleep(1000);
  }
}

std::string LinuxCommandExecuter::RunLine() const { return command_.ToString() + " 2>&1"; }

void LinuxCommandExecuter::PrintTestModeLine() const {
  const std::string line = "CMD: " + RunLine() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

void LinuxCommandExecuter::FailBeforeStart(int exit_code, const std::string& message) {
  buffer_ = message;
  return_code_ = exit_code << 8;
}

bool LinuxCommandExecuter::Start() {
  started_ = true;
  if (command_.argv.empty()) {
    done_ = true;
    return false;
  }
  deadline_ = std::chrono::steady_clock::now() + command_.deadline;
  const std::string& name = command_.argv[0];
  int stdin_fd = -1;
  if (!command_.stdin_file.empty()) {
    stdin_fd = open(command_.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_fd < 0) {
      FailBeforeStart(kExitRedirectFailed, name + ": cannot open " + command_.stdin_file + ": " +
                                               strerror(errno) + "\n");
      return true;
    }
  }
  const std::string program = ResolveProgram(name);
  if (program.empty()) {
    if (stdin_fd >= 0) close(stdin_fd);
    FailBeforeStart(kExitNotFound, name + ": not found\n");
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (stdin_fd >= 0) close(stdin_fd);
    done_ = true;
    return false;
  }
  std::vector<char*> argv;
  argv.reserve(command_.argv.size() + 1);
  for (auto& arg : command_.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  // Standard output and error share the one pipe, as "2>&1" would make them; nothing else of
  // ours reaches the command. It gets its own process group, so a deadline kills all of it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (stdin_fd >= 0) close(stdin_fd);
  if (err != 0) {
    close(fds[0]);
    FailBeforeStart(err == ENOENT ? kExitNotFound : kExitCannotExecute,
                    name + (err == ENOENT ? ": not found\n" : ": cannot execute\n"));
    return true;
  }
  pipe_ = fds[0];
  child_ = pid;
  return true;
}

bool LinuxCommandExecuter::Fill() {
  if (pipe_ < 0 || timed_out_) {
    return false;
  }
  char chunk[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Past its deadline: kill the whole group and report the run as failed.
      kill(-child_, SIGKILL);
      timed_out_ = true;
      buffer_ += command_.argv[0] + ": killed after its deadline of " +
                 std::to_string(command_.deadline.count()) + " ms\n";
      return false;
    }
    pollfd pfd = {pipe_, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (ready <= 0) {
      continue;
    }
    const ssize_t n = read(pipe_, chunk, sizeof(chunk));
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

void LinuxCommandExecuter::Finish() {
  done_ = true;
  if (pipe_ < 0) {
    return;
  }
  close(pipe_);
  pipe_ = -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child_, &status, 0);
  } while (r < 0 && errno == EINTR);
  return_code_ = (r == child_) ? status : kNotRun;
  child_ = -1;
}

bool LinuxCommandExecuter::Execute() {
  if (started_) {
    return false;
  }
  if (FLAGS_test_mode && !command_.run_in_test_mode) {
    PrintTestModeLine();
    started_ = true;
    done_ = true;
    return_code_ = 0;
    return true;
  }
  return Start();
}

int LinuxCommandExecuter::ReadLine(std::string* out) {
  if (!started_) {
    return -1;
  }
  out->clear();
  if (done_) {
    return 0;
  }
  // Lines are handed out from line_start_; the buffer is compacted only before it grows, so a
  // large output costs no copy per line.
  size_t scanned = line_start_;
  while (true) {
    const size_t pos = buffer_.find('\n', scanned);
    if (pos != std::string::npos) {
      out->assign(buffer_, line_start_, pos + 1 - line_start_);
      line_start_ = pos + 1;
      return 1;
    }
    if (buffer_.size() - line_start_ >= kMaxLineLength) {
      out->assign(buffer_, line_start_, kMaxLineLength);
      line_start_ += kMaxLineLength;
      return 1;
    }
    buffer_.erase(0, line_start_);
    line_start_ = 0;
    scanned = buffer_.size();
    if (!Fill()) {
      if (!buffer_.empty()) {
        out->swap(buffer_);
        buffer_.clear();
        return 1;
      }
      Finish();
      return 0;
    }
  }
}

int LinuxCommandExecuter::ExecuteStoringOutput(std::string* out) {
  if (out != nullptr) {
    out->clear();
  }
  if (FLAGS_test_mode && !command_.run_in_test_mode) {
    PrintTestModeLine();
    return_code_ = 0;
    return 0;
  }
  if (!started_ && !Start()) {
    return return_code_;
  }
  if (!done_) {
    buffer_.erase(0, line_start_);
    line_start_ = 0;
    if (out != nullptr) {
      out->swap(buffer_);
    }
    buffer_.clear();
    // The last Fill may still add a note, such as the deadline's.
    bool more;
    do {
      more = Fill();
      if (out != nullptr) {
        out->append(buffer_);
      }
      buffer_.clear();
    } while (more);
    Finish();
  }
  return return_code_;
}

int LinuxCommandExecuter::ExecuteIgnoringOutput() { return ExecuteStoringOutput(nullptr); }

int LinuxCommandExecuter::GetReturnCode() const {
  return (started_ && done_) ? return_code_ : kNotRun;
}

int ExecuteCommand(const Command& command, std::string* out) {
  LinuxCommandExecuter executer(command);
  return executer.ExecuteStoringOutput(out);
}

}  // namespace enforcement_agent
}  // namespace quorvalis
