/*
 * Reads one process directory of the proc file system into a ProcessInfo, one reader per file:
 * stat, cmdline, the owner, the exe link, the attr files with capabilities, and status for the
 * thread group. ParseProcess runs them in a fixed order. The stat name is set before cmdline may
 * replace it, and the pid is set before the capability lookup needs it. Each thread keeps one path
 * buffer and one read buffer, shared by all the readers. A view returned by ReadUpTo therefore
 * lasts only until that thread's next read, and every reader copies it into the record first.
 */
#include "unix/procfs/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>

#include "unix/lowlevel/capabilities/capabilities.h"
#include "unix/lowlevel/file/file.h"
#include "unix/lowlevel/systime/systime.h"
#include "unix/strtoptr/strtoptr.h"

namespace deep::process {
namespace {

// Read caps per file. kStatPositions is 23 because the highest stat position read below is 22, the
// virtual size.
constexpr size_t kMaxStatSize = 64 * 1024;
constexpr size_t kMaxCmdline = 4096;
constexpr size_t kMaxAttrSize = 64 * 1024;
constexpr size_t kStatusLine = 4096;
constexpr size_t kStatPositions = 23;

// `dir` joined with `file`, in this thread's path buffer (kept between calls: no allocation).
const std::string& Join(const std::string& dir, const char* file) {
  // The returned reference is overwritten by the next Join on the same thread. Callers pass it
  // straight into one call and never keep it.
  thread_local std::string path;
  path.assign(dir).append(1, '/').append(file);
  return path;
}

// At most `limit` bytes of `path`, in this thread's read buffer: the view lasts until the
// thread's next read. Proc's files hand their whole text to one read that has room for it, and
// so do regular files, so a read that leaves room ends the file without another call.
runtime::Error ReadUpTo(const std::string& path, size_t limit, std::string_view& out) {
  thread_local std::string buf;
  // The buffer only grows, so a later, smaller limit reuses its room. Still, at most `limit` bytes
  // are read, since `limit` and not the buffer size is passed to read.
  if (buf.size() < limit) buf.resize(limit);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Error::FromErrno(errno, "open " + path);
  ssize_t n;
  // A read broken by a signal before it got any data is retried rather than reported.
  do {
    n = ::read(fd, buf.data(), limit);
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the read's errno is saved first.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return runtime::Error::FromErrno(read_errno, "read " + path);
  // An empty file gives an empty view and no error. The view points into `buf`, so any later
  // ReadUpTo on this thread invalidates it.
  out = std::string_view(buf.data(), static_cast<size_t>(n));
  return runtime::Error();
}

ProcessInfo::ProcState StateOf(std::string_view letter) {
  // Only a single letter maps to a state. Other letters, such as 'I', fall to UNKNOWN_STATE.
  if (letter.size() != 1) return ProcessInfo::UNKNOWN_STATE;
  switch (letter[0]) {
    case 'R': return ProcessInfo::RUNNING;
    case 'S': return ProcessInfo::SLEEPING;
    case 'D': return ProcessInfo::UNINTERRUPTIBLE_WAIT;
    case 'Z': return ProcessInfo::ZOMBIE;
    case 'T':
    case 't': return ProcessInfo::TRACED_OR_STOPPED;
    case 'x':
    case 'X': return ProcessInfo::DEAD;
    default: return ProcessInfo::UNKNOWN_STATE;
  }
}

// Ticks of the clock in nanoseconds; an overflow is an error, not a wrapped value.
runtime::Error TicksToNanos(uint64_t ticks, int64_t& ns) {
  // The product is checked against the int64_t destination, so a result above INT64_MAX counts as
  // overflow even though the factors are unsigned. With a period of 10,000,000 ns, 50 ticks give
  // 500,000,000 ns.
  if (__builtin_mul_overflow(ticks, static_cast<uint64_t>(systime::tickPeriod), &ns)) {
    return runtime::Error::New("stat: clock ticks out of range: " + std::to_string(ticks));
  }
  return runtime::Error();
}

// `pos` must be below f.size(). parseStatFields guarantees at least 23 fields, so positions 0 to
// 22 are in range.
runtime::Error Number(const std::vector<std::string_view>& f, size_t pos, uint64_t& v) {
  if (runtime::Error err = strtoptr::PbUint64(f[pos], v)) {
    return runtime::Error::Wrap(err, "stat position " + std::to_string(pos));
  }
  return runtime::Error();
}

}  // namespace

// The name runs from the first '(' to the last ')', so blanks and parentheses inside it cannot
// split it. For example, "42 (a) (b c) S ..." gives "42", "(a) (b c)", "S", and so on. Every field
// is a view into `text` and must not outlive it.
runtime::Error parseStatFields(std::string_view text, std::vector<std::string_view>& fields) {
  fields.clear();
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  // This rejects a line with no parentheses, and one with them reversed, such as "42 )x( S".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return runtime::Error::New("stat: no process name in parentheses");
  }
  auto words = [&fields](std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
      const size_t b = i;
      while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
      if (i > b) fields.push_back(s.substr(b, i - b));
    }
  };
  words(text.substr(0, open));
  fields.push_back(text.substr(open, close - open + 1));
  words(text.substr(close + 1));
  if (fields.size() < kStatPositions) {
    return runtime::Error::New("stat: " + std::to_string(fields.size()) + " fields, fewer than 23");
  }
  return runtime::Error();
}

