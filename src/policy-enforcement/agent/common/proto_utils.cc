#include "policy-enforcement/agent/common/proto_utils.h"

#include <google/protobuf/text_format.h>

#include <glog/logging.h>

#include "common/read_proto_on_disk.h"
#include "policy-enforcement/agent/common/utils.h"

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

bool ParseContainerEnforcerOutputFromFile(const std::string& path,
                                          PolicyEnforcementProto::ContainerEnforcerOutput* output) {
  if (path.empty()) {
    LOG(ERROR) << "Container enforcer output file empty";
    return false;
  }
  if (!quorvalis::common::ReadProtoOnDisk::FromStringFormat(path, output)) {
    LOG(ERROR) << "Error in parsing container enforcer output file: " << path;
    return false;
  }
  return true;
}

void WriteE2AProtoToFile(const PolicyEnforcementProto::EFEToAgent& message,
                         const std::string& path) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  if (!WriteStringToText(text, path)) {
    LOG(ERROR) << "Unable to write e2a_proto to text file: " << path;
  }
}

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis
