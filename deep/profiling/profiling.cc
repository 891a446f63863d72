/*
 * Runs gperftools' CPU and heap profilers behind one mutex, with one flag per profile so each can
 * be started only once before it is stopped. Start and Stop drive them from the configuration.
 * When QRV_HEAP_PROFILER is off, the heap calls only return an error.
 */
#include "profiling/profiling.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#if QRV_HEAP_PROFILER
#include <gperftools/heap-profiler.h>
#endif

#include "config/config.h"
#include "qrv/thread_annotations.h"
#include "runtime/io.h"
#include "runtime/log.h"

namespace deep::profiling {
namespace {

qrv::Mutex g_mu;  // the two profiles' start and stop
// Blocks a second ProfilerStart; a stop without a start succeeds and does nothing.
bool g_cpu_active QRV_GUARDED_BY(g_mu) = false;

// Creates (truncates) `path`, so a file that cannot be written is reported with its cause.
runtime::Error Create(const std::string& path, int& fd) {
  // O_CLOEXEC keeps the descriptor out of any program the worker execs.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return runtime::Error::FromErrno(errno, "open " + path);
  return runtime::Error();
}

}  // namespace

runtime::Error StartCPUProfile(const std::string& path) {
  qrv::MutexLock lock(g_mu);
  if (g_cpu_active) return runtime::Error::New("cpu profiling already in use");
  int fd;
  // The file is created first only to get an errno-based error. ProfilerStart then opens the path
  // again itself, and a zero return means it failed.
  if (runtime::Error err = Create(path, fd)) return err;
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) return runtime::Error::New("cpu profiler could not start on " + path);
  g_cpu_active = true;
  return runtime::Error();
}

runtime::Error StopCPUProfile() {
  qrv::MutexLock lock(g_mu);
  if (!g_cpu_active) return runtime::Error();
  ProfilerStop();  // writes the profile
  g_cpu_active = false;
  return runtime::Error();
}

#if QRV_HEAP_PROFILER

namespace {
bool g_heap_active QRV_GUARDED_BY(g_mu) = false;
}  // namespace

runtime::Error StartHeapProfile(const std::string& path) {
  qrv::MutexLock lock(g_mu);
  if (g_heap_active) return runtime::Error::New("heap profiling already in use");
  // No file is opened here, so a start on a missing directory succeeds and the failure shows up at
  // the write.
  HeapProfilerStart(path.c_str());
  g_heap_active = true;
  return runtime::Error();
}

runtime::Error WriteHeapProfile(const std::string& path) {
  qrv::MutexLock lock(g_mu);
  if (!g_heap_active) return runtime::Error::New("heap profiling was not started");
  int fd;
  runtime::Error err = Create(path, fd);
  if (!err) {
    // GetHeapProfile returns malloc'd text, hence free.
    char* profile = GetHeapProfile();
    err = runtime::WriteAll(fd, runtime::AsBytes(profile)).err;
    std::free(profile);
    // A close error is kept only when the write succeeded, so the first error is the one returned.
    if (::close(fd) != 0 && !err) err = runtime::Error::FromErrno(errno, "close " + path);
  }
  // Profiling stops even when the file could not be created, so a further write reports that it
  // was not started.
  HeapProfilerStop();
  g_heap_active = false;
  return err;
}

#else

runtime::Error StartHeapProfile(const std::string&) {
  return runtime::Error::New("heap profiling is not in this build (a sanitizer owns the allocator)");
}

// Returns the same unavailable error.
runtime::Error WriteHeapProfile(const std::string& path) { return StartHeapProfile(path); }

#endif

void Start() {
  const config::Config& c = config::Current;
  if (!c.ProfileCPU.empty()) {
    // A requested CPU profile that cannot start ends the process at once.
    if (runtime::Error err = StartCPUProfile(c.ProfileCPU)) {
      runtime::log::Print(err.Text());
      std::exit(1);
    }
  }
  if (!c.ProfileHeap.empty()) {
    // Reported when the profile is due; the worker runs on without it.
    if (runtime::Error err = StartHeapProfile(c.ProfileHeap)) runtime::log::Print(err.Text());
  }
}

void Stop() {
  if (runtime::Error err = StopCPUProfile()) runtime::log::Print(err.Text());
  const std::string& path = config::Current.ProfileHeap;
  if (path.empty()) return;
  // When heap profiling did not start, this also returns an error. So a ProfileHeap setting in a
  // build without the profiler ends the process here with status 1.
  if (runtime::Error err = WriteHeapProfile(path)) {
    runtime::log::Print(err.Text());
    std::exit(1);
  }
}

}  // namespace deep::profiling
