// Linux implementations of the operating-system services of the sensor's portable modules.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

void advise_huge_pages_impl(void *address, size_t bytes) {
#ifdef MADV_HUGEPAGE
  madvise(address, bytes, MADV_HUGEPAGE);  // a hint: without transparent huge pages nothing changes
#else
  (void)address;
  (void)bytes;
#endif
}

int init_cs_impl(cs_t *cs) { return pthread_mutex_init(cs, nullptr); }
int lock_cs_impl(cs_t *cs) { return pthread_mutex_lock(cs); }
int try_enter_cs_impl(cs_t *cs) { return pthread_mutex_trylock(cs); }
int unlock_cs_impl(cs_t *cs) { return pthread_mutex_unlock(cs); }
int destroy_cs_impl(cs_t *cs) { return pthread_mutex_destroy(cs); }

void init_thread_impl(void *(*function)(void *), void *argument) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, function, argument) == 0) pthread_detach(thread);
}

int sleep_ns_imp(uint64_t nanoseconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(nanoseconds / 1000000000u);
  ts.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
  return 0;
}

int clock_gettime_impl(clockid_t clock, struct timespec *out) { return clock_gettime(clock, out); }
int gettimeofday_impl(struct timeval *out, void *zone) {
  return gettimeofday(out, static_cast<struct timezone *>(zone));
}

long get_system_uptime_impl(void) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return info.uptime;
}

int get_host_load_impl(void) { return 0; }

long gettid_impl(void) { return static_cast<long>(syscall(SYS_gettid)); }

int check_exist(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? 1 : 0;
}

int ioctlsocket_impl(int sock, unsigned long request, void *argument) { return ioctl(sock, request, argument); }
int closesocket_impl(int sock) { return close(sock); }

// The log-file output has no effect on Linux: the supervisor captures standard output.
int open_log_file_impl(void) { return 0; }
void print_log_file_impl(const char *, int) {}

int getrusage_impl(int who, struct rusage *out) {
  // The privileged process's share is zero until the process split reports it.
  getrusage(who, out);
  return 1;
}
