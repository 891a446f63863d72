#ifndef QRV_ENFORCEMENT_AGENT_COMMON_AGENT_FLAGS_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_AGENT_FLAGS_H_

#include <gflags/gflags.h>

// Flags of the agent read by both processes of the pair.
DECLARE_string(agent_sw_version);
DECLARE_string(config_file);
DECLARE_string(sensor_id_file);

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_AGENT_FLAGS_H_
