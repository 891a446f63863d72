// Linux implementations of the operating-system services of the sensor's portable modules.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_os.h"

int init_sensor_config_imp(_sensor_config *record) {
  // The name lives here for the life of the process, like every configuration text.
  static char host_name[256];
  if (record->hostname == nullptr && gethostname(host_name, sizeof host_name - 1) == 0) {
    record->hostname = host_name;
  }
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  record->nr_cpu = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
  record->cert_path = const_cast<char *>("/usr/local/qrv/cert/ca.cert");
  record->client_cert_path = const_cast<char *>("/usr/local/qrv/cert/client.cert");
  record->client_key_path = const_cast<char *>("/usr/local/qrv/cert/client.key");
  record->audit_log_file = const_cast<char *>("/var/log/audit/audit.log");
  record->audit_parser_bin = const_cast<char *>("qrv-worker");
  return 0;
}

int is_platform_tso_quirk(void) { return 0; }

namespace {
constexpr size_t kAlign = 2u << 20;
size_t large_region_bytes(size_t bytes) { return (bytes + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

void *alloc_large_region_impl(size_t bytes) {
  bytes = large_region_bytes(bytes);
  // Fresh anonymous pages are zero already: the caller need not clear them. Mapped one alignment
  // longer, then trimmed to an aligned start.
  size_t mapped = bytes + kAlign;
  void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1);
  if (aligned != start) munmap(p, aligned - start);
  size_t tail = start + mapped - (aligned + bytes);
  if (tail != 0) munmap(reinterpret_cast<void *>(aligned + bytes), tail);
#ifdef MADV_HUGEPAGE
  // A hint: without large pages nothing changes.
  madvise(reinterpret_cast<void *>(aligned), bytes, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void *>(aligned);
}

void free_large_region_impl(void *address, size_t bytes) {
  if (address != nullptr) munmap(address, large_region_bytes(bytes));
}

int clock_gettime_impl(clockid_t clock, struct timespec *out) { return clock_gettime(clock, out); }
int gettimeofday_impl(struct timeval *out, void *zone) {
  return gettimeofday(out, static_cast<struct timezone *>(zone));
}

namespace {
std::atomic<int (*)(struct rusage *)> priv_rusage_source{nullptr};
}

void set_priv_rusage_source(int (*source)(struct rusage *usage)) { priv_rusage_source = source; }

unsigned long long getrusage_impl(void) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto us = [](const struct timeval &tv) {
    return static_cast<unsigned long long>(tv.tv_sec) * 1000000ull + static_cast<unsigned long long>(tv.tv_usec);
  };
  unsigned long long total = us(ru.ru_utime) + us(ru.ru_stime);
  int (*source)(struct rusage *) = priv_rusage_source.load();
  struct rusage priv;
  if (source != nullptr && source(&priv) == 0) total += us(priv.ru_utime) + us(priv.ru_stime);
  return total;
}

long gettid_impl(void) { return static_cast<long>(syscall(SYS_gettid)); }

// The log-file output has no effect on Linux: the supervisor captures standard output.
int open_log_file_impl(void) { return 0; }
void print_log_file_impl(const char *, int) {}
