/*
 * Thin Linux wrappers for address text, sleeping, this process's CPU time and the online CPU
 * count, each giving a fallback value instead of an error when the system call fails.
 */
#include "policy-enforcement/agent/linux/os_impl.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvalis {
namespace enforcement_agent {

bool inet_ntop_impl(int family, const void* address, char* buffer, int buffer_size) {
  if (address == nullptr || buffer == nullptr || buffer_size <= 0) return false;
  return inet_ntop(family, address, buffer, static_cast<socklen_t>(buffer_size)) != nullptr;
}

void os_sleep_impl(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

int64_t get_cpu_stats_impl() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Seconds are widened to 64 bits before scaling: 2 s and 500 us give 2000500, so user and system
  // times add without overflowing.
  auto us = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

int64_t get_num_cpus_impl() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

}  // namespace enforcement_agent
}  // namespace quorvalis
