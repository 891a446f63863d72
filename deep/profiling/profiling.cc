#include "profiling/profiling.h"

#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "runtime/io.h"
#include "runtime/log.h"

namespace deep::profiling {
namespace {

constexpr int kHz = 100;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxSamples = 30000;  // five minutes at 100 Hz; later samples are dropped

struct Sample {
  uint32_t depth;
  void* pcs[kMaxDepth];
};

std::mutex g_mu;  // guards the profile's start and stop
int g_fd = -1;
std::atomic<Sample*> g_samples{nullptr};
std::atomic<size_t> g_next{0};
std::atomic<bool> g_active{false};

// Handlers between their entry and their return. A handler that saw g_active may still be
// filling its sample on another thread after the timer is stopped; the buffer is read and freed
// only once this is back to 0. Sequentially consistent: the handler counts itself before it
// reads g_active, the stop clears g_active before it reads the count, so one of them sees the
// other.
std::atomic<int> g_in_handler{0};

// Stays installed after a stop: a SIGPROF already pending then must not take the default
// action, which ends the process.
void OnProf(int) {
  g_in_handler.fetch_add(1);
  if (g_active.load()) {
    int saved = errno;
    size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    Sample* samples = g_samples.load();
    if (i < kMaxSamples && samples != nullptr) {
      Sample& s = samples[i];
      int n = backtrace(s.pcs, kMaxDepth);
      s.depth = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    errno = saved;
  }
  g_in_handler.fetch_sub(1);
}

// Waits out the handlers that started before g_active was cleared.
void DrainHandlers() {
  while (g_in_handler.load() != 0) {
    timespec ts{0, 100000};
    nanosleep(&ts, nullptr);
  }
}

void SetTimer(int hz) {
  itimerval tv;
  std::memset(&tv, 0, sizeof tv);
  if (hz > 0) {
    tv.it_interval.tv_usec = 1000000 / hz;
    tv.it_value = tv.it_interval;
  }
  setitimer(ITIMER_PROF, &tv, nullptr);
}

runtime::Error WriteWords(int fd, const std::vector<uintptr_t>& words) {
  auto bytes = std::as_bytes(std::span<const uintptr_t>(words.data(), words.size()));
  return runtime::WriteAll(fd, bytes).err;
}

}  // namespace

runtime::Error StartCPUProfile(const std::string& path) {
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) return runtime::Error::New("cpu profiling already in use");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return runtime::Error::FromErrno(errno, "open " + path);
  g_fd = fd;
  g_samples.store(new Sample[kMaxSamples]());
  g_next.store(0);
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder outside the signal handler
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnProf;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPROF, &sa, nullptr);
  g_active.store(true);
  SetTimer(kHz);
  return runtime::Error();
}

runtime::Error StopCPUProfile() {
  std::lock_guard lock(g_mu);
  if (g_fd < 0) return runtime::Error();
  SetTimer(0);
  g_active.store(false);
  DrainHandlers();
  Sample* samples = g_samples.exchange(nullptr);
  // Header: header words, version, sampling period in microseconds, padding.
  std::vector<uintptr_t> words = {0, 3, 0, 1000000 / kHz, 0};
  const size_t n = std::min(g_next.load(), kMaxSamples);
  for (size_t i = 0; i < n; ++i) {
    const Sample& s = samples[i];
    if (s.depth == 0) continue;
    words.push_back(1);
    words.push_back(s.depth);
    for (uint32_t d = 0; d < s.depth; ++d) words.push_back(reinterpret_cast<uintptr_t>(s.pcs[d]));
  }
  words.insert(words.end(), {0, 1, 0});  // trailer
  runtime::Error err = WriteWords(g_fd, words);
  // The memory map lets the reader resolve addresses.
  if (!err) {
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
      char buf[8192];
      ssize_t r;
      while ((r = ::read(maps, buf, sizeof buf)) > 0) {
        err = runtime::WriteAll(g_fd, std::as_bytes(std::span<const char>(buf, static_cast<size_t>(r)))).err;
        if (err) break;
      }
      ::close(maps);
    }
  }
  ::close(g_fd);
  g_fd = -1;
  delete[] samples;
  return err;
}

runtime::Error WriteHeapProfile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return runtime::Error::FromErrno(errno, "open " + path);
  int rc = malloc_info(0, f);
  int err = errno;
  if (std::fclose(f) != 0 || rc != 0) return runtime::Error::FromErrno(rc != 0 ? err : errno, "write " + path);
  return runtime::Error();
}

void Start() {
  const std::string& path = config::Current.ProfileCPU;
  if (path.empty()) return;
  if (runtime::Error err = StartCPUProfile(path)) {
    runtime::log::Print(err.Text());
    std::exit(1);
  }
}

void Stop() {
  if (runtime::Error err = StopCPUProfile()) runtime::log::Print(err.Text());
  const std::string& path = config::Current.ProfileHeap;
  if (path.empty()) return;
  if (runtime::Error err = WriteHeapProfile(path)) {
    runtime::log::Print(err.Text());
    std::exit(1);
  }
}

}  // namespace deep::profiling
