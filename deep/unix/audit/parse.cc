/*
 * Turns one audit log line into a LinuxAudit record. Parse cuts off the enriched tail and splits
 * the rest into fields. It reads an optional node=, then the type= and the
 * msg=audit(secs.frac:id): stamp, drops records older than startNs, and hands the remaining fields
 * to the parser for the record type. Each type parser fills its sub-message from key=value fields
 * through ForEachToken and stores it only if every field has that form; unknown keys are ignored.
 * Errors are logged through Where, which names the record's type and stamp but no field value.
 */
#include "unix/audit/parse.h"

#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/log.h"
#include "unix/syslog/parse.h"

namespace deep::audit {
namespace {

using SensorProto::LinuxAudit;

constexpr int64_t kNsPerSec = 1000000000;
// auditd's enriched format appends the interpreted fields after this separator.
constexpr char kEnrichedSeparator = '\x1d';

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The value of one hex digit of either case, or -1, which every caller checks.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// What the error logs may name of a line: its type and stamp, never a value.
struct Where {
  // Both views point into the line passed to Parse, so a Where must not outlive that line.
  std::string_view type = "?";
  std::string_view stamp = "?";
  void Log(std::string_view what) const {
    runtime::log::Print("audit: " + std::string(what) + " in record type=" + std::string(type) +
                        " " + std::string(stamp));
  }
};

struct Token {
  std::string_view key;
  std::string_view value;
};

// key=value split at the first "=", so values holding "=" parse; both parts must be non-empty.
bool tokenSplit(std::string_view field, Token& t) {
  // Example: "a=b=c" gives key a and value "b=c"; "=x", "x=" and "x" are rejected.
  size_t eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == field.size()) return false;
  t = {field.substr(0, eq), field.substr(eq + 1)};
  return true;
}

// Calls f(key, value) for each field until f returns false; false, logged, at the first field
// that is not key=value.
template <class F>
bool ForEachToken(const Where& w, const std::vector<std::string_view>& fields, F f) {
  for (std::string_view field : fields) {
    Token t;
    if (!tokenSplit(field, t)) {
      w.Log("unsupported token");
      return false;
    }
    // A stop requested by f still returns true, so the caller keeps what it set before the stop.
    if (!f(t.key, t.value)) break;
  }
  return true;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // Two digits per byte: "6869" gives "hi"; an odd length or any non-hex digit gives nothing.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A quoted value loses its quotes; the others are as written.
std::string Text(std::string_view v) {
  // Only a value that starts with a quote is stripped, and then every quote at either end goes; a
  // value with a quote only at its end stays as written.
  if (!v.empty() && v.front() == '"') {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  }
  return std::string(v);
}

// A name the kernel may hex-encode: it writes names holding blanks, quotes or control
// characters as unquoted hex digits.
std::string Name(std::string_view v) {
  // Any unquoted value of even length made only of hex digits is decoded; other unquoted values,
  // and quoted ones, go through Text.
  if (!v.empty() && v.front() != '"') {
    if (std::optional<std::string> decoded = HexDecode(v)) return *decoded;
  }
  return Text(v);
}

template <class T>
bool Number(std::string_view v, int base, T& out) {
  T n{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  // The whole text must be consumed, so "12x", an empty value or one too large for T fails; a
  // leading '-' is refused for unsigned T.
  bool ok = !v.empty() && ec == std::errc() && p == v.data() + v.size() &&
            (std::is_signed_v<T> || v[0] != '-');
  out = ok ? n : T{};
  return ok;
}

// Sets a numeric field; a bad value is logged and leaves 0.
template <class T, class Setter>
void SetNumber(const Where& w, std::string_view v, int base, Setter set) {
  T n;
  // The setter runs even after a failure, so the field is present with the value 0 rather than
  // absent.
  if (!Number(v, base, n)) w.Log("bad number");
  set(n);
}

bool parseSYSCALL(const Where& w, const std::vector<std::string_view>& fields, LinuxAudit& rec) {
  SensorProto::SyscallEvent ev;
  // arch and a0 to a3 are read as hex and the other numbers as decimal; exit is signed, so a
  // negative return parses.
  bool ok = ForEachToken(w, fields, [&](std::string_view k, std::string_view v) {
    if (k == "arch") SetNumber<uint64_t>(w, v, 16, [&](uint64_t n) { ev.set_arch(n); });
    else if (k == "syscall") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_syscall(n); });
    else if (k == "success") {
      // A success value other than yes or no is logged and leaves the field unset.
      if (v == "yes") ev.set_success(true);
      else if (v == "no") ev.set_success(false);
      else w.Log("bad success value");
    } else if (k == "exit") SetNumber<int32_t>(w, v, 10, [&](int32_t n) { ev.set_exit_code(n); });
    else if (k == "a0") SetNumber<uint64_t>(w, v, 16, [&](uint64_t n) { ev.set_arg0(n); });
    else if (k == "a1") SetNumber<uint64_t>(w, v, 16, [&](uint64_t n) { ev.set_arg1(n); });
    else if (k == "a2") SetNumber<uint64_t>(w, v, 16, [&](uint64_t n) { ev.set_arg2(n); });
    else if (k == "a3") SetNumber<uint64_t>(w, v, 16, [&](uint64_t n) { ev.set_arg3(n); });
    else if (k == "items") SetNumber<uint64_t>(w, v, 10, [&](uint64_t n) { ev.set_items(n); });
    else if (k == "pid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_pid(n); });
    else if (k == "ppid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_ppid(n); });
    else if (k == "auid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_auid(n); });
    else if (k == "uid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_uid(n); });
    else if (k == "gid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_gid(n); });
    else if (k == "euid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_euid(n); });
    else if (k == "suid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_suid(n); });
    else if (k == "fsuid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_fsuid(n); });
    else if (k == "egid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_egid(n); });
    else if (k == "sgid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_sgid(n); });
    else if (k == "fsgid") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_fsgid(n); });
    else if (k == "tty") ev.set_terminal(Text(v));
    else if (k == "ses") SetNumber<uint64_t>(w, v, 10, [&](uint64_t n) { ev.set_session(n); });
    else if (k == "comm") ev.set_command(Name(v));
    else if (k == "exe") ev.set_path_to_exe(Name(v));
    else if (k == "subj") ev.set_subj(Text(v));
    else if (k == "key") ev.set_key(Text(v));
    return true;
  });
  // A field without "=" anywhere leaves the record with no syscall part, which watch treats as no
  // event.
  if (ok) *rec.mutable_syscall() = std::move(ev);
  return ok;
}

bool parseEXECVE(const Where& w, const std::vector<std::string_view>& fields, LinuxAudit& rec) {
  SensorProto::ExecveEvent ev;
  bool ok = ForEachToken(w, fields, [&](std::string_view k, std::string_view v) {
    if (k == "argc") {
      uint32_t n;
      // A bad argc stops the remaining fields, yet the event is still stored with the fields read
      // before it, since ForEachToken returns true.
      if (!Number(v, 10, n)) {
        w.Log("bad argc");
        return false;
      }
      ev.set_argc(n);
    } else if (k == "a0") ev.set_arg0(Text(v));
    else if (k == "a1") ev.set_arg1(Text(v));
    else if (k == "a2") ev.set_arg2(Text(v));
    else if (k == "a3") ev.set_arg3(Text(v));
    else if (k == "a4") ev.set_arg4(Text(v));
    return true;
  });
  if (ok) *rec.mutable_execve() = std::move(ev);
  return ok;
}

bool parseCWD(const Where& w, const std::vector<std::string_view>& fields, LinuxAudit& rec) {
  SensorProto::CWDEvent ev;
  bool ok = ForEachToken(w, fields, [&](std::string_view k, std::string_view v) {
    if (k == "cwd") ev.set_cwd(Name(v));
    return true;
  });
  if (ok) *rec.mutable_cwd() = std::move(ev);
  return ok;
}

bool parsePATH(const Where& w, const std::vector<std::string_view>& fields, LinuxAudit& rec) {
  SensorProto::PathEvent ev;
  bool ok = ForEachToken(w, fields, [&](std::string_view k, std::string_view v) {
    if (k == "item") SetNumber<uint32_t>(w, v, 10, [&](uint32_t n) { ev.set_item(n); });
    else if (k == "name") ev.set_name(Name(v));
    else if (k == "inode") SetNumber<uint64_t>(w, v, 10, [&](uint64_t n) { ev.set_inode(n); });
    else if (k == "dev") ev.set_dev(Text(v));
    else if (k == "mode") ev.set_mode(Text(v));
    else if (k == "ouid") SetNumber<uint64_t>(w, v, 10, [&](uint64_t n) { ev.set_ouid(n); });
    else if (k == "ogid") SetNumber<uint64_t>(w, v, 10, [&](uint64_t n) { ev.set_ogid(n); });
    else if (k == "rdev") ev.set_rdev(Text(v));
    else if (k == "obj") ev.set_obj(Text(v));
    else if (k == "nametype") ev.set_nametype(Text(v));
    else if (k == "objtype") ev.set_objtype(Text(v));
    return true;
  });
  if (ok) *rec.mutable_path() = std::move(ev);
  return ok;
}

// Byte n of the kernel's socket address, written as hex: the two digits at 2n.
bool Byte(std::string_view hex, size_t n, uint32_t& out) {
  // Needs both digits inside the text; false when the byte lies past the end or a digit is not
  // hex.
  if (2 * n + 2 > hex.size()) return false;
  int hi = HexDigit(hex[2 * n]), lo = HexDigit(hex[2 * n + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint32_t>(hi * 16 + lo);
  return true;
}

void DecodeSaddr(const Where& w, std::string_view hex, SensorProto::SockaddrEvent& ev) {
  uint32_t lo, hi;
  // The family is two bytes with the low byte first: text starting "0200" gives 2 + 256 * 0 = 2.
  if (!Byte(hex, 0, lo) || !Byte(hex, 1, hi)) {
    w.Log("socket family string error");
    return;
  }
  const uint32_t family = lo + 256 * hi;
  // Only the families the record type names; the others keep the raw text below.
  if (SensorProto::SockaddrEvent::FamilyType_IsValid(static_cast<int>(family))) {
    ev.set_type(static_cast<SensorProto::SockaddrEvent::FamilyType>(family));
  }
  uint32_t b2, b3;
  switch (family) {
    case 1: {
      // The path is the hex after the family, cut at the first NUL byte; odd-length or non-hex
      // text is logged and leaves no path.
      std::optional<std::string> path = hex.size() >= 4 ? HexDecode(hex.substr(4)) : std::string();
      if (!path) {
        w.Log("socket path error");
        return;
      }
      ev.set_path(path->substr(0, path->find('\0')));
      return;
    }
    case 2:
      // Port bytes 2 and 3 with the high byte first: "0050" there gives 80.
      if (Byte(hex, 2, b2) && Byte(hex, 3, b3)) ev.set_port_num(b2 * 256 + b3);
      if (hex.size() >= 16) {
        uint32_t ip;
        // The eight hex digits at offset 8 are read as one number in the order written: "7f000001"
        // gives 0x7f000001.
        if (Number(hex.substr(8, 8), 16, ip)) {
          ev.set_dest_ip(ip);
        } else {
          w.Log("saddr destIP error");
        }
      }
      return;
    case 10:
      if (Byte(hex, 2, b2) && Byte(hex, 3, b3)) ev.set_port_num(b2 * 256 + b3);
      // The 32 hex digits from offset 16 are kept as text, and only when all 48 digits are there.
      if (hex.size() >= 48) ev.set_dest_ip6(std::string(hex.substr(16, 32)));
      return;
    case 16: {
      // Bytes 4 to 7 with the low byte first; short or non-hex text returns with no pid set.
      uint32_t pid = 0, b;
      for (size_t i = 0; i < 4; ++i) {
        if (!Byte(hex, 4 + i, b)) return;
        pid |= b << (8 * i);
      }
      ev.set_pid(pid);
      return;
    }
    case 17:
      // Everything after the four family digits is kept as text.
      ev.set_rest(std::string(hex.substr(std::min<size_t>(4, hex.size()))));
      return;
    default:
      ev.set_saddr(std::string(hex));
  }
}

bool parseSOCKADDR(const Where& w, const std::vector<std::string_view>& fields, LinuxAudit& rec) {
  SensorProto::SockaddrEvent ev;
  bool ok = ForEachToken(w, fields, [&](std::string_view k, std::string_view v) {
    if (k == "saddr") DecodeSaddr(w, v, ev);
    return true;
  });
  if (ok) *rec.mutable_sockaddr() = std::move(ev);
  return ok;
}

using RecordParser = bool (*)(const Where&, const std::vector<std::string_view>&, LinuxAudit&);

// Record types without a parser keep only node, type, stamp and id.
RecordParser LookupParser(std::string_view type) {
  if (type == "SYSCALL") return parseSYSCALL;
  if (type == "SOCKADDR") return parseSOCKADDR;
  if (type == "EXECVE") return parseEXECVE;
  if (type == "CWD") return parseCWD;
  if (type == "PATH") return parsePATH;
  return nullptr;
}

}  // namespace

LinuxAudit Parse(std::string_view line, int64_t startNs) {
  LinuxAudit rec;
  Where w;
  // The enriched part after the separator is never parsed; with no separator the whole line is
  // used.
  std::vector<std::string_view> fields = syslog::Fields(line.substr(0, line.find(kEnrichedSeparator)));
  if (fields.empty()) {
    w.Log("empty line");
    return rec;
  }
  size_t at = 0;
  Token t;
  if (!tokenSplit(fields[at], t)) {
    w.Log("unsupported first token");
    return rec;
  }
  // node= is optional; a line that ends right after it yields a record with only the node.
  if (t.key == "node") {
    rec.set_node(std::string(t.value));
    if (++at == fields.size()) return rec;
    if (!tokenSplit(fields[at], t)) {
      w.Log("unsupported type token");
      return rec;
    }
  }
  // The type token: type=SYSCALL.
  w.type = t.value;
  LinuxAudit::RecordType type;
  // A type name the enum does not know leaves type unset, but w.type still carries the name for
  // LookupParser and the logs.
  if (LinuxAudit::RecordType_Parse(std::string(t.value), &type)) rec.set_type(type);
  if (++at == fields.size()) return rec;
  // The stamp: msg=audit(1500000000.123:4567):
  std::string_view stamp = fields[at];
  w.stamp = stamp;
  std::vector<std::string_view> runs;
  // Collects the digit runs of the stamp: "msg=audit(1500000000.123:4567):" gives 1500000000, 123
  // and 4567; anything but exactly three runs is an error.
  for (size_t i = 0; i < stamp.size();) {
    size_t start = i;
    while (i < stamp.size() && IsDigit(stamp[i])) ++i;
    if (i > start) runs.push_back(stamp.substr(start, i - start));
    if (i == start) ++i;
  }
  uint64_t secs, frac, id, timestamp;
  if (runs.size() != 3 || !Number(runs[0], 10, secs) || !Number(runs[1], 10, frac) ||
      !Number(runs[2], 10, id) ||
      !Number(std::string(runs[0]) + std::string(runs[1]), 10, timestamp) ||
      secs > static_cast<uint64_t>(INT64_MAX / kNsPerSec) - 1 || frac > 999999) {
    w.Log("timestamp parsing error");
    return rec;
  }
  // The fraction counts as milliseconds here: 1500000000.123 gives 1500000000123000000 ns.
  const int64_t timeNs = static_cast<int64_t>(secs) * kNsPerSec + static_cast<int64_t>(frac) * 1000000;
  // Older records return with no timestamp or sub-message, so watch sees no syscall and yields
  // nothing; a record exactly at startNs is kept.
  if (timeNs < startNs) return rec;
  rec.set_timestamp(timestamp);
  rec.set_record_id(id);
  RecordParser parse = LookupParser(w.type);
  if (parse == nullptr) return rec;
  // These are the fields after the stamp; a failure in the type parser is already logged and
  // leaves the sub-message unset.
  std::vector<std::string_view> rest(fields.begin() + static_cast<long>(at) + 1, fields.end());
  parse(w, rest, rec);
  return rec;
}

}  // namespace deep::audit
