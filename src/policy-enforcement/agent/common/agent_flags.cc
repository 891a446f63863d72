/*
 * Defines the flags for the agent's version text and its config and sensor id paths.
 */
#include "policy-enforcement/agent/common/agent_flags.h"

DEFINE_string(agent_sw_version, "2.3.1.41-1", "Enforcement Agent Software Version");
DEFINE_string(config_file, "conf/enforcer.cfg", "Path to config file in ASCII protobuf format");
DEFINE_string(sensor_id_file, "sensor_id", "Path to sensor_id file");
