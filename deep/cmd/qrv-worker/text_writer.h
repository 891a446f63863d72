// The --text output: each FlowInfoFromSensor written as Protocol Buffers text, for reading by eye.
#pragma once

#include <mutex>

#include "runtime/io.h"

namespace deep::worker {

class fifsTextWriter final : public runtime::Writer {
 public:
  explicit fifsTextWriter(runtime::Writer& realWriter) : realWriter_(realWriter) {}
  // Parses `p` as one serialized FlowInfoFromSensor and writes its text in one write. The whole
  // input counts as consumed.
  runtime::IoResult Write(std::span<const std::byte> p) override;

 private:
  std::mutex mu_;
  runtime::Writer& realWriter_;
};

}  // namespace deep::worker
