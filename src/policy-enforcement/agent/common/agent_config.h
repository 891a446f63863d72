#ifndef QRV_ENFORCEMENT_AGENT_COMMON_AGENT_CONFIG_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_AGENT_CONFIG_H_

#include "agent_config.pb.h"

#include <string>

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

// Reads the agent's text-format configuration file, checks its front-end connections and fills
// every zero timing and thread-count setting with its default.
[[nodiscard]] bool ParseAndValidateConfig(const std::string& path, AgentConfig::Config* config);

// True when every front-end connection has an address and a port text.
bool ValidateEfeAddress(const AgentConfig::Config& config);

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_AGENT_CONFIG_H_
