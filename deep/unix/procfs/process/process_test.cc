/*
 * Tests the process readers against live children in /proc and against fixture directories written
 * under a temporary root named after the test's pid. Fixture writes stat and status texts into
 * root_/42, and StatLine supplies a stat line whose numbers the expectations are derived from.
 * Start forks a child and returns only after the child signals readiness or execs, through a
 * close-on-exec pipe. Child kills and reaps that process at scope exit. SetUpTestSuite initialises
 * the systime time bases, which every stat read needs.
 */
#include "unix/procfs/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "unix/lowlevel/arch/arch.h"
#include "unix/lowlevel/systime/systime.h"

namespace deep::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file in binary, so NULs and very long lines come through intact.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// A child the test made; killed and reaped at the end.
struct Child {
  // -1 means there is no child, so the destructor does nothing.
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forks a child that runs `f` in place of exec (or execs) and returns once it reported ready:
// its end of a close-on-exec pipe closes at the child's signal, or part way through its exec.
template <class F>
pid_t Start(F f) {
  int p[2];
  // Close-on-exec makes a successful exec close the child's write end just as an explicit close
  // would.
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // If `f` returns, _exit still closes the write end, so the parent cannot wait forever.
    f(p[1]);
    ::_exit(127);
  }
  ::close(p[1]);
  char c;
  // Readiness is end of file, not a byte. read returns 0 once every write end is gone.
  while (::read(p[0], &c, 1) > 0) {
  }
  ::close(p[0]);
  return pid;
}

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    arch::Init();
    // Init calls report failure with a true Error, so ASSERT_FALSE requires success.
    ASSERT_FALSE(auxv::Init());
    ASSERT_FALSE(systime::Init());
  }
  void SetUp() override {
    // Putting the test's pid in the name keeps concurrent test processes out of each other's
    // fixtures.
    root_ = fs::temp_directory_path() / ("deep_process_test." + std::to_string(getpid()));
    // "42" matches the pid at the start of every StatLine.
    fs::create_directories(root_ / "42");
  }
  void TearDown() override { fs::remove_all(root_); }
  // A fixture process directory with the given stat and status texts.
  std::string Fixture(const std::string& stat, const std::string& status = "") {
    std::ofstream(root_ / "42" / "stat") << stat;
    std::ofstream(root_ / "42" / "status") << status;
    return (root_ / "42").string();
  }
  fs::path root_;
};

