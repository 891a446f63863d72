// One process snapshot: the proc directory walked one entry at a time, each process directory
// read into a ProcessInfo and handed over an unbuffered channel, under a share of the worker's
// CPU budget. One scan runs at a time per scanner; its caches live as long as the scanner.
#pragma once

#include "machine_info.pb.h"

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cpulimit/cpulimit.h"
#include "processinfo/scanopts/scanopts.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task.h"
#include "unix/procfs/fileattr/fileattr.h"
#include "unix/procfs/net/net.h"
#include "unix/procfs/process/process.h"

namespace deep::scan {

using RecordChan = runtime::Chan<std::unique_ptr<SensorProto::ProcessInfo>>;

struct ScanStream {
  std::shared_ptr<RecordChan> records;  // closed when the scan ends
  runtime::Task task;
  // Set before the channel closes: why the scan stopped early (a failed read of the proc
  // directory); none when it reached the end or its context ended.
  std::shared_ptr<runtime::Error> err;
};

class Scanner {
 public:
  // Opens the proc path, which must be a directory.
  static runtime::Error New(const std::string& procPath, std::chrono::nanoseconds fileAttrFlush,
                            uint64_t tcpStateMask, std::unique_ptr<Scanner>& out);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Starts one scan; the caller drains `records` (or ends `ctx`) and joins the task before the
  // next scan.
  ScanStream Run(runtime::Context ctx, std::shared_ptr<cpulimit::Load> load, uint32_t opts);

 private:
  Scanner(std::string procPath, DIR* dir, std::chrono::nanoseconds fileAttrFlush, uint64_t tcpStateMask);
  void scan(const runtime::Context& ctx, cpulimit::Load& load, uint32_t opts, RecordChan& out,
            runtime::Error& err);
  // The next process's record; Eof() at the end of the directory.
  runtime::Error scanOnce(std::unique_ptr<SensorProto::ProcessInfo>& out);

  std::string procPath_;
  DIR* procFile_;
  net::Cache netCache_;
  fileattr::Cache fileAttrCache_;
  process::Parser parser_;
  uint64_t tcpStateMask_;
};

}  // namespace deep::scan