runtime::Error SetStatFields(const std::string& dir, ProcessInfo& info) {
  std::string_view text;
  if (runtime::Error err = ReadUpTo(Join(dir, "stat"), kMaxStatSize, text)) return err;
  // The views point into the thread's read buffer, so they are valid only until the next ReadUpTo
  // on this thread.
  thread_local std::vector<std::string_view> f;  // its room kept between calls
  if (runtime::Error err = parseStatFields(text, f)) return err;
  // A command string already in the record wins. Otherwise the stat name is stored with its
  // parentheses, for example "(x y)".
  if (!info.has_command_string()) info.set_command_string(std::string(f[1]));
  info.set_state(StateOf(f[2]));
  uint64_t tty, session, pid, ppid;
  // Positions used: 0 pid, 3 parent pid, 5 session, 6 tty, 13 and 14 user and system ticks, 21
  // start ticks, 22 virtual size in bytes.
  if (runtime::Error err = Number(f, 6, tty)) return err;
  info.set_tty_nr(static_cast<uint32_t>(tty));
  if (runtime::Error err = Number(f, 5, session)) return err;
  info.set_session_id(static_cast<uint32_t>(session));
  if (runtime::Error err = Number(f, 0, pid)) return err;
  info.set_process_id(static_cast<uint32_t>(pid));
  if (runtime::Error err = Number(f, 3, ppid)) return err;
  info.set_parent_process_id(static_cast<uint32_t>(ppid));

  uint64_t utime, stime, vsize, ticks;
  if (runtime::Error err = Number(f, 13, utime)) return err;
  if (runtime::Error err = Number(f, 14, stime)) return err;
  int64_t cpu_ns;
  // An unsigned sum that wrapped comes out smaller than one of its terms. That is caught here,
  // before the sum is turned into time.
  if (utime + stime < utime) return runtime::Error::New("stat: cpu time out of range");
  if (runtime::Error err = TicksToNanos(utime + stime, cpu_ns)) return err;
  // Nanoseconds divided by 1000 give microseconds. For example, 30 + 20 ticks of 10 ms give
  // 500,000 us.
  info.set_cpu_usage_us(static_cast<uint64_t>(cpu_ns / 1000));
  if (runtime::Error err = Number(f, 22, vsize)) return err;
  // Bytes to KiB, rounded down: 10,485,760 gives 10,240.
  info.set_memory_usage_kb(vsize / 1024);

  if (runtime::Error err = Number(f, 21, ticks)) return err;
  int64_t since_boot;
  if (runtime::Error err = TicksToNanos(ticks, since_boot)) return err;
  int64_t up = 0;
  if (runtime::Error err = systime::GetUptimeSecs(up)) return err;
  // The start is the systime base plus the start offset. It is floored to whole seconds, so
  // start_time_usec always ends in six zeros.
  const auto start = systime::startTime + std::chrono::nanoseconds(since_boot);
  const int64_t start_secs =
      std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
  info.set_start_time_usec(static_cast<uint64_t>(start_secs) * 1000000);
  // A process younger than the uptime's whole-second cut would have a negative age: 0.
  const int64_t age = up * 1000000000 - since_boot;
  info.set_uptime_usec(age > 0 ? static_cast<uint64_t>(age / 1000) : 0);

  // The key is set only after every stat value has parsed. A malformed stat therefore leaves
  // has_key() false, while the fields set earlier stay.
  auto* key = info.mutable_key();
  key->set_part1(pid);
  key->set_part2(ticks);
  return runtime::Error();
}