// A stat line with the given name, state and start ticks; the other numbers fixed.
std::string StatLine(const std::string& name, const std::string& state, const std::string& ticks = "100") {
  // Positions: 3 ppid 7, 5 session 9, 6 tty 34816, 13 and 14 give 30 + 20 ticks, 21 is `ticks`,
  // and 22 is a vsize of 10,485,760 bytes.
  return "42 (" + name + ") " + state + " 7 42 9 34816 42 4194560 100 0 0 0 30 20 0 0 20 0 1 0 " + ticks +
         " 10485760 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

// The task name "a) (b c" becomes "(a) (b c)" in stat. The expectations show it parsed as a single
// field, with the state and numbers after it still in place.
TEST_F(ProcessTest, NameWithBlanksAndParenthesesStaysOneField) {
  Child c;
  c.pid = Start([](int ready) {
    ::prctl(PR_SET_NAME, "a) (b c", 0, 0, 0);
    ::close(ready);
    for (;;) ::pause();
  });
  // The child may still be running on its way into pause(): wait until it sleeps.
  ProcessInfo info;
  // The loop stops at the first SLEEPING state or after 60 s. Reaching the deadline makes the
  // state check below fail instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    info.Clear();
    ASSERT_FALSE(SetStatFields(Dir(c.pid), info));
    if (info.state() == ProcessInfo::SLEEPING || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(info.command_string(), "(a) (b c)");
  EXPECT_EQ(info.state(), ProcessInfo::SLEEPING);
  EXPECT_EQ(info.process_id(), static_cast<uint32_t>(c.pid));
  EXPECT_EQ(info.parent_process_id(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(info.key().part1(), static_cast<uint64_t>(c.pid));
  std::vector<std::string_view> f;
  const std::string stat = Slurp(Dir(c.pid) + "/stat");
  ASSERT_FALSE(parseStatFields(stat, f));
  // The second key part is the start ticks, compared with stat position 21 as text.
  EXPECT_EQ(std::to_string(info.key().part2()), f[21]);
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is floored to whole seconds, so it is only checked to lie within 120 s of now.
  EXPECT_LE(std::llabs(static_cast<long long>(info.start_time_usec()) - now), 120000000LL);
  EXPECT_LT(info.uptime_usec(), 120000000u);
}

TEST_F(ProcessTest, SleepAsAnotherUserWholeRecord) {
  // Changing uid and gid needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  Child c;
  c.pid = Start([uid, gid](int) {
    // A failed setgid or setuid exits with 126, so sleep never runs as root.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
  });
  ASSERT_TRUE(qrv_test::WaitExeced(c.pid, {"sleep", "60"}));
  // The cache is made with a 0 ns flush interval. The expectations on file_attr below include a
  // 32-byte hash.
  fileattr::Cache cache(0ns);
  Parser parser{nullptr, &cache};
  ProcessInfo info;
  ASSERT_FALSE(parser.ParseProcess(Dir(c.pid), info));
  EXPECT_EQ(info.uid(), uid);
  // "sleep\0" followed by "60\0" is 9 bytes, with both NULs kept.
  EXPECT_EQ(info.command_string(), std::string("sleep\0" "60\0", 9));
  const fs::path exe = fs::canonical("/bin/sleep");
  EXPECT_EQ(info.exec_path(), exe.string());
  ASSERT_TRUE(info.has_file_attr());
  EXPECT_EQ(info.file_attr().size(), fs::file_size(exe));
  EXPECT_EQ(info.file_attr().hash().size(), 32u);
  EXPECT_FALSE(info.net_comm_info_included());
  EXPECT_FALSE(info.has_total_net_comm_infos());
  // Capability masks as the status file shows them.
  std::map<std::string, uint64_t> caps;
  std::istringstream status(Slurp(Dir(c.pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // "CapEff:\t..." is split into a 6-character key and the hex digits after the colon and tab.
    if (line.starts_with("Cap")) caps[line.substr(0, 6)] = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_EQ(info.linux_attr().caps_eff(), caps["CapEff"]);
  EXPECT_EQ(info.linux_attr().caps_prm(), caps["CapPrm"]);
  EXPECT_EQ(info.linux_attr().caps_inh(), caps["CapInh"]);
  ASSERT_FALSE(ScanTgid(Dir(c.pid), info));
  EXPECT_EQ(info.thread_group_id(), static_cast<uint32_t>(c.pid));
}

TEST_F(ProcessTest, ZombieKeepsItsStatNameAndHasNoExecutable) {
  Child c;
  // The child exits at once. waitid with WNOWAIT below leaves it a zombie until Child's destructor
  // reaps it.
  c.pid = ::fork();
  if (c.pid == 0) ::_exit(0);
  siginfo_t si;
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOWAIT), 0);  // not reaped
  Parser parser;
  ProcessInfo info;
  // The zombie's exe link yields no path, yet ParseProcess succeeds because exe errors are
  // ignored.
  ASSERT_FALSE(parser.ParseProcess(Dir(c.pid), info));
  EXPECT_EQ(info.state(), ProcessInfo::ZOMBIE);
  EXPECT_TRUE(info.command_string().starts_with("(")) << info.command_string();
  EXPECT_TRUE(info.has_exec_path());
  EXPECT_EQ(info.exec_path(), "");
  EXPECT_FALSE(info.has_file_attr());
}

TEST_F(ProcessTest, MalformedStatFilesAreErrors) {
  // In order: no parentheses, reversed parentheses, too few fields, a non-numeric pid, negative
  // ticks, ticks beyond uint64, ticks whose nanoseconds overflow int64, and an empty file.
  const std::string bad[] = {
      "42 noname S 1\n",
      "42 )x( S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22\n",
      "42 (short) S 1 2 3\n",
      StatLine("n", "S").replace(0, 2, "4x"),
      StatLine("n", "S", "-5"),
      StatLine("n", "S", "184467440737095516160"),
      StatLine("n", "S", "18446744073709551615"),  // ticks beyond any clock
      "",
  };
  for (const std::string& text : bad) {
    ProcessInfo info;
    EXPECT_TRUE(SetStatFields(Fixture(text), info)) << text;
    // Each failure happens before the key is set.
    EXPECT_FALSE(info.has_key()) << text;
  }
}

TEST_F(ProcessTest, StatFieldsAndTimes) {
  ProcessInfo info;
  // 'I' is not in StateOf's table, so the state is UNKNOWN_STATE.
  ASSERT_FALSE(SetStatFields(Fixture(StatLine("x y", "I")), info));
  EXPECT_EQ(info.state(), ProcessInfo::UNKNOWN_STATE);
  EXPECT_EQ(info.command_string(), "(x y)");
  EXPECT_EQ(info.tty_nr(), 34816u);
  EXPECT_EQ(info.session_id(), 9u);
  EXPECT_EQ(info.parent_process_id(), 7u);
  EXPECT_EQ(info.cpu_usage_us(), 500000u);  // 50 ticks of 10 ms
  EXPECT_EQ(info.memory_usage_kb(), 10240u);
  EXPECT_EQ(info.key().part2(), 100u);
  // 100 start ticks equal 1 s here, since the expectations take a 10 ms tick.
  const auto start = systime::startTime + 1s;
  EXPECT_EQ(info.start_time_usec(),
            std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count() * 1000000ULL);
  // A start after the whole-second uptime (a process younger than the cut): age 0, not wrapped.
  ProcessInfo young;
  // 99,999,999,999 ticks put the start far beyond the current uptime, so the age is clamped to 0.
  ASSERT_FALSE(SetStatFields(Fixture(StatLine("y", "R", "99999999999")), young));
  EXPECT_EQ(young.uptime_usec(), 0u);
  // An earlier command string is kept.
  ProcessInfo named;
  named.set_command_string("kept");
  ASSERT_FALSE(SetStatFields(Fixture(StatLine("n", "S")), named));
  EXPECT_EQ(named.command_string(), "kept");
}

TEST_F(ProcessTest, StatusTgidLines) {
  struct Case {
    std::string status;
    bool ok;
    bool has;
    uint32_t tgid;
    std::string err;
  } cases[] = {
      {"Name:\tx\nTgid:\t1234\nPid:\t5\n", true, true, 1234, ""},
      {"Name:\tx\nPid:\t5\n", true, false, 0, ""},
      {"Tgid:\n", false, false, 0, "bad match: Tgid:"},
      {"Tgid:\t4294967296\n", false, true, 4294967295u, "parsing \"4294967296\": value out of range"},
      {std::string(5000, 'x') + "\nTgid: 9\n", true, true, 9, ""},
  };
  for (const Case& c : cases) {
    ProcessInfo info;
    runtime::Error err = ScanTgid(Fixture(StatLine("n", "S"), c.status), info);
    EXPECT_EQ(!err, c.ok) << c.status;
    if (err) {
      EXPECT_EQ(err.Text(), c.err);
    }
    EXPECT_EQ(info.has_thread_group_id(), c.has) << c.status;
    EXPECT_EQ(info.thread_group_id(), c.tgid) << c.status;
  }
  ProcessInfo info;
  // A missing directory fails at fopen.
  EXPECT_TRUE(ScanTgid((root_ / "missing").string(), info));
}

TEST_F(ProcessTest, FixtureDirectoryRecordAndSocketFlags) {
  const std::string dir = Fixture(StatLine("n", "S"));
  // The cmdline file holds "ls\0-l\0", 6 bytes with both NULs.
  std::ofstream(root_ / "42" / "cmdline") << std::string("ls\0-l\0", 6);
  fs::create_directories(root_ / "42" / "fd");
  net::Cache sockets(root_.string());  // no socket tables there: loaded and empty
  sockets.Load(1024);
  Parser parser{&sockets, nullptr};
  ProcessInfo info;
  ASSERT_FALSE(parser.ParseProcess(dir, info));
  EXPECT_EQ(info.command_string(), std::string("ls\0-l\0", 6));
  // The fixture directory was created by the test, so its owner is the test's effective uid.
  EXPECT_EQ(info.uid(), geteuid());
  // The fixture has no exe link, so exec_path is set but empty.
  EXPECT_EQ(info.exec_path(), "");
  EXPECT_TRUE(info.net_comm_info_included());
  EXPECT_EQ(info.total_net_comm_infos(), 0u);
  // An empty cmdline keeps the stat name.
  std::ofstream(root_ / "42" / "cmdline", std::ios::trunc).close();
  ProcessInfo named;
  ASSERT_FALSE(parser.ParseProcess(dir, named));
  EXPECT_EQ(named.command_string(), "(n)");
}

// The attr files are read whole, and not opened at all by a parser told the kernel has none;
// the kernel's answer leaves every record as reading them would.
TEST_F(ProcessTest, AttrFilesReadOrSkipped) {
  const std::string dir = Fixture(StatLine("n", "S"));
  fs::create_directories(root_ / "42" / "attr");
  std::ofstream(root_ / "42" / "attr" / "current") << "system_u:system_r:init_t:s0\n";
  std::ofstream(root_ / "42" / "attr" / "prev") << std::string(5000, 'p');
  // The two parsers differ only in ReadAttrFiles.
  const Parser reading{nullptr, nullptr, true}, skipping{nullptr, nullptr, false};
  ProcessInfo read, skipped;
  ASSERT_FALSE(reading.ParseProcess(dir, read));
  ASSERT_FALSE(skipping.ParseProcess(dir, skipped));
  EXPECT_EQ(read.linux_attr().linux_attr_current(), "system_u:system_r:init_t:s0\n");
  // 5000 bytes fit well under the 64 KiB read cap, so attr/prev arrives whole.
  EXPECT_EQ(read.linux_attr().linux_attr_prev(), std::string(5000, 'p'));
  EXPECT_FALSE(skipped.linux_attr().has_linux_attr_current());
  EXPECT_FALSE(skipped.linux_attr().has_linux_attr_prev());
  EXPECT_TRUE(HasProcessAttrs(root_.string()));  // no attr file of its own: read them

  Child c;
  c.pid = Start([](int) { ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr)); });
  // Its attributes can change until the exec has ended.
  ASSERT_TRUE(qrv_test::WaitExeced(c.pid, {"sleep", "60"}));
  // This parser follows the host kernel's answer, the way Scanner sets up its own parser.
  const Parser as_host{nullptr, nullptr, HasProcessAttrs("/proc")};
  ProcessInfo always, as_known;
  ASSERT_FALSE(reading.ParseProcess(Dir(c.pid), always));
  ASSERT_FALSE(as_host.ParseProcess(Dir(c.pid), as_known));
  // Serialized forms are compared, so every linux_attr field, set or unset, must agree.
  EXPECT_EQ(always.linux_attr().SerializeAsString(), as_known.linux_attr().SerializeAsString());
}

// One read of at most 4096 bytes, the NULs kept.
TEST_F(ProcessTest, LongCommandLineCutAt4096Bytes) {
  const std::string dir = Fixture(StatLine("n", "S"));
  std::string args;
  while (args.size() < 6000) args += std::string("argument") + '\0';
  std::ofstream(root_ / "42" / "cmdline") << args;
  ProcessInfo info;
  SetCommandString(dir, info);
  EXPECT_EQ(info.command_string(), args.substr(0, 4096));
}

TEST_F(ProcessTest, LinuxAttrNeedsThePid) {
  ProcessInfo info;
  // The record has no pid yet, so SetLinuxAttr must fail before touching linux_attr.
  runtime::Error err = SetLinuxAttr(Dir(getpid()), info);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "missing process pid");
  EXPECT_FALSE(info.has_linux_attr());
  info.set_process_id(static_cast<uint32_t>(getpid()));
  // With its own pid set, the capability masks of the test process are read.
  ASSERT_FALSE(SetLinuxAttr(Dir(getpid()), info));
  EXPECT_TRUE(info.linux_attr().has_caps_eff());
}

}  // namespace
}  // namespace deep::process
