#include "common/read_proto_on_disk.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <memory>

#include <glog/logging.h>

#include "common/unit_test_utils.h"

namespace quorvalis {
namespace common {

namespace {

// Keeps the parser's first error with its place; the file itself is never logged, since it
// may hold keys or be large.
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (text.empty()) {
      // The parser counts lines and columns from 0.
      text = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " +
             message;
    }
  }
  std::string text;
};

}  // namespace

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
  FirstError error;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&error);
  if (!parser.ParseFromString(text, message)) {
    LOG(ERROR) << "Error in parsing " << full_path << ": " << error.text;
    return false;
  }
  return true;
}

}  // namespace common
}  // namespace quorvalis
