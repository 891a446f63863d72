#include "policy-enforcement/agent/linux/linux_command_executer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void CloseDescriptorsFrom(int first, long max_fd) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) {
    return;
  }
#endif
  for (long fd = first; fd < max_fd; ++fd) {
    close(static_cast<int>(fd));
  }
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
  std::istringstream words(tool);
  std::string word;
  while (words >> word) {
    command.argv.push_back(word);
  }
  command.argv.insert(command.argv.end(), extra_args.begin(), extra_args.end());
  command.stdin_file = stdin_file;
  return command;
}

LinuxCommandExecuter::LinuxCommandExecuter(Command command) : command_(std::move(command)) {}

LinuxCommandExecuter::~LinuxCommandExecuter() {
  if (pipe_ >= 0) {
    Finish();
  }
}

std::string LinuxCommandExecuter::RunLine() const { return command_.ToString() + " 2>&1"; }

void LinuxCommandExecuter::PrintTestModeLine() const {
  const std::string line = "CMD: " + RunLine() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

bool LinuxCommandExecuter::Start() {
  started_ = true;
  if (command_.argv.empty()) {
    done_ = true;
    return false;
  }
  // Everything the child needs is made here: after fork it may only call async-signal-safe
  // functions.
  const std::string program = ResolveProgram(command_.argv[0]);
  std::vector<char*> argv;
  argv.reserve(command_.argv.size() + 1);
  for (auto& arg : command_.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  int stdin_fd = -1;
  std::string stdin_error;
  if (!command_.stdin_file.empty()) {
    stdin_fd = open(command_.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_fd < 0) {
      stdin_error = command_.argv[0] + ": cannot open " + command_.stdin_file + ": " +
                    strerror(errno) + "\n";
    }
  }
  const std::string not_found = command_.argv[0] + ": not found\n";
  const std::string exec_failed = command_.argv[0] + ": cannot execute\n";
  const long max_fd = sysconf(_SC_OPEN_MAX) > 0 ? sysconf(_SC_OPEN_MAX) : 1024;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (stdin_fd >= 0) close(stdin_fd);
    done_ = true;
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (stdin_fd >= 0) close(stdin_fd);
    done_ = true;
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    // Standard output and error share the one pipe, as "2>&1" would make them.
    if (dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
      _exit(kExitCannotExecute);
    }
    if (!command_.stdin_file.empty()) {
      if (stdin_fd < 0 || dup2(stdin_fd, STDIN_FILENO) < 0) {
        WriteAll(STDERR_FILENO, stdin_error);
        _exit(kExitRedirectFailed);
      }
    }
    CloseDescriptorsFrom(STDERR_FILENO + 1, max_fd);
    if (program.empty()) {
      WriteAll(STDERR_FILENO, not_found);
      _exit(kExitNotFound);
    }
    execv(program.c_str(), argv.data());
    WriteAll(STDERR_FILENO, errno == ENOENT ? not_found : exec_failed);
    _exit(errno == ENOENT ? kExitNotFound : kExitCannotExecute);
  }
  close(fds[1]);
  if (stdin_fd >= 0) close(stdin_fd);
  pipe_ = fds[0];
  child_ = pid;
  return true;
}

bool LinuxCommandExecuter::Fill() {
  char chunk[65536];
  while (true) {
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
  close(pipe_);
  pipe_ = -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child_, &status, 0);
  } while (r < 0 && errno == EINTR);
  return_code_ = (r == child_) ? status : kNotRun;
  child_ = -1;
  done_ = true;
}

bool LinuxCommandExecuter::Execute() {
  if (started_) {
    return false;
  }
  if (FLAGS_test_mode) {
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
  size_t scanned = 0;
  while (true) {
    const size_t pos = buffer_.find('\n', scanned);
    if (pos != std::string::npos) {
      out->assign(buffer_, 0, pos + 1);
      buffer_.erase(0, pos + 1);
      return 1;
    }
    if (buffer_.size() >= kMaxLineLength) {
      out->assign(buffer_, 0, kMaxLineLength);
      buffer_.erase(0, kMaxLineLength);
      return 1;
    }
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
  if (FLAGS_test_mode) {
    PrintTestModeLine();
    return_code_ = 0;
    return 0;
  }
  if (!started_ && !Start()) {
    return return_code_;
  }
  if (pipe_ >= 0) {
    if (out != nullptr) {
      out->swap(buffer_);
    }
    buffer_.clear();
    while (Fill()) {
      if (out != nullptr) {
        out->append(buffer_);
      }
      buffer_.clear();
    }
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
