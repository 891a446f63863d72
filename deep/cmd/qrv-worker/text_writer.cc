/*
 * Turns each binary FlowInfoFromSensor into Protocol Buffers text and passes it to the real writer
 * under a lock.
 */
#include "flow_info.pb.h"

#include "text_writer.h"

#include <google/protobuf/text_format.h>

namespace deep::worker {

runtime::IoResult fifsTextWriter::Write(std::span<const std::byte> p) {
  SensorProto::FlowInfoFromSensor msg;
  if (!msg.ParseFromArray(p.data(), static_cast<int>(p.size()))) {
    return {0, runtime::Error::New("proto: cannot parse invalid wire-format data")};
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(msg, &text);
  std::lock_guard lock(mu_);
  runtime::IoResult res = realWriter_.Write(runtime::AsBytes(text));
  // The returned count is the binary input's size, not the text's, and the real writer's error is
  // passed on.
  return {p.size(), res.err};
}

}  // namespace deep::worker
