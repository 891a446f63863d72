#include "unix/sidechannel/meltdown/meltdown.h"

#include "runtime/log.h"

namespace deep::meltdown {

void Run(runtime::Context, std::shared_ptr<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>>) {
  runtime::log::Print("side-channel detection is not built: no meltdown detector");
}

}  // namespace deep::meltdown
