/*
 * Tests the audit monitor from rule text to sent records. They cover the exact rules file, its
 * replacement as a whole, the mapping of SYSCALL lines to events and stamps, the permission chosen
 * for each file-access call, and Run following a real log with a fake proc directory. Tests that
 * write the rules file switch into a temp directory, because kRulesFile is relative to the working
 * directory. They switch back before asserting, so a failed assertion does not leave the process
 * in the temp directory.
 */
#include "unix/audit/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace deep::audit {
namespace {

constexpr int64_t kStartSec = 1734180000;
// The start in nanoseconds: stamps at kStartSec+5 pass the start check, and one at kStartSec-1
// does not.
constexpr int64_t kStart = kStartSec * 1000000000;

// Builds a raw SYSCALL log line around a stamp such as 1734180005.123:1.
std::string Syscall(const std::string& stamp, const std::string& body) {
  return "type=SYSCALL msg=audit(" + stamp + "): " + body;
}

TEST(AuditRules, FileWithTheFiveRules) {
  qrv_test::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // With root "/", Join yields /etc/passwd and /etc/shadow.
  runtime::Error err = writeCmds(auditRuleGen(initFileMap("/")));
  std::filesystem::current_path(old);
  ASSERT_FALSE(err) << err.Text();
  std::ifstream in(dir.File(kRulesFile));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "-a exit,always -S mprotect -F exit=0 -F a2>=4 -k qz-mprotect\n"
            "-a exit,always -S socket -F a0=2 -F a1&=3 -F exit>=0 -k qz-socket\n"
            "-a exit,always -S socket -F a0=17 -F exit>=0 -k qz-socket6\n"
            "-w /etc/passwd -p w -F success=1 -k qz-file-passwd\n"
            "-w /etc/shadow -p rw -F success=1 -k qz-file-shadow\n");
  // A trailing slash on the root is dropped before joining.
  EXPECT_EQ(initFileMap("/host/").at("qz-file-shadow").path, "/host/etc/shadow");
}

// enable_audit.sh reads the file whenever the sensor runs it, also while a new worker writes it:
// the file is replaced whole, so one still open keeps what it held. A file that cannot take the
// place leaves nothing beside it.
TEST(AuditRules, FileIsReplacedWhole) {
  qrv_test::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string before = "-a exit,always -S mprotect -k earlier\n";
  dir.Write(kRulesFile, before);
  // Opened before the rewrite, this stream keeps reading the old file after the rename replaces
  // the name.
  std::ifstream open_before(dir.File(kRulesFile));
  runtime::Error err = writeCmds(auditRuleGen(initFileMap("/")));
  std::filesystem::remove(dir.File(kRulesFile));
  // A directory at the rules path makes the rename fail, so the second call must return an error
  // and remove its temporary file.
  std::filesystem::create_directory(dir.File(kRulesFile));
  runtime::Error blocked = writeCmds(auditRuleGen(initFileMap("/")));
  std::filesystem::current_path(old);
  ASSERT_FALSE(err) << err.Text();
  std::stringstream held;
  held << open_before.rdbuf();
  EXPECT_EQ(held.str(), before);
  EXPECT_TRUE(blocked);
  // The one entry is the directory itself; a leftover .new file would make two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "a file left beside it";
}

