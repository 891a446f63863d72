/*
 * Reads a ContainerEnforcerOutput from a file with ReadProtoOnDisk::FromStringFormat, and writes
 * an EFEToAgent message to a file in protobuf text format, logging each failure.
 */
#include "policy-enforcement/agent/common/proto_utils.h"

#include <fcntl.h>

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>

#include <glog/logging.h>

#include "common/read_proto_on_disk.h"
#include "common/unit_test_utils.h"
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
  // An empty path turns the copy off, without logging.
  if (path.empty()) return;
  // Printed straight into the file: the text of a large message is several times its size.
  const std::string full_path = quorvalis::common::UnitTestUtils::GetAbsolutePath(path);
  // O_TRUNC replaces the previous copy at that path instead of appending to it.
  const int fd = open(full_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG(ERROR) << "Unable to open file " << full_path << " for writing";
    LOG(ERROR) << "Unable to write e2a_proto to text file: " << path;
    return;
  }
  google::protobuf::io::FileOutputStream out(fd);
  // The stream does not own fd. Close flushes the buffered text and closes fd once, and its result
  // catches a failed final write that Print alone would not report.
  out.SetCloseOnDelete(false);
  const bool printed = google::protobuf::TextFormat::Print(message, &out);
  const bool closed = out.Close();
  if (!printed || !closed) {
    LOG(ERROR) << "Unable to write e2a_proto to text file: " << path;
  }
}

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis
