/*
 * Runs an external command, optionally as another user, and streams its standard output line by
 * line over a channel. Execute resolves the program through PATH, makes pipes for standard output
 * and error, and forks. The child points its standard descriptors at /dev/null and the pipes,
 * drops privileges and execs the program. A separate output task reads both pipes, sends lines,
 * waits for the child without reaping it, and returns its error over a one-slot channel. Execute
 * kills the child if its run context ends first, and once forked it always reaps the child; the
 * line channel is closed on every return.
 */
#include "packageinfo/executor/executor.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "runtime/strings.h"
#include "runtime/task.h"

// Passed to execve so the tool inherits the worker's environment.
extern char** environ;

namespace deep::executor {
namespace {

using runtime::Error;

// Accepts a regular file with any execute bit set. stat follows symbolic links.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

// Looks `name` up in the user database; an unknown name is an error of its own.
Error LookupUser(const std::string& name, Account& out) {
  // sysconf may return -1, so 4096 is the fallback size. The buffer doubles on ERANGE until it
  // reaches 1 MiB; after that, ERANGE is returned as an error.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(hint > 0 ? static_cast<size_t>(hint) : 4096, '\0');
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Error::FromErrno(rc, "user: lookup username " + name);
    if (found == nullptr) return Error::New("user: unknown user " + name);
    // Only the ids are copied out, because the strings in `pw` point into `buf`.
    out = {pw.pw_uid, pw.pw_gid};
    return {};
  }
}

// Closes a descriptor once.
struct Fd {
  // Copying is deleted so one descriptor is never closed twice. Close resets to -1, which makes
  // repeat calls and the destructor do nothing.
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A normal exit gives, for example, "exit status 2". A signal gives its description in lower case,
// such as "signal: killed". A signal with no description falls back to its number.
std::string ExitDescription(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return runtime::Sprintf("exit status %d", info.si_status);
  const char* d = ::sigdescr_np(info.si_status);
  std::string text = d != nullptr ? d : runtime::Sprintf("signal %d", info.si_status);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "signal: " + text;
}

// Reads the command's output until both pipes end, sending standard output as lines and keeping
// the head of standard error; reading both at once keeps a tool that writes much to standard
// error from blocking. Then waits for the command's end without reaping it, so the caller may
// still kill it safely. Nothing when `ctx` ends first.
std::optional<Error> ReadOutput(const runtime::Context& ctx, int outFd, int errFd, pid_t pid,
                                runtime::Chan<std::string>& lines) {
  Fd out, err;
  out.fd = outFd;
  err.fd = errFd;
  Error procErr;
  std::string pending;
  std::string errText;
  bool errFailed = false;
  std::string chunk(kMaxLineBytes, '\0');
  while (out.fd >= 0 || err.fd >= 0) {
    // Closed pipes hold -1, which poll ignores, so one pipe keeps being read after the other ends.
    // The third entry wakes the loop when `ctx` ends.
    pollfd fds[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      procErr = Error::Wrap(Error::FromErrno(errno, "poll"), "error processing output");
      break;
    }
    // On return, the Fd holders close both pipes.
    if (fds[2].revents != 0) return std::nullopt;
    if (fds[1].revents != 0) {
      ssize_t n = ::read(err.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read error on standard error makes its collected text be dropped after the loop.
        errFailed = errFailed || n < 0;
        err.Close();
      } else if (errText.size() < kMaxStderrBytes) {
        errText.append(chunk.data(), std::min(static_cast<size_t>(n), kMaxStderrBytes - errText.size()));
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(out.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      procErr = Error::Wrap(Error::FromErrno(errno, "read"), "error processing output");
      out.Close();  // the command then gets EPIPE instead of waiting on a full pipe
      continue;
    }
    if (n == 0) {
      out.Close();
    } else {
      pending.append(chunk.data(), static_cast<size_t>(n));
    }
    size_t start = 0;
    bool tooLong = false;
    // Each complete line is sent without its newline or a trailing '\r'. For example, pending
    // "a\r\nbc" sends "a" and leaves "bc" for the next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl + 1 - start > kMaxLineBytes) {
        tooLong = true;
        break;
      }
      size_t end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
      if (!lines.Send(pending.substr(start, end - start), ctx.Token())) return std::nullopt;
    }
    pending.erase(0, start);
    // Pending text that reaches kMaxLineBytes with no newline also counts as too long.
    if (tooLong || pending.size() >= kMaxLineBytes) {
      procErr = Error::Wrap(Error::New("line too long"), "error processing output");
      pending.clear();
      out.Close();  // the command then gets EPIPE instead of waiting on a full pipe
    } else if (out.fd < 0 && !pending.empty()) {
      if (pending.back() == '\r') pending.pop_back();
      if (!lines.Send(std::move(pending), ctx.Token())) return std::nullopt;
      pending.clear();
    }
  }
  if (errFailed) errText.clear();
  if (!errText.empty() && errText.back() == '\n') errText.pop_back();

  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid cannot be reused before Execute kills or reaps
  // it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return Error::Wrap(Error::FromErrno(errno, "wait"), "error processing output");
    }
  }
  Error exitErr;
  if (info.si_code != CLD_EXITED || info.si_status != 0) {
    exitErr = Error::Wrap(Error::New(ExitDescription(info) + ". " + errText),
                          "command returned non-zero status code");
  }
  // When both a reading error and a bad exit occurred, their texts are joined into one error.
  if (procErr && exitErr) return Error::New(procErr.Text() + exitErr.Text());
  return procErr ? procErr : exitErr;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return {};
  // A name containing '/' is checked as given, not searched. An empty PATH entry means the current
  // directory: with PATH "/bin::/usr/bin", the order is /bin/x, ./x, /usr/bin/x. An unset PATH
  // tries only ./x.
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

bool CommandExecutor::LookPath() const { return !executor::LookPath(Command).empty(); }

std::string CommandExecutor::String() const {
  std::string s = Command + " [";
  for (size_t i = 0; i < Parameters.size(); ++i) {
    if (i > 0) s += ' ';
    s += Parameters[i];
  }
  return s + "]";
}

Error CommandExecutor::Execute(const runtime::Context& ctx, const std::string& user,
                               runtime::Chan<std::string>& lines) {
  // Closing `lines` on every return lets a consumer that receives until close finish.
  struct CloseOnReturn {
    runtime::Chan<std::string>& c;
    ~CloseOnReturn() { c.Close(); }
  } closer{lines};

  // A negative timeout means there is no limit; only cancellation of `ctx` stops the run.
  auto [runCtx, cancelRun] =
      timeout_.count() >= 0 ? runtime::WithTimeout(ctx, timeout_) : runtime::WithCancel(ctx);
  struct CancelOnReturn {
    runtime::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancelRunLater{cancelRun};

  std::string path = executor::LookPath(Command);
  std::optional<Account> account;
  if (!user.empty()) {
    Account a{};
    if (Error e = LookupUser(user, a)) return e;
    account = a;
  }
  // The output pipe's ends go into Fd holders right away, so a failure creating the second pipe
  // still closes them.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) < 0) {
    return Error::Wrap(Error::FromErrno(errno, "pipe"),
                       runtime::Sprintf("error opening stdout pipe to command %s", String().c_str()));
  }
  Fd outR, outW, errR, errW, devNull;
  outR.fd = outPipe[0];
  outW.fd = outPipe[1];
  if (::pipe2(errPipe, O_CLOEXEC) < 0) {
    return Error::Wrap(Error::FromErrno(errno, "pipe"),
                       runtime::Sprintf("error opening stderr pipe to command %s", String().c_str()));
  }
  errR.fd = errPipe[0];
  errW.fd = errPipe[1];
  const std::string starting = runtime::Sprintf("error starting command %s", String().c_str());
  // The not-found error comes after the pipes exist; the Fd holders close them on this return.
  if (path.empty()) {
    return Error::Wrap(Error::New("exec: \"" + Command + "\": executable file not found in $PATH"),
                       starting);
  }
  // The worker's standard input is the sensor's settings pipe; the tool gets nothing.
  devNull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull.fd < 0) return Error::Wrap(Error::FromErrno(errno, "open /dev/null"), starting);