void SetCommandString(const std::string& dir, ProcessInfo& info) {
  std::string_view raw;
  // A read error and an empty file are treated alike: the record keeps its name from stat.
  if (ReadUpTo(Join(dir, "cmdline"), kMaxCmdline, raw) || raw.empty()) return;
  // The size is passed explicitly, so the NULs between arguments are kept. One read caps the text
  // at kMaxCmdline bytes.
  info.set_command_string(raw.data(), raw.size());
}

runtime::Error SetUID(const std::string& dir, ProcessInfo& info) {
  uint32_t uid;
  if (runtime::Error err = file::GetUID(dir, uid)) return err;
  info.set_uid(uid);
  return runtime::Error();
}

runtime::Error SetExecFileAttr(fileattr::Cache* cache, const std::string& dir, bool wantHash,
                               ProcessInfo& info) {
  // The exe link is resolved through the cache. `link` is empty when it could not be read, as for
  // a zombie.
  fileattr::Result r = fileattr::Get(cache, Join(dir, "exe"), wantHash);
  if (r.attr) {
    *info.mutable_file_attr() = *r.attr;  // the cache keeps its own
  } else {
    info.clear_file_attr();
  }
  info.set_exec_path(std::move(r.link));
  // exec_path and file_attr are settled before the error is returned, so a caller that ignores the
  // error still gets a consistent record.
  return r.err;
}

bool HasProcessAttrs(const std::string& procPath) {
  // The probe opens the proc root's own "self/attr/current", not a given process's file.
  const int fd = ::open(Join(procPath, "self/attr/current").c_str(), O_RDONLY | O_CLOEXEC);
  // When the file cannot be opened the answer is unknown, and the attr files are still read.
  if (fd < 0) return true;
  char c;
  // Only a failed read with EINVAL means the attributes are absent. Any other result, a successful
  // read included, counts as present.
  const bool invalid = ::read(fd, &c, 1) < 0 && errno == EINVAL;
  ::close(fd);
  return !invalid;
}

namespace {

runtime::Error setLinuxAttr(const std::string& dir, bool readFiles, ProcessInfo& info) {
  // The check runs before mutable_linux_attr, so a record without a pid is left with no linux_attr
  // at all.
  if (!info.has_process_id()) return runtime::Error::New("missing process pid");
  auto* attr = info.mutable_linux_attr();
  // Clearing first means fields from an earlier fill of the same record cannot survive a read that
  // now fails.
  attr->Clear();
  std::string_view text;
  // A false Error means success. The text is copied into the record before the next ReadUpTo
  // reuses the buffer for attr/prev.
  if (readFiles && !ReadUpTo(Join(dir, "attr/current"), kMaxAttrSize, text)) {
    attr->set_linux_attr_current(text.data(), text.size());
  }
  if (readFiles && !ReadUpTo(Join(dir, "attr/prev"), kMaxAttrSize, text)) {
    attr->set_linux_attr_prev(text.data(), text.size());
  }
  capabilities::Capabilities caps;
  // Capabilities are looked up by pid, not through `dir`. A failed lookup just leaves the three
  // masks unset.
  if (!capabilities::Get(static_cast<int32_t>(info.process_id()), caps)) {
    attr->set_caps_eff(caps.Effective);
    attr->set_caps_prm(caps.Permitted);
    attr->set_caps_inh(caps.Inheritable);
  }
  return runtime::Error();
}

}  // namespace

