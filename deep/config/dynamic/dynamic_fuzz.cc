// The worker's settings input under fuzzing: the bytes arrive as the sensor's pipe, go through
// the frame reader and are applied as SensorIpcConfig messages, as in the running worker.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "config/dynamic/dynamic.h"
#include "runtime/log.h"

namespace {

class BytesReader final : public deep::runtime::ReadCloser {
 public:
  BytesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  deep::runtime::IoResult Read(std::span<std::byte> p) override {
    if (pos_ == size_) return {0, deep::runtime::Eof()};
    const size_t n = std::min(p.size(), size_ - pos_);
    std::memcpy(p.data(), data_ + pos_, n);
    pos_ += n;
    return {n, deep::runtime::Error()};
  }
  deep::runtime::Error Close() override { return deep::runtime::Error(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deep;
  static const bool quiet = (runtime::log::SetSink([](std::string_view) {}), true);
  (void)quiet;
  config::Current = config::BaseDefaults;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task task =
      dynamic::Run(ctx, cancel, [&](runtime::Context) { return std::make_shared<BytesReader>(data, size); });
  task.join();
  return 0;
}