TEST(AuditWatchers, EventsOfTheRules) {
  const FileMap files = initFileMap("/");
  // Fields shared by every case; pid=1234 is what each case that yields a record must report.
  const std::string common = "arch=c000003e success=yes exit=3 items=1 ppid=1 pid=1234 uid=0 ";
  struct Case {
    std::string name;
    std::string line;
    bool yields;
    SensorProto::SecuritySignal signal;
  } cases[] = {
      {"shadow write", Syscall("1734180005.123:1", common + "syscall=257 a0=ffffff9c a1=7ffd a2=80241 comm=\"vi\" key=\"qz-file-shadow\""),
       true, SensorProto::FILE_ACCESS},
      {"mprotect", Syscall("1734180005.123:2", common + "syscall=10 a0=7f a1=1000 a2=5 key=\"qz-mprotect\""),
       true, SensorProto::SHELLCODE},
      // Enriched format, with SOCK_CLOEXEC on the type.
      {"raw socket", Syscall("1734180005.123:3", common + "syscall=41 a0=2 a1=80003 a2=1 exe=\"/usr/bin/ping\" key=\"qz-socket\"") +
                         "\x1d" "ARCH=x86_64 SYSCALL=socket AUID=\"root\"",
       true, SensorProto::RAW_SOCKET_CREATION},
      {"other key", Syscall("1734180005.123:4", common + "syscall=41 key=\"other\""), false, {}},
      {"no key", Syscall("1734180005.123:5", common + "syscall=41 key=(null)"), false, {}},
      {"before start", Syscall("1734179999.123:6", common + "syscall=10 key=\"qz-mprotect\""), false, {}},
      {"token without =", Syscall("1734180005.123:7", common + "syscall=10 junk key=\"qz-mprotect\""), false, {}},
      {"not a syscall", "type=PATH msg=audit(1734180005.123:8): item=0 name=\"/etc/shadow\" key=\"qz-mprotect\"", false, {}},
      {"unknown syscall of a file rule", Syscall("1734180005.123:9", common + "syscall=87 a1=0 a2=0 key=\"qz-file-passwd\""), false, {}},
  };
  // Cases that yield nothing fail for different reasons: a key in no rule, key=(null) read as
  // plain text, a stamp before the start, a field without "=" dropping the whole syscall part, a
  // PATH record, and a file rule under a call number fileWatcher does not handle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SensorProto::ProcessInfo> pi = watchers(c.line, kStart, files);
    ASSERT_EQ(pi.has_value(), c.yields);
    if (!c.yields) continue;
    EXPECT_EQ(pi->process_id(), 1234u);
    ASSERT_EQ(pi->forensic_events_size(), 1);
    const SensorProto::ForensicEvent& ev = pi->forensic_events(0);
    EXPECT_EQ(ev.security_event(), c.signal);
    // event_ts is the stamp in milliseconds times one million: 1734180005.123 gives
    // 1734180005123000000.
    EXPECT_EQ(ev.event_ts(), static_cast<uint64_t>((kStartSec + 5) * 1000 + 123) * 1000000);
  }
  auto shadow = watchers(cases[0].line, kStart, files);
  EXPECT_EQ(shadow->forensic_events(0).file_access_data().file(), "/etc/shadow");
  EXPECT_EQ(shadow->forensic_events(0).file_access_data().uid(), 0u);
  // a2=80241 under call 257 has low bits 1, hence the write permission.
  EXPECT_EQ(shadow->forensic_events(0).file_access_data().perm(), SensorProto::FileAccess::WRITE_PERM);
  // The shellcode bitmap carries only the bit that memoryWatcher sets.
  EXPECT_EQ(watchers(cases[1].line, kStart, files)->forensic_events(0).shellcode_data().signal_sources_bitmap(), 2u);
  EXPECT_EQ(watchers(cases[2].line, kStart, files)->forensic_events(0).raw_socket_data().exe_path(), "/usr/bin/ping");
}

