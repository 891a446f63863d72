/*
 * Tests the syslog stamp parser getDateStr and the record builder parseLog. Stamp cases check the
 * parsed nanoseconds, the text left after the stamp and whether an error comes back. Traditional
 * "Mon dd hh:mm:ss" stamps take their year from the current time and are read in the local zone,
 * which Zone pins through TZ. parseLog cases check which lines give a ProcessInfo (sshd logins and
 * failures, useradd) and which fields are filled, all against one fixed start and now.
 */
#include "unix/syslog/parse.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace deep::syslog {
namespace {

// Nanoseconds per second: expectations are written in seconds and scaled by this before comparing
// with the parser's nanoseconds.
constexpr int64_t kSec = 1000000000;

// Seconds of a UTC civil time.
int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ holds, so the expected values stay the same under
  // any Zone a test sets.
  return static_cast<int64_t>(::timegm(&tm));
}

// Sets TZ for a scope and puts the earlier state back on destruction; tzset runs after each change
// so the C library's local-time conversions see the new zone.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = ::getenv("TZ");
    // Tracks whether TZ existed at all, so a TZ that was unset before is unset again rather than
    // set to some value.
    had_ = old != nullptr;
    // Copied because the pointer from getenv may be overwritten by the setenv that follows.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_;
  std::string old_;
};

