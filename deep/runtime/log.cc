/*
 * Builds each line from a local-time stamp, then an optional base file name and line of the call
 * site, then the text with a trailing newline ensured. The whole line goes to the sink, or else to
 * standard error. The mutex keeps each line a single uninterrupted output and guards swapping the
 * sink.
 */
#include "runtime/log.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/io.h"

namespace deep::runtime::log {
namespace {

std::atomic<bool> g_short_file{false};
std::mutex g_mu;
// A function-local static is constructed on first use, so it exists whenever Print or SetSink
// first reaches it.
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void SetShortFile(bool on) { g_short_file.store(on); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  Sink() = std::move(sink);
}

void Print(std::string_view msg, std::source_location loc) {
  std::string line;
  line.reserve(msg.size() + 48);
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line.append(stamp, n);
  if (g_short_file.load(std::memory_order_relaxed)) {
    const char* file = loc.file_name();
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    line += file;
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += msg;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(g_mu);
  if (Sink()) {
    Sink()(line);
  } else {
    (void)WriteAll(STDERR_FILENO, AsBytes(line));  // a failed log write has nowhere to go
  }
}

}  // namespace deep::runtime::log
