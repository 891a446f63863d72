/*
 * Tests the process scanner against the live /proc and against a fake proc tree built under a
 * temporary directory. Each test builds a Scanner with Scanner::New and starts a scan with Run. It
 * then drains the record channel until it closes, and joins the task before reading the scan's
 * error, in that order. The scanner's log lines are captured through a sink installed per test, so
 * tests can count its complaints.
 */
#include "unix/procfs/scan/scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "unix/lowlevel/arch/arch.h"
#include "unix/lowlevel/systime/systime.h"

namespace deep::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScanTest : public ::testing::Test {
 protected:
  // The platform helpers are set up once, before any Scanner is built; auxv and systime return an
  // error on failure, which stops the suite here.
  static void SetUpTestSuite() {
    arch::Init();
    ASSERT_FALSE(auxv::Init());
    ASSERT_FALSE(systime::Init());
  }
  void SetUp() override {
    // The sink may be called from the scan task while the test thread reads logs_, so both sides
    // take mu_.
    runtime::log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    });
    // The pid in the name keeps test processes running side by side from sharing one tree.
    root_ = fs::temp_directory_path() / ("deep_scan_test." + std::to_string(getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The sink captures this, so it is cleared before the fixture goes away.
    runtime::log::SetSink(nullptr);
    fs::remove_all(root_);
  }
  int Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Counts lines that contain part, not occurrences: a line holding it twice counts once.
    for (const auto& l : logs_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Every record of one scan.
  std::vector<std::unique_ptr<SensorProto::ProcessInfo>> Drain(Scanner& s, uint32_t opts,
                                                               runtime::Error* err = nullptr) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    ScanStream stream = s.Run(ctx, limiter_->NewLoad(1.0f), opts);
    std::vector<std::unique_ptr<SensorProto::ProcessInfo>> out;
    while (auto r = stream.records->Recv()) out.push_back(std::move(*r));
    // Joined after the channel has closed, so stream.err holds its final value when it is copied
    // below.
    stream.task.join();
    if (err != nullptr) *err = *stream.err;
    return out;
  }

  std::shared_ptr<cpulimit::limiter> limiter_ = cpulimit::NewLimiter(0ns, 1ms, 1, 1ms, 1);  // never limits
  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// Whether a process has exited (or is a zombie, whose open files can no longer be read) by now.
bool ExitedNow(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // rfind finds the last parenthesis, as the command name may hold one itself; the state letter
  // sits two characters past it, e.g. "12 (x) y) Z 1" gives Z.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' || line[paren + 2] == 'X';
}

TEST_F(ScanTest, EveryProcessOfProcOnceAndSocketsOnlyWhenAsked) {
  std::unique_ptr<Scanner> s;
  ASSERT_FALSE(Scanner::New("/proc", 24h, 1024, s));
  const uint32_t me = static_cast<uint32_t>(getpid());
  // The same scanner runs twice, without and then with sockets, so its caches carry over from the
  // first scan into the second.
  for (uint32_t opts : {uint32_t{scanopts::ScanProcesses}, uint32_t{scanopts::ScanProcesses | scanopts::ScanNetComm}}) {
    runtime::Error err;
    auto records = Drain(*s, opts, &err);
    EXPECT_FALSE(err);
    std::set<uint32_t> pids;
    bool found_me = false;
    for (const auto& r : records) {
      // insert's second is false for a repeated pid, so a process listed twice in one scan fails
      // here.
      EXPECT_TRUE(pids.insert(r->process_id()).second) << r->process_id();
      EXPECT_TRUE(r->has_key());
      // A process that exits during the scan leaves a record without its sockets.
      if (r->net_comm_info_included() != scanopts::Has(opts, scanopts::ScanNetComm)) {
        // A mismatch is accepted only when sockets were asked for and the process has exited
        // since.
        EXPECT_TRUE(scanopts::Has(opts, scanopts::ScanNetComm) && ExitedNow(r->process_id())) << r->process_id();
      }
      found_me |= r->process_id() == me;
    }
    EXPECT_TRUE(found_me);
    // At least this test process and one other.
    EXPECT_GE(pids.size(), 2u);
  }
}

TEST_F(ScanTest, NonNumericEntriesSkippedAndBadProcessesLogged) {
  // None of the four entries yields a record; between them the test expects exactly one "snapshot
  // err: " line per scan.
  fs::create_directories(root_ / "self");
  fs::create_directories(root_ / "net");
  fs::create_directories(root_ / "123");  // no stat file: gone meanwhile
  fs::create_directories(root_ / "99999999999");  // beyond 32 bits
  std::unique_ptr<Scanner> s;
  ASSERT_FALSE(Scanner::New(root_.string(), 0ns, 1024, s));
  EXPECT_TRUE(Drain(*s, scanopts::ScanProcesses).empty());
  EXPECT_EQ(Logged("snapshot err: "), 1);
  // A second run starts again from the first entry.
  EXPECT_TRUE(Drain(*s, scanopts::ScanProcesses).empty());
  // Logged counts over the whole test, so 2 means the second run logged one more line.
  EXPECT_EQ(Logged("snapshot err: "), 2);
}

TEST_F(ScanTest, CancelledWhileNobodyReadsEndsTheScan) {
  std::unique_ptr<Scanner> s;
  ASSERT_FALSE(Scanner::New("/proc", 0ns, 1024, s));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  ScanStream stream = s->Run(ctx, limiter_->NewLoad(1.0f), scanopts::ScanProcesses);
  // Cancelled before anything is read: the task, blocked on the unbuffered send, must end, close
  // the channel and leave err unset.
  cancel();
  stream.task.join();
  EXPECT_TRUE(stream.records->Closed());
  EXPECT_FALSE(*stream.err);
}

TEST_F(ScanTest, ProcPathMustBeADirectory) {
  std::unique_ptr<Scanner> s;
  EXPECT_TRUE(Scanner::New((root_ / "missing").string(), 0ns, 1024, s));
  std::ofstream(root_ / "file") << "x";
  runtime::Error err = Scanner::New((root_ / "file").string(), 0ns, 1024, s);
  // A regular file fails as well, and out stays empty.
  ASSERT_TRUE(err);
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace deep::scan
