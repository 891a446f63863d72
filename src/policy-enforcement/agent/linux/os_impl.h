#ifndef QRV_ENFORCEMENT_AGENT_LINUX_OS_IMPL_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_OS_IMPL_H_

#include <cstdint>

namespace quorvalis {
namespace enforcement_agent {

// The Linux half of the agent's few operating-system calls.
bool inet_ntop_impl(int family, const void* address, char* buffer, int buffer_size);
void os_sleep_impl(unsigned seconds);
// CPU time of this process so far, user plus system, in microseconds; 0 when unknown.
int64_t get_cpu_stats_impl();
int64_t get_num_cpus_impl();

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_OS_IMPL_H_
