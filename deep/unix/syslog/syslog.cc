/*
 * Connects file followers to the line parser. Each file gets a tail follower whose blocks of lines
 * are forwarded into one shared unbuffered channel. A single parse task splits each block into
 * lines, parses them against the start time and the current time, and sends every record to
 * logPIs. Each task ends when its channel closes, the context ends or a send fails.
 */
#include "unix/syslog/syslog.h"

#include <chrono>

#include "runtime/log.h"
#include "unix/syslog/parse.h"
#include "unix/tail/tail.h"

namespace deep::syslog {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Monitor Run(const runtime::Context& ctx, const std::vector<std::string>& files,
            std::shared_ptr<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>> logPIs) {
  // Taken before any follower starts, so lines stamped before Run, such as a file's existing
  // content, which tail reads from the start, give no record.
  const int64_t startNs = NowNs();
  Monitor m;
  auto lines = std::make_shared<runtime::Chan<std::string>>(0);
  for (const std::string& path : files) {
    tail::Tail t;
    if (runtime::Error err = tail::TailFile(ctx, path, t)) {
      runtime::log::Print("TailFile " + err.Text());
      continue;
    }
    m.tasks.push_back(runtime::Go("syslog-follow", [ctx, t = std::move(t), lines]() mutable {
      while (std::optional<std::string> block = t.Lines->Recv(ctx.Token())) {
        if (!lines->Send(std::move(*block), ctx.Token())) break;
      }
      // Waits for the follower thread after its channel ends, so it finishes before this task
      // does.
      t.task.join();
    }));
  }
  m.tasks.push_back(runtime::Go("syslog-parse", [ctx, lines, logPIs, startNs] {
    while (std::optional<std::string> block = lines->Recv(ctx.Token())) {
      // Read once per block; it sets the year of traditional stamps and is the time of unparsable
      // ones.
      const int64_t nowNs = NowNs();
      bool open = true;
      tail::ForEachLine(*block, [&](std::string_view line) {
        if (!open) return;
        if (std::optional<SensorProto::ProcessInfo> pi = parseLog(line, startNs, nowNs)) {
          // A failed send leaves open false: the rest of the block is skipped and the loop stops.
          open = logPIs->Send(std::make_shared<SensorProto::ProcessInfo>(std::move(*pi)), ctx.Token());
        }
      });
      if (!open) break;
    }
  }));
  return m;
}

}  // namespace deep::syslog
