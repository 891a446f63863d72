/*
 * Turns syslog lines from sshd and useradd into process records that each hold one forensic event.
 * parseLog first skips the time stamp's words and the host to read the "program[pid]" tag and pick
 * that program's parser. Only then does it parse the stamp through getDateStr, which reads an RFC
 * 3339 stamp or a traditional one, without a year, in the local zone. The sshd parser walks the
 * message words with small handlers chosen by keyword. They share one event, so a later handler
 * fills the login record an earlier one created, while the useradd parser reads key=value words.
 */
#include "unix/syslog/parse.h"

#include <arpa/inet.h>
#include <time.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace deep::syslog {
namespace {

using SensorProto::ForensicEvent;
using SensorProto::UserLogin;

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kDayNs = 86400 * kNsPerSec;

// Folds ASCII letters only; every other byte passes unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// `lower` must already be lower case, because only `a` is folded.
bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != lower[i]) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text up to the first blank; `s` keeps what follows, without its leading white space.
std::string_view NextWord(std::string_view& s) {
  size_t sp = s.find(' ');
  std::string_view w = s.substr(0, sp);
  // Only a blank ends a word, but the rest loses all leading white space. So the double blank of
  // "Jan  2" still yields "2" as the next word.
  s = sp == std::string_view::npos ? std::string_view() : TrimLeft(s.substr(sp + 1));
  return w;
}


