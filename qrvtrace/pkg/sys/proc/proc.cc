/*
 * Reads files under a proc mount and parses what they hold: NUL-separated command lines, cgroup
 * lines and the container ID found in their paths, name-value status lines into typed fields of a
 * caller's record, and stat lines whose fields ProcessStatus parses on first use. FileSystem joins
 * each relative path below its mount point, so the same readers serve the process's own /proc,
 * checked once by FS(), and any other proc mount. The free parsers take text already read, so each
 * reader is a ReadFile call followed by one of them. Process identities hash the boot ID, read
 * once, with a pid and parent pid.
 */
#include "pkg/sys/proc/proc.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
// GCC 12 with sanitizers warns falsely inside <regex>'s std::function members.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

#include "pkg/log/log.h"
#include "runtime/strconv.h"
#include "runtime/text.h"
#include "runtime/strings.h"

namespace qrvtrace::sys::proc {

using deep::runtime::Fields;
using deep::runtime::Split;
using deep::runtime::Sprintf;
using deep::runtime::TrimSpace;

namespace {

// Built once on first call. The second group is the 64 hex digits of the ID; they must sit right
// after one of the three prefixes and be followed by the end of the path or by the scope suffix,
// so a longer or shorter run of digits does not match.
const std::regex& cgroupContainerRE() {
  static const std::regex re("^(/docker/|/kubepods/.*/|/system.slice/docker-)([[:xdigit:]]{64})(.scope|$)");
  return re;
}

// Splits at each newline; a final newline adds no empty line, while blank lines inside the text
// stay as empty views, e.g. "a\n\nb\n" gives "a", "", "b". The views point into the storage behind
// `text`.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Converts `value` into one scalar of type T.
template <class T>
Error setScalar(std::string_view value, T& dst) {
  using deep::runtime::ParseInt, deep::runtime::ParseUint;
  if constexpr (std::is_same_v<T, bool>) {
    return deep::runtime::ParseBool(value, dst);
  } else if constexpr (std::is_same_v<T, std::string>) {
    dst = std::string(value);
    return Error();
  } else if constexpr (std::is_same_v<T, double>) {
    std::string s(value);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The whole string must be consumed and in range: an empty value, trailing text such as
    // "1.5x", or an overflow all give the same invalid-syntax error.
    if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
      return Error::New("strconv.ParseFloat: parsing \"" + s + "\": invalid syntax");
    }
    dst = v;
    return Error();
  } else if constexpr (std::is_signed_v<T>) {
    // Values that do not fit the field are refused rather than cut to its width.
    int64_t v = 0;
    // Base 0 lets the prefix pick the base ("0x10" is 16, "010" is 8), and the bit size of T
    // bounds the value, so "70000" into a uint16_t fails as out of range.
    if (Error err = ParseInt(value, 0, 8 * sizeof(T), v)) return err;
    dst = static_cast<T>(v);
    return Error();
  } else {
    uint64_t v = 0;
    if (Error err = ParseUint(value, 0, 8 * sizeof(T), v)) return err;
    dst = static_cast<T>(v);
    return Error();
  }
}

// A scalar target takes the whole trimmed value.
template <class T>
Error setValueFromString(std::string_view, std::string_view value, T* dst) {
  return setScalar(value, *dst);
}

// A list target is filled from the value split at white-space runs; `dst` is replaced only when
// every piece converts, and a failing piece wraps its error with the name and index, e.g. "Uid[1]"
// for "1\tx".
template <class T>
Error setValueFromString(std::string_view name, std::string_view value, std::vector<T>* dst) {
  auto pieces = Fields(value);
  std::vector<T> out(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (Error err = setScalar(pieces[i], out[i])) {
      return Error::Wrap(err, Sprintf("%.*s[%zu]", static_cast<int>(name.size()), name.data(), i));
    }
  }
  *dst = std::move(out);
  return Error();
}

// Base 0 and 32 bits; any parse failure ends the process through the fatal log.
int64_t SignedField(const std::string& text, const char* what) {
  int64_t v = 0;
  if (Error err = deep::runtime::ParseInt(text, 0, 32, v)) log::Fatal(Sprintf("Couldn't parse %s: %s", what, err.Text().c_str()));
  return v;
}

// Like SignedField, but unsigned and 64 bits wide.
uint64_t UnsignedField(const std::string& text, const char* what) {
  uint64_t v = 0;
  if (Error err = deep::runtime::ParseUint(text, 0, 64, v)) log::Fatal(Sprintf("Couldn't parse %s: %s", what, err.Text().c_str()));
  return v;
}

}  // namespace

