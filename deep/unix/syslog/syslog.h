// The syslog monitor: follows the host's syslog files and sends a record for every sshd login
// and useradd account stamped after the monitor's start.
#pragma once

#include "machine_info.pb.h"

#include <memory>
#include <string>
#include <vector>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace deep::syslog {

// The monitor's tasks; they end with the context, which must be cancelled before the Monitor
// goes (its tasks are joined then).
struct Monitor {
  std::vector<runtime::Task> tasks;
};

// Starts one follower per file and one parser, and returns at once. A file whose directory is
// missing is logged and skipped.
Monitor Run(const runtime::Context& ctx, const std::vector<std::string>& files,
            std::shared_ptr<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>> logPIs);

}  // namespace deep::syslog
