/*
 * Sets up and runs the audit monitor. initFileMap picks the watched files under a root,
 * auditRuleGen turns them and three fixed system-call rules into rule lines, and writeCmds
 * installs those lines as the rules file. Run does this once, notes the start time, then follows
 * the audit log on a task. Each line goes through watchers, which parses it and lets watch map the
 * record's rule key to an event. A key changed in auditRuleGen must also change in watch or in the
 * file map, or its records yield nothing.
 */
#include "unix/audit/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "runtime/io.h"
#include "runtime/log.h"
#include "unix/audit/parse.h"
#include "unix/procfs/process/process.h"
#include "unix/tail/tail.h"

namespace deep::audit {
namespace {

using SensorProto::ForensicEvent;

constexpr uint64_t kArchX8664 = 0xc000003e;
constexpr uint64_t kArchI386 = 0x40000003;

// Joins with exactly one slash: root "/host/" gives "/host/etc/shadow", "/" gives "/etc/passwd",
// and an empty root returns the relative part unchanged.
std::string Join(const std::string& root, const char* rest) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty()) return rest;
  return r == "/" ? "/" + std::string(rest) : r + "/" + rest;
}

// Strips every leading and trailing double quote, so the -k value matches the key that Parse reads
// back without its quotes.
std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// The record is not read: the qz-mprotect key alone marks the signal.
std::optional<ForensicEvent> memoryWatcher(const SensorProto::LinuxAudit&) {
  ForensicEvent ev;
  ev.set_security_event(SensorProto::SHELLCODE);
  ev.mutable_shellcode_data()->set_signal_sources_bitmap(SensorProto::Shellcode::SEEN_MPROTECT_EXEC);
  return ev;
}

std::optional<ForensicEvent> socketWatcher(const SensorProto::LinuxAudit& rec) {
  ForensicEvent ev;
  ev.set_security_event(SensorProto::RAW_SOCKET_CREATION);
  ev.mutable_raw_socket_data()->set_exe_path(rec.syscall().path_to_exe());
  return ev;
}

std::optional<ForensicEvent> fileWatcher(const SensorProto::LinuxAudit& rec, const fileRuleConfig& rule) {
  const SensorProto::SyscallEvent& sc = rec.syscall();
  // Both arguments must be present, though only one of them is read.
  if (!sc.has_arch() || !sc.has_syscall() || !sc.has_arg1() || !sc.has_arg2() || !sc.has_key()) {
    return std::nullopt;
  }
  uint64_t flags;
  // For the first pair of call numbers the flags are the second argument, and for the second pair
  // the third; any other call under a file rule yields nothing.
  if ((sc.arch() == kArchX8664 && sc.syscall() == 2) || (sc.arch() == kArchI386 && sc.syscall() == 5)) {
    flags = sc.arg1();
  } else if ((sc.arch() == kArchX8664 && sc.syscall() == 257) ||
             (sc.arch() == kArchI386 && sc.syscall() == 295)) {
    flags = sc.arg2();
  } else {
    return std::nullopt;
  }
  ForensicEvent ev;
  ev.set_security_event(SensorProto::FILE_ACCESS);
  SensorProto::FileAccess* fa = ev.mutable_file_access_data();
  fa->set_file(rule.path);
  fa->set_uid(sc.uid());
  // Access mode 3 has no permission of its own.
  const int perm = static_cast<int>(flags & 3) + 1;
  if (SensorProto::FileAccess::AccessPerm_IsValid(perm)) {
    fa->set_perm(static_cast<SensorProto::FileAccess::AccessPerm>(perm));
  }
  return ev;
}

// Wall-clock nanoseconds since the epoch, the scale Parse uses for audit stamps.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Each map key must equal its entry's key field, since watch finds file rules by the record's key.
FileMap initFileMap(const std::string& rootPath) {
  FileMap m;
  m["qz-file-passwd"] = {"qz-file-passwd", Join(rootPath, "etc/passwd"), "w"};
  m["qz-file-shadow"] = {"qz-file-shadow", Join(rootPath, "etc/shadow"), "rw"};
  return m;
}

