/*
 * Drives the audit line parser with literal log lines and checks the proto record it returns,
 * field by field. Each test passes kStart, so a record's stamp decides whether its body is kept.
 * Logged captures the process-wide log sink to show that parse errors carry the record prefix but
 * no field value. The cases cover raw and enriched lines, quoted, unquoted and hex values, the
 * SYSCALL, EXECVE, CWD, PATH and SOCKADDR bodies, and lines broken in many ways.
 */
#include "unix/audit/parse.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace deep::audit {
namespace {

using SensorProto::LinuxAudit;

// Nanoseconds, the unit Parse takes for startNs; the records' timestamp() comes back in a
// different unit, as RawSyscall shows.
constexpr int64_t kStart = 1734180000LL * 1000000000;  // records of the tests are one second later

const char kSyscall[] =
    "type=SYSCALL msg=audit(1734180001.123:4567): arch=c000003e syscall=257 success=yes exit=3 "
    "a0=ffffff9c a1=7ffd1c2e a2=80241 a3=1b6 items=2 ppid=1000 pid=1234 auid=1000 uid=0 gid=0 "
    "euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm=\"vi\" exe=\"/usr/bin/vim.basic\" "
    "subj=unconfined key=\"qz-file-shadow\"";

// Keeps what the parser logs.
class Logged {
 public:
  // Swaps in a sink that appends every logged line to text_. The destructor installs an empty
  // sink, so whatever sink was set before this object is not restored.
  Logged() {
    runtime::log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_ += std::string(l);
    });
  }
  ~Logged() { runtime::log::SetSink({}); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Guards text_ between the sink and Text().
  std::mutex mu_;
  std::string text_;
};

TEST(AuditParse, RawSyscall) {
  LinuxAudit r = Parse(kSyscall, kStart);
  EXPECT_EQ(r.type(), LinuxAudit::SYSCALL);
  // The seconds and the fraction digits of msg=audit(1734180001.123:4567) are joined, so
  // 1734180001 then 123 gives 1734180001123; the number after the colon is record_id.
  EXPECT_EQ(r.timestamp(), 1734180001123u);
  EXPECT_EQ(r.record_id(), 4567u);
  ASSERT_TRUE(r.has_syscall());
  const SensorProto::SyscallEvent& s = r.syscall();
  EXPECT_EQ(s.arch(), 0xc000003eu);
  EXPECT_EQ(s.syscall(), 257u);
  EXPECT_TRUE(s.success());
  EXPECT_EQ(s.exit_code(), 3);
  // Syscall arguments are unquoted hex and come back as numbers: a0=ffffff9c gives 0xffffff9c.
  EXPECT_EQ(s.arg0(), 0xffffff9cu);
  EXPECT_EQ(s.arg2(), 0x80241u);
  EXPECT_EQ(s.arg3(), 0x1b6u);
  EXPECT_EQ(s.items(), 2u);
  EXPECT_EQ(s.pid(), 1234u);
  EXPECT_EQ(s.ppid(), 1000u);
  EXPECT_EQ(s.auid(), 1000u);
  EXPECT_EQ(s.uid(), 0u);
  // Only presence is checked: fsgid=0 must set the field even though zero is its default.
  EXPECT_TRUE(s.has_fsgid());
  EXPECT_EQ(s.terminal(), "pts0");
  EXPECT_EQ(s.session(), 3u);
  EXPECT_EQ(s.command(), "vi");
  EXPECT_EQ(s.path_to_exe(), "/usr/bin/vim.basic");
  EXPECT_EQ(s.subj(), "unconfined");
  EXPECT_EQ(s.key(), "qz-file-shadow");
}

// auditd's default enriched format: the interpreted fields follow a 0x1D separator.
TEST(AuditParse, EnrichedSyscallIsCutAtTheSeparator) {
  std::string line = std::string(kSyscall) +
                     "\x1d" "ARCH=x86_64 SYSCALL=openat AUID=\"alice\" UID=\"root\" GID=\"root\" key=x";
  LinuxAudit r = Parse(line, kStart);
  ASSERT_TRUE(r.has_syscall());
  // The key=x after the separator must not replace the raw key, which shows that everything from
  // 0x1D on is dropped.
  EXPECT_EQ(r.syscall().key(), "qz-file-shadow");
  EXPECT_EQ(r.syscall().syscall(), 257u);
}

