// CPU limit of the capturing process: whether the sensor is over its share, or close to it. One
// thread feeds the limiter; any thread asks.
#pragma once
#include <cstdint>
#include <ctime>

// Feeds the cumulative user plus system CPU time in µs; returns whether the process is limited.
int cpu_limit_addusage(uint64_t total_us);
// The same with the wall-clock second given (for tests).
int cpu_limit_addusage_at(uint64_t total_us, time_t now_sec);
int is_cpu_limited(void);
// 1 when near the limit or limited: skip the expensive extras.
int near_cpu_limit(void);
// Sleeps in 100 ms steps while the process is limited.
void cpulimit_wait(void);
// Forgets all accounting (for tests).
void cpu_limit_reset(void);