// Arguments end at each NUL. Parsing stops at the first empty argument or at a last piece with no
// NUL, so "ls\0\0/tmp\0" and "ls\0-l" both give only "ls".
std::vector<std::string> parseCommandLine(std::string_view data) {
  std::vector<std::string> args;
  for (;;) {
    size_t nul = data.find('\0');
    if (nul == std::string_view::npos || nul == 0) return args;
    args.emplace_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
}

// Each line is "ID:controllers:path" with a decimal ID. A line with fewer than two colons or a bad
// ID, a blank line inside the text included, ends the process. An empty controller list becomes
// one empty name.
std::vector<Cgroup> parseCgroups(std::string_view text) {
  std::vector<Cgroup> out;
  for (std::string_view line : SplitLines(text)) {
    auto parts = Split(line, ':');
    int64_t id = 0;
    if (parts.size() < 3 || deep::runtime::ParseInt(parts[0], 10, 64, id)) {
      log::Fatal("Couldn't parse cgroup line: " + std::string(line));
    }
    // A path may itself hold ':'; it is everything after the second one.
    std::string path(line.substr(parts[0].size() + parts[1].size() + 2));
    out.push_back(Cgroup{static_cast<int>(id), Split(parts[1], ','), std::move(path)});
  }
  return out;
}

// The first cgroup whose path matches decides; the result is empty when none does. The digits are
// returned as they appear, upper case included.
std::string containerIDFrom(const std::vector<Cgroup>& cgroups) {
  for (const Cgroup& c : cgroups) {
    std::smatch m;
    if (std::regex_search(c.Path, m, cgroupContainerRE())) return m[2].str();
  }
  return "";
}

// Lines without a colon, and names that no field asks for, are skipped. The first conversion error
// is returned at once: fields set by earlier lines keep their new values and later lines are never
// read.
Error parseProcessStatus(std::string_view text, std::span<const StatusField> dest) {
  for (std::string_view line : SplitLines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // The last field with the tag wins.
    for (size_t i = dest.size(); i-- > 0;) {
      if (dest[i].tag != name) continue;
      Error err = std::visit([&](auto* p) { return setValueFromString(name, value, p); }, dest[i].target);
      if (err) return err;
      break;
    }
  }
  return Error();
}

// The command name may itself hold spaces and parentheses, so it is taken between the first '('
// and the last ')'. The output is the pid, the name, then the white-space fields after the name:
// "42 (a) b) S 7" gives "42", "a) b", "S", "7". An empty result means no usable parentheses.
std::vector<std::string> statFields(std::string_view text) {
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  std::string_view first = text.substr(0, open);
  while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
  std::vector<std::string> out = {std::string(first), std::string(text.substr(open + 1, close - open - 1))};
  for (std::string_view f : Fields(text.substr(close + 1))) out.emplace_back(f);
  return out;
}

// After the boot ID bytes come the pid and the ppid as four bytes each, least significant first
// whatever the host byte order. Each digest byte becomes two hex digits, high nibble first.
std::string deriveUniqueID(std::string_view bootID, int pid, int ppid) {
  unsigned char buf[8];
  for (int i = 0; i < 4; ++i) {
    buf[i] = static_cast<unsigned char>(static_cast<uint32_t>(pid) >> (8 * i));
    buf[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(ppid) >> (8 * i));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, bootID.data(), bootID.size()) == 1 &&
                  EVP_DigestUpdate(ctx, buf, sizeof buf) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // Any failed step, allocation included, ends the process rather than returning a partial ID.
  if (!ok) log::Fatal("SHA-256 unavailable");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The "/" prefix makes normalising stop ".." at the root: "../etc/x" becomes "/etc/x", then
// "etc/x" below the mount point, giving "/proc/etc/x".
std::string FileSystem::path(std::string_view rel) const {
  std::string abs = "/";
  abs += rel;
  std::filesystem::path p = std::filesystem::path(abs).lexically_normal();
  return (std::filesystem::path(MountPoint) / p.relative_path()).string();
}

std::pair<int, Error> FileSystem::Open(std::string_view rel) const {
  const std::string p = path(rel);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // The error text names the full joined path.
  if (fd < 0) return {-1, Error::FromErrno(errno, "open " + p)};
  return {fd, Error()};
}

std::pair<std::string, Error> FileSystem::ReadFile(std::string_view rel) const {
  auto [fd, err] = Open(rel);
  if (err) return {"", err};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. After a successful open, the descriptor is closed
    // on every return path.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error rerr = Error::FromErrno(errno, "read " + path(rel));
      ::close(fd);
      return {"", rerr};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), Error()};
}

// Any read error gives an empty list, the same as an empty command line.
std::vector<std::string> FileSystem::CommandLine(int pid) const {
  auto [data, err] = ReadFile(Sprintf("%d/cmdline", pid));
  if (err) return {};
  return parseCommandLine(data);
}

std::pair<std::vector<Cgroup>, Error> FileSystem::Cgroups(int pid) const {
  auto [text, err] = ReadFile(Sprintf("%d/cgroup", pid));
  if (err) return {{}, err};
  return {parseCgroups(text), Error()};
}

