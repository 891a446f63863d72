/*
 * Opens the proc directory once and turns each snapshot run into a stream of ProcessInfo records,
 * one per numeric directory entry. Run starts a task that rewinds the directory, loads the socket
 * cache when asked, and polls the file-attribute cache for a flush. The task then hands records
 * through an unbuffered channel until the directory ends, an error occurs, load.Wait says to stop,
 * or a send fails. The channel is closed when the task finishes, and a failure other than end of
 * directory is stored in the shared error.
 */
#include "unix/procfs/scan/scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "runtime/log.h"

namespace deep::scan {

// `out` is set only on success, and the directory handle is closed on every failure path.
runtime::Error Scanner::New(const std::string& procPath, std::chrono::nanoseconds fileAttrFlush,
                            uint64_t tcpStateMask, std::unique_ptr<Scanner>& out) {
  DIR* dir = ::opendir(procPath.c_str());
  if (dir == nullptr) return runtime::Error::FromErrno(errno, "open " + procPath);
  struct stat st;
  if (::fstat(dirfd(dir), &st) != 0) {
    const int err = errno;
    ::closedir(dir);
    return runtime::Error::FromErrno(err, "stat " + procPath);
  }
  if (!S_ISDIR(st.st_mode)) {
    ::closedir(dir);
    return runtime::Error::New("proc path is not a directory");
  }
  out.reset(new Scanner(procPath, dir, fileAttrFlush, tcpStateMask));
  return runtime::Error();
}

Scanner::Scanner(std::string procPath, DIR* dir, std::chrono::nanoseconds fileAttrFlush,
                 uint64_t tcpStateMask)
    : procPath_(std::move(procPath)),
      procFile_(dir),
      netCache_(procPath_),
      fileAttrCache_(fileAttrFlush),
      parser_{&netCache_, &fileAttrCache_, process::HasProcessAttrs(procPath_)},
      tcpStateMask_(tcpStateMask) {}

Scanner::~Scanner() { ::closedir(procFile_); }

ScanStream Scanner::Run(runtime::Context ctx, std::shared_ptr<cpulimit::Load> load, uint32_t opts) {
  // The channel, the error and the task are held through shared pointers, so they outlive this
  // call. The task captures `this`, so the Scanner must outlive the task.
  auto records = std::make_shared<RecordChan>(0);
  auto err = std::make_shared<runtime::Error>();
  runtime::Task task = runtime::Go("scan", [this, ctx, load, opts, records, err] {
    scan(ctx, *load, opts, *records, *err);
    // Closing after scan returns lets the reader see the end of the stream however the run
    // stopped.
    records->Close();
  });
  return {std::move(records), std::move(task), std::move(err)};
}

void Scanner::scan(const runtime::Context& ctx, cpulimit::Load& load, uint32_t opts, RecordChan& out,
                   runtime::Error& err) {
  ::rewinddir(procFile_);
  const bool with_sockets = scanopts::Has(opts, scanopts::ScanNetComm);
  if (with_sockets) netCache_.Load(tcpStateMask_);
  fileAttrCache_.PollFlush();
  for (;;) {
    if (load.Wait(ctx)) break;
    std::unique_ptr<SensorProto::ProcessInfo> info;
    if (runtime::Error e = scanOnce(info)) {
      // End of directory is the normal finish and is neither logged nor stored.
      if (!e.Is(runtime::Eof())) {
        runtime::log::Print("snapshot termination: " + e.Text());
        err = e;
      }
      break;
    }
    if (!out.Send(std::move(info), ctx.Token())) break;
  }
  // Clearing the cache after the run drops this snapshot's socket data before the next run loads
  // its own.
  if (with_sockets) netCache_.Clear();
}

runtime::Error Scanner::scanOnce(std::unique_ptr<SensorProto::ProcessInfo>& out) {
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared beforehand to tell
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(procFile_);
    if (e == nullptr) {
      if (errno != 0) return runtime::Error::FromErrno(errno, "read " + procPath_);
      return runtime::Eof();
    }
    const std::string_view name(e->d_name);
    int32_t pid;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names made entirely of digits that fit an int32 pass. "self" and a leading '-' are both
    // rejected.
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid < 0) continue;
    auto info = std::make_unique<SensorProto::ProcessInfo>();
    // A process that cannot be read, for example one that exited after its entry was listed, is
    // logged and skipped rather than ending the run.
    if (runtime::Error err = parser_.ParseProcess(procPath_ + "/" + std::string(name), *info)) {
      runtime::log::Print("snapshot err: " + err.Text());
      continue;
    }
    out = std::move(info);
    return runtime::Error();
  }
}

}  // namespace deep::scan