template <class T>
bool ParseUint(std::string_view s, T& out) {
  // Accepts only text made wholly of decimal digits whose value fits T.
  if (s.empty() || !IsDigit(s[0])) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads exactly `n` decimal digits starting at `at`; on failure `out` may hold a partial value.
bool Fixed(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must run from 1 to 12, and both callers check the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Gives the day of the March-based year: March gives 0, and January (m+9 = 10) gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years. For 1970-01-01, 4*146097 + 135080 - 719468 = 0, so the epoch maps
  // to day 0.
  return era * 146097 + doe - 719468;
}

runtime::Error BadStamp(std::string_view text, const char* why) {
  return runtime::Error::New("parsing time \"" + std::string(text) + "\": " + why);
}

// 2006-01-02T15:04:05[.frac](Z|+07:00)
runtime::Error ParseRFC3339(std::string_view s, int64_t& ns) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the first separator is read, and Fixed checks each field's own
  // bounds.
  if (!Fixed(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Fixed(s, 5, 2, mo) || s[7] != '-' ||
      !Fixed(s, 8, 2, d) || s[10] != 'T' || !Fixed(s, 11, 2, h) || s[13] != ':' ||
      !Fixed(s, 14, 2, mi) || s[16] != ':' || !Fixed(s, 17, 2, sec)) {
    return BadStamp(s, "not an RFC 3339 time");
  }
  // A leap second (:60) is rejected, and DaysIn is reached only with a valid month.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return BadStamp(s, "value out of range");
  }
  size_t at = 19;
  int64_t frac = 0;
  if (at < s.size() && s[at] == '.') {
    size_t digits = 0;
    // The first digit counts tenths of a second, that is 10^8 ns, so ".5" gives 500000000. From
    // the tenth digit on, the scale is 0, so digits past nanoseconds are read but ignored.
    int64_t scale = 100000000;
    for (++at; at < s.size() && IsDigit(s[at]); ++at, ++digits) {
      frac += (s[at] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0) return BadStamp(s, "bad fraction of a second");
  }
  int64_t offset = 0;
  // "Z" must end the text; any other zone must be exactly "+hh:mm" or "-hh:mm" at the end.
  if (at < s.size() && s[at] == 'Z' && at + 1 == s.size()) {
    // UTC
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh, om;
    if (!Fixed(s, at + 1, 2, oh) || !Fixed(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return BadStamp(s, "bad zone offset");
    }
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
  } else {
    return BadStamp(s, "bad zone");
  }
  // The offset is subtracted to reach UTC, so 15:04:05+07:00 becomes 08:04:05Z.
  const int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // Nanoseconds since the epoch in 64 bits reach from 1677 to 2262 only.
  if (__builtin_mul_overflow(secs, kNsPerSec, &ns) || __builtin_add_overflow(ns, frac, &ns)) {
    return BadStamp(s, "outside the years 1678 to 2262");
  }
  return {};
}

// "Jan", "2" (or "02"), "15:04:05" in the local zone of `year`.
runtime::Error ParseTraditional(std::string_view mon, std::string_view day, std::string_view clock,
                                int year, int64_t& ns) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // The text is rebuilt only for error messages.
  const std::string text = std::string(mon) + " " + std::string(day) + " " + std::string(clock);
  int m = 0;
  while (m < 12 && !EqualFold(mon, kMonths[static_cast<size_t>(m)])) ++m;
  if (m == 12) return BadStamp(text, "bad month");
  int d, h, mi, sec;
  // Takes one or two digits, so "2" and "02" both mean the 2nd.
  if ((day.size() != 1 && day.size() != 2) || !Fixed(day, 0, day.size(), d)) {
    return BadStamp(text, "bad day");
  }
  if (clock.size() != 8 || !Fixed(clock, 0, 2, h) || clock[2] != ':' || !Fixed(clock, 3, 2, mi) ||
      clock[5] != ':' || !Fixed(clock, 6, 2, sec)) {
    return BadStamp(text, "bad time of day");
  }
  // The date is checked here because mktime would normalise an impossible date such as Feb 30 into
  // March instead of failing.
  if (d < 1 || d > DaysIn(year, m + 1) || h > 23 || mi > 59 || sec > 59) {
    return BadStamp(text, "value out of range");
  }
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A value of -1 lets mktime decide whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  ns = static_cast<int64_t>(t) * kNsPerSec;
  return {};
}

// Gives the year of `ns` in the local zone, the zone in which traditional stamps are read.
int LocalYear(int64_t ns) {
  time_t t = static_cast<time_t>(ns / kNsPerSec);
  struct tm tm;
  ::localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// Lines in the words of an sshd message: each handler consumes some and returns how many.
using SSHHandler = size_t (*)(const std::vector<std::string_view>&, size_t, ForensicEvent&);

bool IPBytes(std::string_view text, std::string& out) {
  // inet_pton needs a NUL-terminated text, so a text that would not fit with its NUL is rejected.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  // IPv4 is tried first and stored as 4 bytes in network order; otherwise the address is stored as
  // 16 IPv6 bytes.
  if (::inet_pton(AF_INET, buf, addr) == 1) {
    out.assign(reinterpret_cast<char*>(addr), 4);
    return true;
  }
  if (::inet_pton(AF_INET6, buf, addr) == 1) {
    out.assign(reinterpret_cast<char*>(addr), 16);
    return true;
  }
  return false;
}

size_t sshParseStatus(const std::vector<std::string_view>& w, size_t at, ForensicEvent& ev) {
  // Needs the status word and the method word. The walk keeps `at` below w.size(), so the
  // subtraction cannot wrap.
  if (w.size() - at < 2) return 0;
  UserLogin* login;
  if (EqualFold(w[at], "failed")) {
    login = ev.mutable_user_logon_failed_data();
    login->set_is_login_failed(true);
    ev.set_security_event(SensorProto::USER_LOGON_FAILED);
  } else if (EqualFold(w[at], "accepted")) {
    login = ev.mutable_user_logon_data();
    login->set_is_login_failed(false);
    ev.set_security_event(SensorProto::USER_LOGON);
  } else {
    return 0;
  }
  UserLogin::AuthType auth = UserLogin::UNDEFINE;
  // Method words match case-sensitively, and any other method leaves UNDEFINE.
  if (w[at + 1] == "publickey") auth = UserLogin::PUBKEY;
  if (w[at + 1] == "password") auth = UserLogin::PASSWORD;
  login->set_auth_type(auth);
  login->set_type(UserLogin::LOGIN_SSH);
  return 2;
}

// Takes "for NAME", "invalid user NAME" or "for invalid user NAME". "Invalid user bob" consumes 3
// words and marks a failed login by itself. A plain name needs a login record from an earlier
// status word, or the walk stops.
size_t sshParseUser(const std::vector<std::string_view>& w, size_t at, ForensicEvent& ev) {
  if (w.size() - at < 2) return 0;
  size_t used = 0;
  if (w[at] == "for") used = 1;
  const size_t i = at + used;
  if (w.size() - i >= 2 && EqualFold(w[i], "invalid") && EqualFold(w[i + 1], "user")) {
    ev.set_security_event(SensorProto::USER_LOGON_FAILED);
    UserLogin* login = ev.mutable_user_logon_failed_data();
    login->set_is_user_invalid(true);
    login->set_is_login_failed(true);
    login->set_type(UserLogin::LOGIN_SSH);
    if (w.size() - i >= 3) {
      login->set_username(std::string(w[i + 2]));
      return used + 3;
    }
    return used + 2;
  }
  // An accepted login is preferred here, the reverse of the order in sshParseIPPort.
  UserLogin* login = ev.has_user_logon_data()          ? ev.mutable_user_logon_data()
                     : ev.has_user_logon_failed_data() ? ev.mutable_user_logon_failed_data()
                                                       : nullptr;
  if (login == nullptr) return 0;
  login->set_is_user_invalid(false);
  login->set_username(std::string(w[i]));
  return used + 1;
}

size_t sshParseIPPort(const std::vector<std::string_view>& w, size_t at, ForensicEvent& ev) {
  if (w.size() - at < 2) return 0;
  UserLogin* login = ev.has_user_logon_failed_data() ? ev.mutable_user_logon_failed_data()
                     : ev.has_user_logon_data()      ? ev.mutable_user_logon_data()
                                                     : nullptr;
  if (login == nullptr) return 0;
  std::string ip;
  if (IPBytes(w[at + 1], ip)) login->set_src_ip(std::move(ip));
  // Only "from" and the address remain, so just those two are consumed and no port is set.
  if (w.size() - at < 4) return 2;
  uint32_t port;
  if (EqualFold(w[at + 2], "port") && ParseUint(w[at + 3], port)) login->set_src_port(port);
  return 4;
}

SSHHandler LookupSSH(std::string_view word) {
  if (EqualFold(word, "failed") || EqualFold(word, "accepted")) return sshParseStatus;
  if (EqualFold(word, "for") || EqualFold(word, "invalid")) return sshParseUser;
  if (EqualFold(word, "from")) return sshParseIPPort;
  return nullptr;
}

using ParseFn = bool (*)(std::string_view, SensorProto::ProcessInfo&, int64_t);

// Program names match without regard to case.
ParseFn LookupProgram(std::string_view name) {
  if (EqualFold(name, "sshd")) return parseSSHLog;
  if (EqualFold(name, "useradd")) return parseUserAddLog;
  return nullptr;
}

}  // namespace

// Unlike NextWord, every kind of white space separates words here, and runs of it yield no empty
// words.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Stamped getDateStr(std::string_view line, int64_t nowNs) {
  Stamped st;
  std::string_view rest = line;
  // Only an RFC 3339 stamp begins with a digit, and its single word holds the date, time and zone.
  if (!line.empty() && IsDigit(line[0])) {
    std::string_view stamp = NextWord(rest);
    st.rest = Trim(rest);
    st.err = ParseRFC3339(stamp, st.timeNs);
  } else {
    std::string_view mon = NextWord(rest);
    std::string_view day = NextWord(rest);
    std::string_view clock = NextWord(rest);
    st.rest = rest;
    // The year comes from nowNs in the local zone, the same zone the stamp is read in.
    const int year = LocalYear(nowNs);
    st.err = ParseTraditional(mon, day, clock, year, st.timeNs);
    // Without a year a stamp far ahead is from last year (December's lines read in January).
    if (!st.err && st.timeNs > nowNs + kDayNs) st.err = ParseTraditional(mon, day, clock, year - 1, st.timeNs);
  }
  if (st.err) st.timeNs = nowNs;
  return st;
}

