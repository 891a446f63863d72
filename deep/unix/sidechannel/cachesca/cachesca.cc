#include "unix/sidechannel/cachesca/cachesca.h"

#include "runtime/log.h"

namespace deep::cachesca {

void Run(runtime::Context, std::shared_ptr<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>>) {
  runtime::log::Print("side-channel detection is not built: no cache detector");
}

}  // namespace deep::cachesca
