#include "common/read_proto_on_disk.h"

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <memory>

#include <glog/logging.h>

#include "common/unit_test_utils.h"

namespace quorvalis {
namespace common {

bool ReadProtoOnDisk::FromStringFormat(const std::string& path, google::protobuf::Message* message) {
  if (message == nullptr) {
    return false;
  }
  const std::string full_path = UnitTestUtils::GetAbsolutePath(path);
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(full_path.c_str(), "rb"), &fclose);
  if (!file) {
    LOG(ERROR) << "Error in opening file " << full_path;
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file.get())) > 0) {
    text.append(chunk, n);
  }
  // A directory opens but cannot be read: not an empty message.
  if (ferror(file.get())) {
    LOG(ERROR) << "Error in reading file " << full_path;
    return false;
  }
  if (!google::protobuf::TextFormat::ParseFromString(text, message)) {
    LOG(ERROR) << "Error in parsing :\n" << text;
    return false;
  }
  return true;
}

}  // namespace common
}  // namespace quorvalis