  // argv[0] is the command as given, not the resolved path. The vector points into `Command` and
  // `Parameters`.
  std::vector<char*> argv;
  argv.push_back(Command.data());
  for (std::string& p : Parameters) argv.push_back(p.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return Error::Wrap(Error::FromErrno(errno, "fork"), starting);
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Any failed step ends the child before the
    // tool runs, so it never runs with the worker's privileges.
    sigset_t none;
    // Signal masks are inherited across exec, so the tool starts with none blocked.
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) < 0 || ::dup2(devNull.fd, 0) < 0 ||
        ::dup2(outW.fd, 1) < 0 || ::dup2(errW.fd, 2) < 0) {
      ::_exit(127);
    }
    // Supplementary groups and the group id are dropped before the user id, because after setuid
    // the process may no longer change them.
    if (account && (::setgroups(0, nullptr) < 0 || ::setgid(account->gid) < 0 ||
                    ::setuid(account->uid) < 0)) {
      ::_exit(127);
    }
    ::execve(path.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // The parent must drop its write ends. Otherwise the reads would never see end of output after
  // the child exits.
  outW.Close();
  errW.Close();
  devNull.Close();

  auto [outCtx, cancelOut] = runtime::WithCancel(ctx);
  // With one slot, the output task's Send does not block even after Execute has stopped waiting on
  // a timeout.
  runtime::Chan<Error> result(1);
  int outFd = outR.fd, errFd = errR.fd;
  // Ownership of the read ends moves to the output task; its Fd holders close them.
  outR.fd = errR.fd = -1;  // the output task owns them now
  // The task reads under a child of `ctx`, not of `runCtx`, so a timeout does not stop it. Execute
  // ends it through cancelOut.
  runtime::Task output = runtime::Go("exec-output", [&, outCtx = outCtx] {
    if (std::optional<Error> r = ReadOutput(outCtx, outFd, errFd, pid, lines)) result.Send(*r);
  });

  Error ret;
  // A negative result means `runCtx` ended, by timeout or by the caller's cancel, before the
  // output task reported.
  if (runtime::Select(runCtx.Token(), {&result}) < 0) {
    ::kill(pid, SIGKILL);
    // When the caller's own context ended, no error is returned; only this call's timeout is
    // reported.
    if (!ctx.Done()) {
      ret = Error::New(runtime::Sprintf("command %s timed out", String().c_str()));
    }
  } else if (Error r = *result.Recv()) {
    ret = Error::Wrap(r, runtime::Sprintf("error executing command %s", String().c_str()));
  }
  // Cancelling first wakes ReadOutput from poll or a blocked Send, so the join can finish.
  cancelOut();
  output.join();
  // The child was left unreaped by WNOWAIT or killed above, so it is reaped here, retrying on
  // EINTR.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ret;
}

}  // namespace deep::executor
