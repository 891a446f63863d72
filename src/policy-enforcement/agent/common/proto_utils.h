#ifndef QRV_ENFORCEMENT_AGENT_COMMON_PROTO_UTILS_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_PROTO_UTILS_H_

#include "enforcement_control.pb.h"

#include <string>

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

bool ParseContainerEnforcerOutputFromFile(const std::string& path,
                                          PolicyEnforcementProto::ContainerEnforcerOutput* output);

// Keeps a text copy of a message from the front end (the directory must exist).
void WriteE2AProtoToFile(const PolicyEnforcementProto::EFEToAgent& message,
                         const std::string& path);

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_PROTO_UTILS_H_
