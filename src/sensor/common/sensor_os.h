// Operating-system services of the sensor's portable modules. Their Linux implementations live in
// os_linux.cc; portable code reaches the platform only through these.
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <ctime>

struct _sensor_config;

// Platform defaults over the built-in start values: host name, CPU count, certificate paths, the
// audit log and the worker program.
int init_sensor_config_imp(_sensor_config *record);
int is_platform_tso_quirk(void);

int clock_gettime_impl(clockid_t clock, struct timespec *out);
// User plus system CPU time of the calling process, plus the privileged process's last reported
// time when this is the unprivileged half of the sensor, in µs; 0 when it cannot be read.
unsigned long long getrusage_impl(void);
struct rusage;
// Source of the privileged process's usage (0 with it, -1 without); set once the sensor is split.
void set_priv_rusage_source(int (*source)(struct rusage *usage));
int gettimeofday_impl(struct timeval *out, void *zone);
// A big, long-lived region (the flow table's index and pool chunks, the export area): zero-filled,
// aligned to 2 MiB and backed by large pages where the platform has them, so that random accesses to
// it miss the TLB less and fault once per 2 MiB. bytes is rounded up to a multiple of 2 MiB. None
// when memory runs out.
void *alloc_large_region_impl(size_t bytes);
// Gives back a region: bytes as it was asked for.
void free_large_region_impl(void *address, size_t bytes);
// Kernel id of the calling thread, for log lines.
long gettid_impl(void);

int open_log_file_impl(void);
void print_log_file_impl(const char *text, int length);
