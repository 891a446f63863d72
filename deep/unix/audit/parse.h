// Pure parsers of Linux audit log lines into LinuxAudit records.
#pragma once

#include "linux_audit.pb.h"

#include <cstdint>
#include <string_view>

namespace deep::audit {

// One line of the audit log, filled as far as the line allows. A record stamped before
// `startNs` keeps only its node and type. Errors are logged with the record's type and stamp
// only: the lines carry command arguments, passwords included.
SensorProto::LinuxAudit Parse(std::string_view line, int64_t startNs);

}  // namespace deep::audit
