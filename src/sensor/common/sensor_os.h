// Operating-system services of the sensor's portable modules. Their Linux implementations live in
// src/sensor/ovs/os_linux.cc; portable code reaches the platform only through these.
#pragma once
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct _sensor_config;

// Platform defaults over the built-in start values: host name, CPU count, certificate paths, the
// audit log and the worker program.
int init_sensor_config_imp(_sensor_config *record);
int is_platform_tso_quirk(void);

// A plain mutex with default attributes, by address.
typedef pthread_mutex_t cs_t;
int init_cs_impl(cs_t *cs);
int lock_cs_impl(cs_t *cs);
// 0 when taken.
int try_enter_cs_impl(cs_t *cs);
int unlock_cs_impl(cs_t *cs);
int destroy_cs_impl(cs_t *cs);

// Starts a detached thread; a failure to start is not reported.
void init_thread_impl(void *(*function)(void *), void *argument);
// Relative sleep on the monotonic clock; callers pass less than one second.
int sleep_ns_imp(uint64_t nanoseconds);
int clock_gettime_impl(clockid_t clock, struct timespec *out);
int gettimeofday_impl(struct timeval *out, void *zone);
long get_system_uptime_impl(void);
int get_host_load_impl(void);
// Asks for large pages behind a big, aligned, long-lived region (the flow table's index and record
// pool), so that random accesses to it miss the TLB less; nothing when the platform cannot.
void advise_huge_pages_impl(void *address, size_t bytes);
// Kernel id of the calling thread, for log lines.
long gettid_impl(void);

// 1 when the path can be examined, else 0.
int check_exist(const char *path);
int ioctlsocket_impl(int sock, unsigned long request, void *argument);
int closesocket_impl(int sock);
int open_log_file_impl(void);
void print_log_file_impl(const char *text, int length);

// Own usage plus the privileged process's last reported usage; returns 1.
int getrusage_impl(int who, struct rusage *out);
