// The worker's logger: "2006/01/02 15:04:05 text", with "file.cc:12: " before the text once
// SetShortFile(true) is called. One write per line on standard error.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace deep::runtime::log {

void SetShortFile(bool on);
// Replaces the output (standard error) for tests; an empty function restores it.
void SetSink(std::function<void(std::string_view line)> sink);

void Print(std::string_view msg, std::source_location loc = std::source_location::current());

}  // namespace deep::runtime::log