std::vector<std::string> auditRuleGen(const FileMap& files) {
  std::vector<std::string> lines = {
      "-a exit,always -S mprotect -F exit=0 -F a2>=4 -k qz-mprotect",
      // The type bits only: runtimes open raw sockets with SOCK_CLOEXEC or SOCK_NONBLOCK added.
      "-a exit,always -S socket -F a0=2 -F a1&=3 -F exit>=0 -k qz-socket",
      "-a exit,always -S socket -F a0=17 -F exit>=0 -k qz-socket6",
  };
  for (const auto& [key, rule] : files) {
    lines.push_back("-w " + rule.path + " -p " + rule.perm + " -F success=1 -k " + TrimQuotes(rule.key));
  }
  return lines;
}

runtime::Error writeCmds(const std::vector<std::string>& lines) {
  // Written beside and renamed over the old file: enable_audit.sh may read it at any time and
  // must never load half of it.
  const std::string next = std::string(kRulesFile) + ".new";
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return runtime::Error::FromErrno(errno, "open " + next);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  runtime::Error err = runtime::WriteAll(fd, runtime::AsBytes(text)).err;
  if (::close(fd) != 0 && !err) err = runtime::Error::FromErrno(errno, "close " + next);
  if (!err && ::rename(next.c_str(), kRulesFile) != 0) err = runtime::Error::FromErrno(errno, "rename " + next);
  // Any failure removes the temporary file, so no stray file is left beside the rules.
  if (err) ::unlink(next.c_str());
  return err;
}

std::optional<ForensicEvent> watch(const SensorProto::LinuxAudit& rec, const FileMap& files) {
  // The pid is required because watchers copies it into the process record.
  if (!rec.has_type() || rec.type() != SensorProto::LinuxAudit::SYSCALL || !rec.has_syscall() ||
      !rec.syscall().has_key() || !rec.syscall().has_pid()) {
    return std::nullopt;
  }
  const std::string& key = rec.syscall().key();
  if (key == "qz-mprotect") return memoryWatcher(rec);
  if (key == "qz-socket" || key == "qz-socket6") return socketWatcher(rec);
  if (auto it = files.find(key); it != files.end()) return fileWatcher(rec, it->second);
  return std::nullopt;
}

std::optional<SensorProto::ProcessInfo> watchers(std::string_view line, int64_t startNs, const FileMap& files) {
  SensorProto::LinuxAudit rec = Parse(line, startNs);
  std::optional<ForensicEvent> ev = watch(rec, files);
  if (!ev) return std::nullopt;
  // The timestamp is the stamp's digits joined, which is milliseconds for a three-digit fraction:
  // 1734180005.123 gives 1734180005123, so event_ts is 1734180005123000000 ns.
  ev->set_event_ts(rec.timestamp() * 1000000);
  SensorProto::ProcessInfo pi;
  pi.set_process_id(rec.syscall().pid());
  *pi.add_forensic_events() = std::move(*ev);
  return pi;
}

syslog::Monitor Run(const runtime::Context& ctx, const std::string& rootPath, const std::string& procPath,
                    const std::string& auditLog,
                    std::shared_ptr<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>> logPIs) {
  syslog::Monitor m;
  FileMap files = initFileMap(rootPath);
  if (writeCmds(auditRuleGen(files))) return m;
  // Taken after the rules are written; Parse drops older lines, so content already in the log
  // never produces records.
  const int64_t startNs = NowNs();
  tail::Tail t;
  if (runtime::Error err = tail::TailFile(ctx, auditLog, t)) {
    runtime::log::Print("TailFile " + err.Text());
    return m;
  }
  // files and procPath are copied into the task so they outlive Run; the tail is moved in so the
  // task can join its reader.
  m.tasks.push_back(runtime::Go("audit", [ctx, t = std::move(t), logPIs, startNs, files, procPath]() mutable {
    bool open = true;
    while (open) {
      std::optional<std::string> block = t.Lines->Recv(ctx.Token());
      if (!block) break;
      tail::ForEachLine(*block, [&](std::string_view line) {
        // After a failed Send the rest of the block is skipped, and the loop then ends.
        if (!open) return;
        if (std::optional<SensorProto::ProcessInfo> pi = watchers(line, startNs, files)) {
          // A process already gone keeps no thread group id; the arbiter drops its record.
          (void)process::ScanTgid(procPath + "/" + std::to_string(pi->process_id()), *pi);
          open = logPIs->Send(std::make_shared<SensorProto::ProcessInfo>(std::move(*pi)), ctx.Token());
        }
      });
    }
    // Waits for the tail's own task before this one returns.
    t.task.join();
  }));
  return m;
}

}  // namespace deep::audit