// Each case sets both a1 and a2, which fileWatcher requires; the flags come from a1 for calls 2
// and 5 and from a2 for 257 and 295, and low bits 3 in the last case leave perm unset.
TEST(AuditWatchers, FileAccessModes) {
  const FileMap files = initFileMap("/");
  struct Case {
    const char* archCall;
    const char* args;
    int perm;  // 0: unset
  } cases[] = {
      {"arch=c000003e syscall=2", "a1=0 a2=0", SensorProto::FileAccess::READ_PERM},
      {"arch=c000003e syscall=2", "a1=2 a2=0", SensorProto::FileAccess::READ_WRITE_PERM},
      {"arch=40000003 syscall=5", "a1=1 a2=0", SensorProto::FileAccess::WRITE_PERM},
      {"arch=40000003 syscall=295", "a1=0 a2=8002", SensorProto::FileAccess::READ_WRITE_PERM},
      {"arch=c000003e syscall=257", "a1=0 a2=3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archCall) + " " + c.args);
    auto pi = watchers(Syscall("1734180005.1:1", std::string(c.archCall) + " " + c.args +
                                                     " pid=9 uid=1000 key=\"qz-file-passwd\""),
                       kStart, files);
    ASSERT_TRUE(pi.has_value());
    const SensorProto::FileAccess& fa = pi->forensic_events(0).file_access_data();
    EXPECT_EQ(fa.file(), "/etc/passwd");
    EXPECT_EQ(fa.uid(), 1000u);
    EXPECT_EQ(fa.has_perm() ? static_cast<int>(fa.perm()) : 0, c.perm);
  }
}

// The monitor on a real log file: new lines of the rules become records, with the thread group
// id of a process that still has its status file; the rules file is written in the working
// directory.
TEST(AuditMonitor, FollowsTheLog) {
  qrv_test::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string log = dir.File("audit.log");
  // There is a status file for pid 4321 only, so its record gets Tgid 4300 and the record of pid
  // 4322 gets none.
  dir.Write("proc/4321/status", "Name:\tping\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4300\nPid:\t4321\n");
  // Stamped at 1000000000 seconds, long before Run's start time, so this line must yield no
  // record; the first record received is the socket one.
  std::ofstream(log) << Syscall("1000000000.000:1", "arch=c000003e syscall=10 pid=1 key=\"qz-mprotect\"") << "\n";
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto logPIs = std::make_shared<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>>(10);
  // Run writes the rules before it returns, so the working directory can be restored at once.
  syslog::Monitor m = audit::Run(ctx, "/", dir.File("proc"), log, logPIs);
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir.File(kRulesFile)));

  // Two seconds ahead of now, so the appended lines are newer than startNs even though their
  // stamps are whole seconds.
  const std::string later = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() + 2);
  std::ofstream(log, std::ios::app)
      << Syscall(later + ".000:2", "arch=c000003e syscall=41 a0=2 a1=80003 pid=4321 exe=\"/x\" key=\"qz-socket\"") << "\n"
      << Syscall(later + ".000:3", "arch=c000003e syscall=10 pid=4322 key=\"qz-mprotect\"") << "\n";
  // Bounds each wait, so a missed record fails the test instead of hanging it.
  auto [wait, stop] = runtime::WithTimeout(ctx, std::chrono::seconds(60));
  std::optional<std::shared_ptr<SensorProto::ProcessInfo>> pi = logPIs->Recv(wait.Token());
  ASSERT_TRUE(pi.has_value());
  EXPECT_EQ((*pi)->process_id(), 4321u);
  EXPECT_EQ((*pi)->thread_group_id(), 4300u);
  EXPECT_EQ((*pi)->forensic_events(0).security_event(), SensorProto::RAW_SOCKET_CREATION);
  pi = logPIs->Recv(wait.Token());
  ASSERT_TRUE(pi.has_value());
  EXPECT_EQ((*pi)->process_id(), 4322u);
  EXPECT_FALSE((*pi)->has_thread_group_id());
  EXPECT_EQ((*pi)->forensic_events(0).security_event(), SensorProto::SHELLCODE);
  stop();
  cancel();
}

TEST(AuditMonitor, NothingRunsWithoutTheLogDirectory) {
  qrv_test::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The log's directory is missing, so TailFile fails; the rules file is still written, into the
  // temp directory, which is why the working directory is switched.
  syslog::Monitor m = audit::Run(runtime::Context::Background(), "/", "/proc", dir.File("no/audit.log"),
                                 std::make_shared<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>>(1));
  std::filesystem::current_path(old);
  EXPECT_TRUE(m.tasks.empty());
}

}  // namespace
}  // namespace deep::audit