TEST(AuditParse, NodeAndNamesAndValuesWithEquals) {
  LinuxAudit r = Parse(
      "node=host1 type=SYSCALL msg=audit(1734180001.5:9): arch=c000003e syscall=41 success=no "
      "exit=-13 pid=77 comm=\"a=b\" exe=2F746D702F6D7920746F6F6C subj=u:r:t:s0 key=\"qz-socket\"",
      kStart);
  EXPECT_EQ(r.node(), "host1");
  EXPECT_EQ(r.timestamp(), 17341800015u);  // the two runs written one after the other
  ASSERT_TRUE(r.has_syscall());
  EXPECT_FALSE(r.syscall().success());
  EXPECT_EQ(r.syscall().exit_code(), -13);
  // A token splits at its first equals sign, so a quoted value keeps any later one.
  EXPECT_EQ(r.syscall().command(), "a=b");
  EXPECT_EQ(r.syscall().path_to_exe(), "/tmp/my tool");  // hex-encoded by the kernel
  // An unquoted value that is not all hex digits stays as written.
  EXPECT_EQ(r.syscall().subj(), "u:r:t:s0");
}

TEST(AuditParse, OtherRecords) {
  LinuxAudit e = Parse("type=EXECVE msg=audit(1734180001.123:4568): argc=3 a0=\"ls\" a1=\"-l\" a2=2F612062", kStart);
  ASSERT_TRUE(e.has_execve());
  EXPECT_EQ(e.execve().argc(), 3u);
  EXPECT_EQ(e.execve().arg0(), "ls");
  EXPECT_EQ(e.execve().arg1(), "-l");
  // EXECVE arguments stay as written even when they are unquoted hex, unlike exe and cwd, which
  // are decoded.
  EXPECT_EQ(e.execve().arg2(), "2F612062");
  EXPECT_FALSE(e.execve().has_remaining_args());

  LinuxAudit c = Parse("type=CWD msg=audit(1734180001.123:4568): cwd=2F686F6D652F6120622F", kStart);
  ASSERT_TRUE(c.has_cwd());
  EXPECT_EQ(c.cwd().cwd(), "/home/a b/");

  LinuxAudit p = Parse(
      "type=PATH msg=audit(1734180001.123:4568): item=1 name=\"/etc/shadow\" inode=1311 dev=08:01 "
      "mode=0100640 ouid=0 ogid=42 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0",
      kStart);
  ASSERT_TRUE(p.has_path());
  EXPECT_EQ(p.path().item(), 1u);
  EXPECT_EQ(p.path().name(), "/etc/shadow");
  EXPECT_EQ(p.path().inode(), 1311u);
  EXPECT_EQ(p.path().dev(), "08:01");
  EXPECT_EQ(p.path().mode(), "0100640");
  EXPECT_EQ(p.path().ogid(), 42u);
  EXPECT_EQ(p.path().nametype(), "NORMAL");
  // A name made of hex digits but quoted is a plain name.
  EXPECT_EQ(Parse("type=PATH msg=audit(1734180001.1:1): name=\"cafe\"", kStart).path().name(), "cafe");
  // Unquoted (null) is kept as text, not treated as an absent name.
  EXPECT_EQ(Parse("type=PATH msg=audit(1734180001.1:1): name=(null)", kStart).path().name(), "(null)");
}

