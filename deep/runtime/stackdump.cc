/*
 * Writes the stack of every thread of the process to a descriptor. DumpAllStacks writes the
 * caller's frames directly, then walks /proc/self/task and sends each other thread a real-time
 * signal. The handler that InstallStackDump sets up makes that thread write its own frames to
 * g_fd. g_target names the one thread that should answer, and g_done tells the dumper it has
 * finished. g_dump_mu keeps two dumps from using these globals at once.
 */
#include "runtime/stackdump.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/io.h"

namespace deep::runtime {
namespace {

constexpr int kMaxFrames = 64;
std::atomic<int> g_fd{-1};
std::atomic<pid_t> g_target{0};
std::atomic<bool> g_done{false};
std::atomic<bool> g_installed{false};
std::mutex g_dump_mu;

// SIGRTMIN can be a run-time value, so the signal number comes from a function rather than a
// constant.
int DumpSignal() { return SIGRTMIN + 4; }

// backtrace_symbols_fd writes straight to the descriptor without allocating, which lets the signal
// handler call this. Frames past kMaxFrames are dropped.
void WriteFrames(int fd) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, fd);
}

void OnDumpSignal(int) {
  // The writes can change errno, and the interrupted thread must find it as it was.
  int saved = errno;
  // Only the thread named in g_target writes, so a stray delivery to any other thread does
  // nothing. g_done is set after the frames are out, which lets the dumper move on.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == g_target.load()) {
    int fd = g_fd.load();
    if (fd >= 0) WriteFrames(fd);
    g_done.store(true);
  }
  errno = saved;
}

// Returns "?" when the comm file cannot be read. The kernel ends the name with a newline, which is
// stripped.
std::string ThreadName(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "?";
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void Header(int fd, pid_t tid) {
  std::string h = "\nthread " + std::to_string(tid) + " [" + ThreadName(tid) + "]:\n";
  (void)WriteAll(fd, AsBytes(h));  // the dump is best effort on the way out
}

}  // namespace

void InstallStackDump() {
  // A second call does nothing.
  if (g_installed.exchange(true)) return;
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnDumpSignal;
  // SA_RESTART restarts system calls that the signal interrupts in the target thread, so they do
  // not fail with EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(DumpSignal(), &sa, nullptr);
}

void DumpAllStacks(int fd) {
  std::lock_guard lock(g_dump_mu);
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  Header(fd, self);
  WriteFrames(fd);
  // Without the handler, the default action of a real-time signal would end the process, so only
  // the caller's stack is written.
  if (!g_installed.load()) return;
  g_fd.store(fd);
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    pid_t tid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), tid);
    // Skips "." and "..", any name that is not wholly numeric, and the caller, whose stack is
    // already written.
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || tid == self) continue;
    Header(fd, static_cast<pid_t>(tid));
    // g_done is cleared before the new target is named, so a finished earlier answer cannot count
    // for this thread.
    g_done.store(false);
    g_target.store(static_cast<pid_t>(tid));
    // tgkill fails for a thread that has exited since the listing; its header stays, with no
    // frames.
    if (syscall(SYS_tgkill, ::getpid(), tid, DumpSignal()) != 0) continue;
    // Waits at most 100 × 1 ms, about 100 ms, for the answer.
    for (int i = 0; i < 100 && !g_done.load(); ++i) {
      timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }
  ::closedir(dir);
  // With no target and no descriptor, a late delivery matches no thread and writes nothing.
  g_target.store(0);
  g_fd.store(-1);
}

}  // namespace deep::runtime