runtime::Error SetLinuxAttr(const std::string& dir, ProcessInfo& info) { return setLinuxAttr(dir, true, info); }

runtime::Error ScanTgid(const std::string& dir, ProcessInfo& info) {
  const std::string path = dir + "/status";
  // The "e" mode opens the file close-on-exec, matching the O_CLOEXEC used by the other readers.
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return runtime::Error::FromErrno(errno, "open " + path);
  char buf[kStatusLine];
  runtime::Error err;
  for (;;) {
    // fgets returns at most kStatusLine - 1 bytes per call. A longer line arrives in pieces, and
    // only pieces that begin with "Tgid" are examined.
    if (std::fgets(buf, sizeof buf, f) == nullptr) {
      // Reaching the end without a Tgid line is not an error, and thread_group_id stays unset.
      if (std::ferror(f)) err = runtime::Error::FromErrno(errno, "read " + path);
      break;
    }
    std::string_view line(buf);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (!line.starts_with("Tgid")) continue;
    // ":[[:space:]]*(\d+)", at the first colon that has digits after it.
    std::string_view digits;
    // Colons are tried in turn until one is followed by blanks and then digits. For "Tgid:\t1234",
    // the colon at index 4 gives "1234".
    for (size_t at = line.find(':'); at != std::string_view::npos && digits.empty(); at = line.find(':', at + 1)) {
      size_t i = at + 1;
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t e = i;
      while (e < line.size() && line[e] >= '0' && line[e] <= '9') ++e;
      digits = line.substr(i, e - i);
    }
    if (digits.empty()) {
      err = runtime::Error::New("bad match: " + std::string(line));
      break;
    }
    uint32_t tgid;
    // Only the first Tgid line is used. The field is set with whatever PbUint32 produced, and its
    // error is returned alongside it.
    err = strtoptr::PbUint32(digits, tgid);
    info.set_thread_group_id(tgid);
    break;
  }
  std::fclose(f);
  return err;
}

// Only stat, uid and the pid are required. Failures of the exe and attr readers are ignored, and
// cmdline cannot fail.
runtime::Error Parser::ParseProcess(const std::string& dir, ProcessInfo& info) const {
  if (runtime::Error err = SetStatFields(dir, info)) return err;
  SetCommandString(dir, info);
  if (runtime::Error err = SetUID(dir, info)) return err;
  (void)SetExecFileAttr(FileAttrCache, dir, true, info);  // exec_path says what could be read
  (void)setLinuxAttr(dir, ReadAttrFiles, info);           // the pid is set by now
  // Without a loaded socket cache, the record says explicitly that it has no socket data.
  if (NetCache == nullptr || !NetCache->Loaded()) {
    info.set_net_comm_info_included(false);
    return runtime::Error();
  }
  std::vector<net::Record> sockets;
  // The lookup returning false means success. On failure, the socket fields are all left unset.
  if (!NetCache->GetProcNetCommInfo(dir, sockets)) {
    for (const net::Record& s : sockets) *info.add_net_comm_info() = *s;
    info.set_total_net_comm_infos(static_cast<uint32_t>(sockets.size()));
    info.set_net_comm_info_included(true);
  }
  return runtime::Error();
}

}  // namespace deep::process
