// Follows a file as it grows, like tail -F: from its first line, through rotation by rename and
// by truncation, waiting for a file that does not exist yet. Growth is noticed by polling. Only a
// regular file is followed (a directory, FIFO or device at the path is waited out), and a line
// longer than kMaxLineBytes is skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace deep::tail {

inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Blocks of whole lines: each block is the complete lines of one read, every line ending in
// "\n". A last line without its line end is held back until the end arrives.
struct Tail {
  std::shared_ptr<runtime::Chan<std::string>> Lines;  // unbuffered; closed when the task ends
  runtime::Task task;                                 // ends with the context only
};

// Starts following `path`; "dir does not exist: " and the directory when that is missing (checked
// once).
runtime::Error TailFile(const runtime::Context& ctx, const std::string& path, Tail& out);

// Calls f with each line of a block, without its line end.
template <class F>
void ForEachLine(std::string_view block, F&& f) {
  for (size_t nl; (nl = block.find('\n')) != std::string_view::npos; block.remove_prefix(nl + 1)) {
    f(block.substr(0, nl));
  }
  if (!block.empty()) f(block);
}

}  // namespace deep::tail
