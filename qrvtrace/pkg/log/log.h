// The tracing library's leveled logger: info, warning and fatal lines, and verbose lines that
// are written only when the configured verbosity reaches their level.
#pragma once

#include <string_view>

namespace qrvtrace::log {

// Verbosity levels in use.
inline constexpr int kSetup = 1;     // set-up steps
inline constexpr int kPerEvent = 2;  // per event and time offsets
inline constexpr int kTrace = 10;    // per sample

void Info(std::string_view msg);
void Warning(std::string_view msg);
// Writes the line and ends the process with status 255.
[[noreturn]] void Fatal(std::string_view msg);

bool V(int level);
void SetVerbosity(int level);
// Writes `msg` at info level when V(level).
void Verbose(int level, std::string_view msg);

}  // namespace qrvtrace::log