TEST(AuditParse, Sockaddr) {
  // One row per saddr: the expected family (-1 when no type is set), port, IPv4 address, IPv6 hex,
  // socket path, pid, leftover hex and raw saddr; empty strings and zeros mean unset.
  struct Case {
    const char* saddr;
    int family;
    uint32_t port;
    uint32_t ip;
    const char* ip6;
    const char* path;
    uint32_t pid;
    const char* rest;
    const char* raw;
  } cases[] = {
      {"02000050000000000000000000000000", 2, 80, 0, "", "", 0, "", ""},
      {"02001F907F0000010000000000000000", 2, 8080, 0x7f000001, "", "", 0, "", ""},
      {"0A0001BB0000000020010DB8000000000000000000000001", 10, 443, 0, "20010DB8000000000000000000000001", "", 0, "", ""},
      {"01002F7661722F72756E2F736F636B00FFFF", 1, 0, 0, "", "/var/run/sock", 0, "", ""},
      {"10000000D2040000", 16, 0, 0, "", "", 1234, "", ""},
      {"11000300", 17, 0, 0, "", "", 0, "0300", ""},
      {"2600AABB", -1, 0, 0, "", "", 0, "", "2600AABB"},
      {"0200", 2, 0, 0, "", "", 0, "", ""},  // too short for a port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saddr);
    LinuxAudit r = Parse(std::string("type=SOCKADDR msg=audit(1734180001.123:4569): saddr=") + c.saddr, kStart);
    ASSERT_TRUE(r.has_sockaddr());
    const SensorProto::SockaddrEvent& s = r.sockaddr();
    // An unknown family leaves type unset and keeps the raw saddr instead.
    EXPECT_EQ(s.has_type() ? static_cast<int>(s.type()) : -1, c.family);
    EXPECT_EQ(s.port_num(), c.port);
    EXPECT_EQ(s.dest_ip(), c.ip);
    EXPECT_EQ(s.dest_ip6(), c.ip6);
    EXPECT_EQ(s.path(), c.path);
    EXPECT_EQ(s.pid(), c.pid);
    EXPECT_EQ(s.rest(), c.rest);
    EXPECT_EQ(s.saddr(), c.raw);
  }
}

TEST(AuditParse, StampsAndBrokenLines) {
  // Before the start: node and type only.
  LinuxAudit old = Parse("node=n1 type=SYSCALL msg=audit(1734179999.999:1): pid=5 key=\"qz-socket\"", kStart);
  EXPECT_EQ(old.node(), "n1");
  EXPECT_EQ(old.type(), LinuxAudit::SYSCALL);
  EXPECT_FALSE(old.has_timestamp());
  EXPECT_FALSE(old.has_syscall());

  // Each line lacks something the body needs: any text, a type, a stamp, a fraction, a stamp that
  // fits, or a well-formed key=value token; none may yield a syscall body.
  for (const char* line : {"", "   ", "garbage", "type=SYSCALL", "type=SYSCALL msg=audit(1734180001:1):",
                           "type=SYSCALL msg=audit(99999999999999999999.1:1): pid=1",
                           "type=SYSCALL msg=audit(1734180001.123:4567): pid=1 orphan key=\"k\"",
                           "type=SYSCALL msg=audit(1734180001.123:4567): pid=1 =x key=\"k\""}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(Parse(line, kStart).has_syscall());
  }
  // An unknown type leaves type unset, but the stamp is still read, so record_id comes through.
  LinuxAudit unknown = Parse("type=NOT_A_TYPE msg=audit(1734180001.123:4567): pid=1", kStart);
  EXPECT_FALSE(unknown.has_type());
  EXPECT_EQ(unknown.record_id(), 4567u);
}

// The log may end in the supervisor's log file: errors name the type and stamp, never a value.
TEST(AuditParse, ErrorsNeverLogValues) {
  Logged log;
  const char* lines[] = {
      "type=EXECVE msg=audit(1734180001.123:4570): argc=3 a0=\"mysql\" a1=\"-psecret1\" secret2",
      "type=EXECVE msg=audit(1734180001.123:4570): argc=secret3 a0=\"x\"",
      "type=SYSCALL msg=audit(1734180001.123:4570): pid=secret4 uid=1",
      "type=SYSCALL msg=audit(1734180001.123:4570): success=secret5",
      "type=SOCKADDR msg=audit(1734180001.123:4570): saddr=secret6",
      "secret7 type=SYSCALL",
      "node=x secret8",
  };
  for (const char* l : lines) Parse(l, kStart);
  std::string text = log.Text();
  // Every value in the lines above contains the word secret, so any value reaching the log shows
  // up here.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The error names the record by its prefix as it appears in the line.
  EXPECT_NE(text.find("type=EXECVE msg=audit(1734180001.123:4570):"), std::string::npos) << text;
  // A bad argc ends the scan but keeps what came before it.
  LinuxAudit r = Parse("type=EXECVE msg=audit(1734180001.123:4570): a0=\"x\" argc=bad a1=\"y\"", kStart);
  ASSERT_TRUE(r.has_execve());
  EXPECT_EQ(r.execve().arg0(), "x");
  EXPECT_FALSE(r.execve().has_arg1());
}

}  // namespace
}  // namespace deep::audit