TEST(GetDateStr, Stamps) {
  Zone utc("UTC0");
  struct Case {
    const char* line;
    // Picks the year of a traditional stamp: "Jan 3 12:00:01" against now 2027-01-02 12:00:00
    // would be one day and one second ahead in 2027, so it lands in 2026.
    int64_t nowSec;
    int64_t wantSec;
    // Part of the second in nanoseconds: ".123456" gives 123456000. Offsets are removed, so
    // 12:30+01:00 expects 11:30 UTC and 12:30-05:30 expects 18:00.
    int64_t wantFracNs;
    const char* rest;
    // In every error case wantSec equals nowSec: a stamp that does not parse leaves the time at
    // now.
    bool err;
  } cases[] = {
      {"Dec 14 11:59:00 h1 sshd[1]: x", Utc(2026, 12, 14, 12, 0, 0), Utc(2026, 12, 14, 11, 59, 0), 0,
       "h1 sshd[1]: x", false},
      // A day padded with a blank.
      {"Jan  2 12:00:00 h1 a", Utc(2027, 1, 2, 0, 0, 0), Utc(2027, 1, 2, 12, 0, 0), 0, "h1 a", false},
      // More than a day ahead: last year's line.
      {"Dec 31 23:00:00 h1 a", Utc(2027, 1, 2, 0, 0, 0), Utc(2026, 12, 31, 23, 0, 0), 0, "h1 a", false},
      {"Jan  3 12:00:01 h1 a", Utc(2027, 1, 2, 12, 0, 0), Utc(2026, 1, 3, 12, 0, 1), 0, "h1 a", false},
      {"2026-12-14T12:30:00.123456+01:00 h1 sshd[7]: m ", Utc(2020, 1, 1, 0, 0, 0),
       Utc(2026, 12, 14, 11, 30, 0), 123456000, "h1 sshd[7]: m", false},
      {"2026-12-14T12:30:00Z h1 x", Utc(2020, 1, 1, 0, 0, 0), Utc(2026, 12, 14, 12, 30, 0), 0, "h1 x", false},
      {"2026-12-14T12:30:00-05:30 h", 0, Utc(2026, 12, 14, 18, 0, 0), 0, "h", false},
      {"Dex 14 11:59:00 h1 a", Utc(2026, 12, 14, 12, 0, 0), Utc(2026, 12, 14, 12, 0, 0), 0, "h1 a", true},
      {"Feb 30 11:59:00 h1 a", Utc(2026, 12, 14, 12, 0, 0), Utc(2026, 12, 14, 12, 0, 0), 0, "h1 a", true},
      {"2026-13-14T12:30:00Z h1", Utc(2026, 12, 14, 12, 0, 0), Utc(2026, 12, 14, 12, 0, 0), 0, "h1", true},
      {"2026-12-14 12:30:00 h1", Utc(2026, 12, 14, 12, 0, 0), Utc(2026, 12, 14, 12, 0, 0), 0, "12:30:00 h1", true},
      {"Dec", Utc(2026, 12, 14, 12, 0, 0), Utc(2026, 12, 14, 12, 0, 0), 0, "", true},
      // Nanoseconds since the epoch in 64 bits: 1677-09-21T00:12:43.145224192Z to
      // 2262-04-11T23:47:16.854775807Z; beyond, the stamp is refused.
      {"2262-04-11T23:47:16.854775807Z h", 0, Utc(2262, 4, 11, 23, 47, 16), 854775807, "h", false},
      {"1677-09-21T00:12:44Z h", 0, Utc(1677, 9, 21, 0, 12, 44), 0, "h", false},
      {"2262-04-11T23:47:16.854775808Z h", 5, 5, 0, "h", true},
      {"2262-04-12T00:00:00Z h", 5, 5, 0, "h", true},
      {"1677-09-21T00:12:43Z h", 5, 5, 0, "h", true},
      {"1600-01-01T00:00:00Z h1 sshd[1]: x", 5, 5, 0, "h1 sshd[1]: x", true},
      {"9999-12-31T23:59:59+23:59 h", 5, 5, 0, "h", true},
      {"0000-01-01T00:00:00-23:59 h", 5, 5, 0, "h", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Stamped st = getDateStr(c.line, c.nowSec * kSec);
    EXPECT_EQ(static_cast<bool>(st.err), c.err) << st.err.Text();
    // For the accepted 2262 case the sum is the largest int64 value, and one nanosecond more is
    // refused.
    EXPECT_EQ(st.timeNs, c.wantSec * kSec + c.wantFracNs);
    EXPECT_EQ(st.rest, c.rest);
  }
}

// CET in December is UTC+1, so 13:00 local is 12:00 UTC; July is under CEST, UTC+2, so 13:00 is
// 11:00 UTC, and July stays in 2026 because it lies before now.
TEST(GetDateStr, TraditionalStampsAreLocalTime) {
  Zone cet("CET-1CEST,M3.5.0,M10.5.0/3");
  Stamped st = getDateStr("Dec 14 13:00:00 h1 a", Utc(2026, 12, 14, 13, 0, 0) * kSec);
  EXPECT_EQ(st.timeNs, Utc(2026, 12, 14, 12, 0, 0) * kSec);
  st = getDateStr("Jul  1 13:00:00 h1 a", Utc(2026, 12, 14, 13, 0, 0) * kSec);
  EXPECT_EQ(st.timeNs, Utc(2026, 7, 1, 11, 0, 0) * kSec);
}

// Every parse uses start 2026-12-14 11:00 and now 12:00, so traditional stamps fall in 2026 and
// anything before 11:00 gives no record; utc_ makes local time UTC for each test.
class ParseLog : public ::testing::Test {
 protected:
  std::optional<SensorProto::ProcessInfo> Parse(const std::string& line) {
    return parseLog(line, Utc(2026, 12, 14, 11, 0, 0) * kSec, Utc(2026, 12, 14, 12, 0, 0) * kSec);
  }
  Zone utc_{"UTC0"};
};

// The pid comes from the brackets, the command from before them, and both is_login_failed and
// is_user_invalid are set explicitly to false.
TEST_F(ParseLog, AcceptedLogin) {
  auto pi = Parse("Dec 14 11:59:00 h1 sshd[4242]: Accepted publickey for alice from 10.0.0.5 port 52100 ssh2");
  ASSERT_TRUE(pi.has_value());
  EXPECT_EQ(pi->process_id(), 4242u);
  EXPECT_EQ(pi->command_string(), "sshd");
  ASSERT_EQ(pi->forensic_events_size(), 1);
  const SensorProto::ForensicEvent& ev = pi->forensic_events(0);
  EXPECT_EQ(ev.security_event(), SensorProto::USER_LOGON);
  EXPECT_EQ(ev.event_ts(), static_cast<uint64_t>(Utc(2026, 12, 14, 11, 59, 0) * kSec));
  ASSERT_TRUE(ev.has_user_logon_data());
  EXPECT_FALSE(ev.has_user_logon_failed_data());
  const SensorProto::UserLogin& l = ev.user_logon_data();
  EXPECT_EQ(l.username(), "alice");
  EXPECT_EQ(l.auth_type(), SensorProto::UserLogin::PUBKEY);
  EXPECT_EQ(l.type(), SensorProto::UserLogin::LOGIN_SSH);
  EXPECT_TRUE(l.has_is_login_failed());
  EXPECT_FALSE(l.is_login_failed());
  EXPECT_TRUE(l.has_is_user_invalid());
  EXPECT_FALSE(l.is_user_invalid());
  // The source address is kept as its raw four bytes, not as text.
  EXPECT_EQ(l.src_ip(), std::string("\x0a\x00\x00\x05", 4));
  EXPECT_EQ(l.src_port(), 52100u);
}

// ipBytes is 16 for IPv6, 4 for IPv4 and 0 when the address does not parse; port is 0 when it is
// no number; an "Invalid user" line names no method, so auth_type stays unset and reads UNDEFINE,
// while "Failed none" sets it.
TEST_F(ParseLog, FailedLogins) {
  struct Case {
    const char* line;
    const char* user;
    bool hasAuth;
    SensorProto::UserLogin::AuthType auth;
    bool invalid;
    size_t ipBytes;
    uint32_t port;
  } cases[] = {
      {"Dec 14 11:59:00 h1 sshd[9]: Failed password for invalid user bob from 2001:db8::1 port 22 ssh2",
       "bob", true, SensorProto::UserLogin::PASSWORD, true, 16, 22},
      {"Dec 14 11:59:00 h1 sshd[9]: Invalid user carol from 10.0.0.9", "carol", false,
       SensorProto::UserLogin::UNDEFINE, true, 4, 0},
      {"Dec 14 11:59:00 h1 sshd[9]: Failed none for root from 10.0.0.1 port x ssh2", "root", true,
       SensorProto::UserLogin::UNDEFINE, false, 4, 0},
      {"Dec 14 11:59:00 h1 sshd[9]: Failed password for root from not-an-ip port 5 ssh2", "root", true,
       SensorProto::UserLogin::PASSWORD, false, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto pi = Parse(c.line);
    ASSERT_TRUE(pi.has_value());
    const SensorProto::ForensicEvent& ev = pi->forensic_events(0);
    EXPECT_EQ(ev.security_event(), SensorProto::USER_LOGON_FAILED);
    ASSERT_TRUE(ev.has_user_logon_failed_data());
    const SensorProto::UserLogin& l = ev.user_logon_failed_data();
    EXPECT_EQ(l.username(), c.user);
    EXPECT_EQ(l.has_auth_type(), c.hasAuth);
    EXPECT_EQ(l.auth_type(), c.auth);
    EXPECT_TRUE(l.is_login_failed());
    EXPECT_EQ(l.is_user_invalid(), c.invalid);
    EXPECT_EQ(l.src_ip().size(), c.ipBytes);
    EXPECT_EQ(l.src_port(), c.port);
  }
}

// The RFC 3339 stamp 11:30+00:00 lies inside the window; is_super_user stays unset for UID 1005.
TEST_F(ParseLog, UserAdd) {
  auto pi = Parse("2026-12-14T11:30:00+00:00 h1 useradd[311]: new user: name=dave, UID=1005, GID=1005, "
                  "home=/home/dave, shell=/bin/sh, from=/dev/pts/0");
  ASSERT_TRUE(pi.has_value());
  EXPECT_EQ(pi->process_id(), 311u);
  EXPECT_EQ(pi->command_string(), "useradd");
  const SensorProto::ForensicEvent& ev = pi->forensic_events(0);
  EXPECT_EQ(ev.security_event(), SensorProto::ACCT_MGMT);
  EXPECT_EQ(ev.acct_mgmt_data().ops(), SensorProto::AcctManagement::ACCT_ADD);
  EXPECT_EQ(ev.acct_mgmt_data().username(), "dave");
  EXPECT_EQ(ev.acct_mgmt_data().uid(), 1005u);
  EXPECT_FALSE(ev.acct_mgmt_data().has_is_super_user());
}

// Nothing comes from: a stamp before start, lowercase or bare keywords, unrelated sshd messages, a
// command without a single bracketed pid, a command other than sshd, or useradd lines with only
// name, UID and GID, or a new group.
TEST_F(ParseLog, LinesWithoutRecord) {
  for (const char* line : {
           "",
           "Dec 14 10:59:59 h1 sshd[1]: Accepted publickey for alice from 10.0.0.5 port 1 ssh2",  // before start
           "Dec 14 11:59:00 h1 sshd[1]: failed",
           "Dec 14 11:59:00 h1 sshd[1]: Failed",
           "Dec 14 11:59:00 h1 sshd[1]: for",
           "Dec 14 11:59:00 h1 sshd[1]: Connection closed by 10.0.0.1 port 22",
           "Dec 14 11:59:00 h1 sshd[1]: from 10.0.0.1 port 22",
           "Dec 14 11:59:00 h1 sshd: Accepted publickey for alice from 10.0.0.5 port 1 ssh2",
           "Dec 14 11:59:00 h1 sshd[1][2]: Accepted publickey for alice",
           "Dec 14 11:59:00 h1 cron[1]: Accepted publickey for alice",
           "Dec 14 11:59:00 h1 useradd[5]: new user: name=dave, UID=1005, GID=1005",
           "Dec 14 11:59:00 h1 useradd[5]: new group: name=dave, GID=1005, a=b, c=d",
       }) {
    EXPECT_FALSE(Parse(line).has_value()) << line;
  }
}

// The command matches even as SSHD, and its text is kept as written.
TEST_F(ParseLog, OddButKept) {
  // A pid that is no number: the record comes without process_id.
  auto pi = Parse("Dec 14 11:59:00 h1 SSHD[x1]: Accepted password for bob from 10.0.0.1 port 2 ssh2");
  ASSERT_TRUE(pi.has_value());
  EXPECT_FALSE(pi->has_process_id());
  EXPECT_EQ(pi->command_string(), "SSHD");
  // A stamp that does not parse is taken as now.
  pi = Parse("Dex 14 11:59:00 h1 sshd[3]: Accepted password for bob from 10.0.0.1 port 2 ssh2");
  ASSERT_TRUE(pi.has_value());
  EXPECT_EQ(pi->forensic_events(0).event_ts(), static_cast<uint64_t>(Utc(2026, 12, 14, 12, 0, 0) * kSec));
}

}  // namespace
}  // namespace deep::syslog
