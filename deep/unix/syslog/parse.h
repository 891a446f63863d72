// Pure parsers of syslog lines: logins of sshd and accounts added by useradd.
#pragma once

#include "machine_info.pb.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace deep::syslog {

// The words of `s` between runs of white space, as both log monitors split their lines.
std::vector<std::string_view> Fields(std::string_view s);

// A line's time stamp (nanoseconds since the epoch) and what follows it.
struct Stamped {
  int64_t timeNs = 0;
  std::string_view rest;
  runtime::Error err;  // a stamp that did not parse: timeNs is then `nowNs`
};

// RFC 3339 when the line starts with a digit, else the traditional "Mmm dd hh:mm:ss" in the
// local zone. A traditional stamp has no year: the current one, or the last one when that would
// put the stamp more than a day after `nowNs`.
Stamped getDateStr(std::string_view line, int64_t nowNs);

// The record of a line from sshd or useradd stamped at or after `startNs`; nothing for any other
// line. A stamp that does not parse is logged and the line is taken as stamped `nowNs`.
std::optional<SensorProto::ProcessInfo> parseLog(std::string_view line, int64_t startNs, int64_t nowNs);

// The parsers of one program's message; each fills `pi` and returns false when the message
// yields no record.
bool parseSSHLog(std::string_view msg, SensorProto::ProcessInfo& pi, int64_t timeNs);
bool parseUserAddLog(std::string_view msg, SensorProto::ProcessInfo& pi, int64_t timeNs);

}  // namespace deep::syslog