std::pair<std::string, Error> FileSystem::ContainerID(int pid) const {
  auto [cgroups, err] = Cgroups(pid);
  if (err) return {"", err};
  // The cgroup listing is built only when trace logging is on.
  if (log::V(log::kTrace)) {
    std::string list;
    for (const Cgroup& c : cgroups) {
      std::string ctl;
      for (const std::string& n : c.Controllers) {
        if (!ctl.empty()) ctl += ' ';
        ctl += n;
      }
      list += Sprintf("%s{ID:%d Controllers:[%s] Path:%s}", list.empty() ? "" : " ", c.ID, ctl.c_str(), c.Path.c_str());
    }
    log::Verbose(log::kTrace, Sprintf("pid:%d cgroups:[%s]", pid, list.c_str()));
  }
  return {containerIDFrom(cgroups), Error()};
}

Error FileSystem::ReadProcessStatus(int pid, int tid, std::span<const StatusField> dest) const {
  // A thread other than the leader has its status under the leader's task directory.
  auto [text, err] = ReadFile(pid == tid ? Sprintf("%d/status", pid) : Sprintf("%d/task/%d/status", pid, tid));
  if (err) return err;
  return parseProcessStatus(text, dest);
}

// A file that cannot be read gives nullopt. A stat line without usable parentheses gives an object
// with no fields, and its getters then end the process.
std::optional<ProcessStatus> FileSystem::Stat(int pid) const {
  auto [text, err] = ReadFile(Sprintf("%d/stat", pid));
  if (err) return std::nullopt;
  return ProcessStatus(statFields(text));
}

std::string FileSystem::UniqueID(int pid) const {
  auto st = Stat(pid);
  if (!st) return "";
  return st->UniqueID();
}

// `n` counts from 1, as the stat line's fields are numbered; fewer than `n` fields ends the
// process.
const std::string& ProcessStatus::field(size_t n, const char* what) {
  if (statFields.size() < n) log::Fatal(Sprintf("Couldn't parse %s: missing stat field %zu", what, n));
  return statFields[n - 1];
}

// Each getter parses its field on first use and caches it. Zero or empty marks the field as not
// yet parsed, so a field whose true value is zero is parsed again on each call.
int ProcessStatus::PID() {
  if (pid == 0) pid = static_cast<int>(SignedField(field(1, "PID"), "PID"));
  return pid;
}

const std::string& ProcessStatus::Command() {
  if (comm.empty()) comm = field(2, "comm");
  return comm;
}

int ProcessStatus::ParentPID() {
  if (ppid == 0) ppid = static_cast<int>(SignedField(field(4, "PPID"), "PPID"));
  return ppid;
}

uint64_t ProcessStatus::StartTime() {
  if (startTime == 0) startTime = UnsignedField(field(22, "starttime"), "starttime");
  return startTime;
}

uint64_t ProcessStatus::StartStack() {
  if (startStack == 0) startStack = UnsignedField(field(28, "startstack"), "startstack");
  return startStack;
}

const std::string& ProcessStatus::UniqueID() {
  // Derived from the pid and the parent pid together with the boot ID; the start time takes no
  // part.
  if (uniqueID.empty()) uniqueID = DeriveUniqueID(PID(), ParentPID());
  return uniqueID;
}

// Built once, as a function-local static. It refuses a /proc that is missing, is not a directory,
// or whose self link does not name this process's pid.
const FileSystem& FS() {
  static const FileSystem fs = [] {
    struct stat st;
    if (::stat("/proc", &st) != 0) log::Fatal("/proc not found");
    if (!S_ISDIR(st.st_mode)) log::Fatal("/proc not a directory");
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self", ec);
    if (ec) log::Fatal("couldn't read /proc/self");
    int64_t pid = 0;
    if (deep::runtime::ParseInt(self.filename().string(), 10, 64, pid)) {
      log::Fatal(Sprintf("Couldn't parse %s as pid", self.filename().c_str()));
    }
    if (pid != ::getpid()) log::Fatal(Sprintf("/proc/self points to wrong pid: %lld", static_cast<long long>(pid)));
    return FileSystem{"/proc"};
  }();
  return fs;
}

std::pair<std::string, Error> ReadFile(std::string_view rel) { return FS().ReadFile(rel); }

// Read once and trimmed of surrounding white space; a failed read ends the process.
const std::string& BootID() {
  static const std::string id = [] {
    auto [text, err] = ReadFile("sys/kernel/random/boot_id");
    if (err) log::Fatal(err.Text());
    return std::string(TrimSpace(text));
  }();
  return id;
}

std::string DeriveUniqueID(int pid, int ppid) { return deriveUniqueID(BootID(), pid, ppid); }

}  // namespace qrvtrace::sys::proc
