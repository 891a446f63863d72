// A package query: an executor running the package manager joined with a parser of its output.
#pragma once

#include "machine_info.pb.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packageinfo/executor/executor.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace deep::processor {

// The unprivileged user every query runs as.
inline constexpr const char* kQueryUser = "qrv-sensor";

using RecordChan = runtime::Chan<SensorProto::PackageInfo>;

// Lines and records in flight between the query's tasks: the tool still waits for a slow
// parser, but the tasks hand over in bursts instead of one item at a time.
inline constexpr size_t kStreamBuffer = 256;

class Parser {
 public:
  virtual ~Parser() = default;
  // Reads `lines` until it ends or `ctx` ends, delivering records; closes `records` when done.
  virtual void Parse(const runtime::Context& ctx, runtime::Chan<std::string>& lines,
                     RecordChan& records) = 0;
};

struct Processor {
  bool suppressExecutorErrors = false;
  std::unique_ptr<executor::Executor> executor;
  std::string PackageManager;
  std::unique_ptr<Parser> parser;

  // One query: `records` gets every parsed record and is closed; then `errs` gets the root error
  // of a failed query, if any, and is closed.
  void ProcessOnce(const runtime::Context& ctx, RecordChan& records, runtime::Chan<runtime::Error>& errs);
};

// `s` cut at every `sep` (Go's strings.Split): n separators give n+1 fields.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// A query of `manager` running `exec` and reading its output with `parser`; an error when the
// command is not on the search path.
runtime::Error NewProcessor(std::string manager, std::unique_ptr<executor::CommandExecutor> exec,
                            std::unique_ptr<Parser> parser, std::unique_ptr<Processor>& out);

// A running query: bounded record stream, unbuffered error stream.
struct Query {
  std::shared_ptr<RecordChan> records;
  std::shared_ptr<runtime::Chan<runtime::Error>> errs;
  runtime::Task task;
};

// Starts ProcessOnce on its own task; `p` must outlive the returned task.
Query Process(const runtime::Context& ctx, Processor& p);

}  // namespace deep::processor
