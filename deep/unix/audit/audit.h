// The audit-log monitor: writes the worker's audit rules, follows the audit log and sends a
// record for every system call its rules report.
#pragma once

#include "linux_audit.pb.h"
#include "machine_info.pb.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "unix/syslog/syslog.h"

namespace deep::audit {

// The rules file, written in the working directory.
inline constexpr const char* kRulesFile = "qzau.rules";

struct fileRuleConfig {
  std::string key;
  std::string path;
  std::string perm;
};
using FileMap = std::map<std::string, fileRuleConfig>;

// The watched files under `rootPath`, by rule key.
FileMap initFileMap(const std::string& rootPath);
// The rule lines: the three system-call rules, then one watch per file.
std::vector<std::string> auditRuleGen(const FileMap& files);
// Replaces the rules file with the lines, each with its line feed; a reader sees the old file or
// the new one whole.
runtime::Error writeCmds(const std::vector<std::string>& lines);

// The event that a SYSCALL record of one of the rules stands for; nothing for other records.
std::optional<SensorProto::ForensicEvent> watch(const SensorProto::LinuxAudit& rec, const FileMap& files);

// The record of one audit log line: the process id and the event, stamped from the audit record.
std::optional<SensorProto::ProcessInfo> watchers(std::string_view line, int64_t startNs,
                                                 const FileMap& files);

// Writes the rules, then follows `auditLog` and sends records on `logPIs`, each with the thread
// group id read under `procPath` while the process lives. Nothing runs when the rules cannot be
// written or the log's directory is missing.
syslog::Monitor Run(const runtime::Context& ctx, const std::string& rootPath, const std::string& procPath,
                    const std::string& auditLog,
                    std::shared_ptr<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>> logPIs);

}  // namespace deep::audit