std::optional<SensorProto::ProcessInfo> parseLog(std::string_view line, int64_t startNs, int64_t nowNs) {
  if (line.empty()) return std::nullopt;
  // The tag is checked before the stamp is read: most lines are from other programs.
  std::string_view rest = line;
  // Skips the stamp: one word for RFC 3339, or three ("Jan 2 15:04:05") otherwise.
  NextWord(rest);
  if (line.empty() || !IsDigit(line[0])) {
    NextWord(rest);
    NextWord(rest);
  }
  NextWord(rest);  // host name
  std::string_view tag = NextWord(rest);
  while (!tag.empty() && (tag.back() == ']' || tag.back() == ':')) tag.remove_suffix(1);
  size_t open = tag.find('[');
  // A tag without a pid, such as "sshd:", or with a second '[' is rejected.
  if (open == std::string_view::npos || tag.find('[', open + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view program = tag.substr(0, open);
  std::string_view pid = tag.substr(open + 1);
  ParseFn parse = LookupProgram(program);
  if (parse == nullptr) return std::nullopt;

  Stamped st = getDateStr(line, nowNs);
  if (st.err) runtime::log::Print(st.err.Text());
  // Lines stamped before startNs are dropped; a line with a bad stamp is compared as stamped at
  // nowNs.
  if (st.timeNs < startNs) return std::nullopt;
  SensorProto::ProcessInfo pi;
  if (!parse(rest, pi, st.timeNs)) return std::nullopt;
  uint32_t id;
  // The pid is set only when it is a decimal that fits 32 bits; the record is kept either way.
  if (ParseUint(pid, id)) pi.set_process_id(id);
  pi.set_command_string(std::string(program));
  return pi;
}

bool parseSSHLog(std::string_view msg, SensorProto::ProcessInfo& pi, int64_t timeNs) {
  std::vector<std::string_view> w = Fields(msg);
  ForensicEvent ev;
  for (size_t at = 0; at < w.size();) {
    SSHHandler h = LookupSSH(w[at]);
    if (h == nullptr) break;
    size_t used = h(w, at, ev);
    if (used == 0) break;
    at += used;
  }
  // Only a message that reached a status word or an invalid-user phrase gives a record.
  if (!ev.has_user_logon_data() && !ev.has_user_logon_failed_data()) return false;
  ev.set_event_ts(static_cast<uint64_t>(timeNs));
  *pi.add_forensic_events() = std::move(ev);
  return true;
}

bool parseUserAddLog(std::string_view msg, SensorProto::ProcessInfo& pi, int64_t timeNs) {
  std::vector<std::string_view> w = Fields(msg);
  // A line such as "new user: name=bob, UID=1001, GID=1001, home=/home/bob, shell=/bin/bash" has
  // at least six words; a line with fewer never makes a record.
  if (w.size() < 6) return false;
  if (!EqualFold(w[0], "new") || !(EqualFold(w[1], "user:") || EqualFold(w[1], "account"))) {
    return false;
  }
  ForensicEvent ev;
  SensorProto::AcctManagement* acct = ev.mutable_acct_mgmt_data();
  acct->set_ops(SensorProto::AcctManagement::ACCT_ADD);
  // Stops once both a name and a uid are set. Keys match without regard to case, so "UID" counts.
  for (size_t i = 2; i < w.size() && !(acct->has_username() && acct->has_uid()); ++i) {
    size_t eq = w[i].find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = w[i].substr(0, eq);
    std::string_view value = w[i].substr(eq + 1);
    while (!value.empty() && value.back() == ',') value.remove_suffix(1);
    uint32_t uid;
    if (EqualFold(key, "name") || EqualFold(key, "account")) {
      acct->set_username(std::string(value));
    } else if (EqualFold(key, "uid") && ParseUint(value, uid)) {
      acct->set_uid(uid);
    }
  }
  // A record is made even when neither a name nor a uid was found.
  ev.set_security_event(SensorProto::ACCT_MGMT);
  ev.set_event_ts(static_cast<uint64_t>(timeNs));
  *pi.add_forensic_events() = std::move(ev);
  return true;
}

}  // namespace deep::syslog
