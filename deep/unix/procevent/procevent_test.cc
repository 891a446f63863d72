/*
 * Tests the process-event listener in three layers. The first covers the pure helpers: the
 * possible-CPU parser and the subscription bytes. The second drives the ordering logic directly
 * through attach and handleProcEvent with synthetic events and no socket, and the third decodes
 * datagrams through netlink::ParseEvents and Listener::parse. Two root-only tests use the real
 * connector: one checks the refusal text inside a private network namespace, the other follows a
 * forked child through fork, exec, user change, exec and exit. The statistics counters are
 * process-wide, so tests compare deltas.
 */
#include "unix/procevent/procevent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "le_bytes.h"
#include "private_netns.h"
#include "sensorstats/stats.h"
#include "temp_dir.h"

namespace deep::procevent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qrv::testing::LeBytes;
using SensorProto::ProcessInfo;

auto& Stats() { return sensorstats::Current.Platform; }

// Never holds a task back.
struct FreeLoad final : cpulimit::Load {
  bool IsRunnable() override { return true; }
  runtime::Error Wait(const runtime::Context&) override { return runtime::Error(); }
  void WaitNoCtx() override {}
};

// The timestamp is fixed at 1000 ns; only the kind and the CPU vary.
cnproc::ProcEventHeader Header(uint32_t what, uint32_t cpu = 0) { return {what, cpu, 1000}; }

// An exit of process `pid`: a record whatever the proc path holds.
cnproc::ProcEventData Exit(int32_t pid) { return cnproc::ProcEventExit{pid, pid, 0, 0}; }

// "0-3,8-11" gives 12 from its last upper bound. "0-" and "0-3," fail on an empty bound, and
// "99999999" passes the digit check but not the cap.
TEST(PossibleCPUs, Parse) {
  struct Case {
    const char* text;
    uint32_t n;  // 0: an error
  };
  const Case cases[] = {{"0\n", 1}, {"0-7\n", 8}, {"0,2-5", 6}, {"0-3,8-11\n", 12}, {"", 0},
                        {"x", 0},   {"0-", 0},    {"0-3,", 0},  {"99999999", 0}};
  for (const Case& c : cases) {
    uint32_t n = 0;
    runtime::Error err = parsePossibleCPUs(c.text, n);
    if (c.n == 0) {
      EXPECT_TRUE(err) << c.text;
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(n, c.n) << c.text;
    }
  }
  // The kernel numbers CPUs the worker may not run on; the count covers all of them.
  EXPECT_GE(possibleCPUs(), std::thread::hardware_concurrency());
}

// A 16-byte netlink header of length 40 and type 3, then a 20-byte connector header for index and
// value 1 with a 4-byte payload, then the listen operation 1.
TEST(Subscription, Bytes) {
  const std::vector<std::byte> want = LeBytes()
                                          .u32(40).u16(3).u16(0).u32(0).u32(0)  // netlink
                                          .u32(1).u32(1).u32(0).u32(0).u16(4).u16(0)  // connector
                                          .u32(1)
                                          .b;
  EXPECT_EQ(subscription(), want);
}

// The handler fed synthetic events directly; its records land in `out_`.
class Ordering : public ::testing::Test {
 protected:
  // Under this mask exits, forks, execs and user changes all give records, as the real connector
  // test shows, while PROC_EVENT_GID stays untranslated.
  void SetUp() override { Make(0x80000007u); }
  // A fresh listener and a 100-slot channel. attach without Run starts no socket and no tasks, so
  // the test's own calls are the only ones touching the reorder state.
  void Make(uint32_t mask) {
    l_ = std::make_unique<Listener>(dir_.path(), mask);
    out_ = std::make_shared<PIChan>(100);
    l_->attach(runtime::Context::Background(), out_);
  }
  // Exits on CPU `cpu` whose pid is their sequence number.
  void Feed(std::initializer_list<uint32_t> seqs, uint32_t cpu = 0) {
    for (uint32_t s : seqs) {
      EXPECT_FALSE(l_->handleProcEvent(s, Header(cnproc::PROC_EVENT_EXIT, cpu), Exit(static_cast<int32_t>(s))));
    }
  }
  // Drains what has been sent so far, without waiting, as process ids.
  std::vector<uint32_t> Sent() {
    std::vector<uint32_t> pids;
    while (auto pi = out_->TryRecv()) pids.push_back((*pi)->process_id());
    return pids;
  }

  qrv_test::TempDir dir_;  // an empty proc path
  std::unique_ptr<Listener> l_;
  std::shared_ptr<PIChan> out_;
};

TEST_F(Ordering, Sequences) {
  struct Case {
    const char* name;
    std::vector<uint32_t> seqs;
    std::vector<uint32_t> sent;
    int64_t lost, stale;
    bool timerPending;
  };
  // In "repeat" the second 5 gives d = 0 and the 4 gives d = -1: two stale events. In "repeat of a
  // held event" the second 7 is refused by addEvent, and 6 then releases both 6 and 7.
  const std::vector<Case> cases = {
      {"5, 7, 6", {5, 7, 6}, {5, 6, 7}, 0, 0, false},
      {"gap skipped at three held", {5, 7, 8, 9}, {5, 7, 8, 9}, 1, 0, false},
      {"gap waits for its timer", {5, 7}, {5}, 0, 0, true},
      {"wrap", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0, 0, false},
      {"first event of any number", {123456}, {123456}, 0, 0, false},
      {"repeat", {5, 5, 4}, {5}, 0, 2, false},
      {"repeat of a held event", {5, 7, 7, 6}, {5, 6, 7}, 0, 1, false},
      {"wider gap", {10, 14, 15, 16}, {10, 14, 15, 16}, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh listener, so CPU 0's first event sets its starting number anew.
    Make(0x80000007u);
    const int64_t lost = Stats().ProcEventLostSequence, stale = Stats().ProcEventStaleDiscard;
    for (uint32_t s : c.seqs) Feed({s});
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(Stats().ProcEventLostSequence - lost, c.lost);
    EXPECT_EQ(Stats().ProcEventStaleDiscard - stale, c.stale);
    // A timer stays armed only while a gap is still open.
    EXPECT_EQ(l_->getNextTimeout().has_value(), c.timerPending);
  }
}

// The deadline lies at least kSkipTimeout after the first hold. The tick gives up 6 and sends 7,
// and a late 6 is then stale.
TEST_F(Ordering, GapSkippedWhenItsTimerTicks) {
  const int64_t lost = Stats().ProcEventLostSequence, stale = Stats().ProcEventStaleDiscard;
  const auto before = runtime::Clock::now();
  Feed({5, 7});
  ASSERT_TRUE(l_->getNextTimeout());
  EXPECT_GE(*l_->getNextTimeout() - before, kSkipTimeout);
  EXPECT_EQ(Sent(), std::vector<uint32_t>{5});
  l_->handleTimeout();
  EXPECT_EQ(Sent(), std::vector<uint32_t>{7});
  EXPECT_EQ(Stats().ProcEventLostSequence - lost, 1);
  EXPECT_FALSE(l_->getNextTimeout());
  Feed({6});
  EXPECT_EQ(Sent(), std::vector<uint32_t>{});
  EXPECT_EQ(Stats().ProcEventStaleDiscard - stale, 1);
}

// CPU 0's timer is armed before CPU 1's, so the first tick serves CPU 0 and sends both its held
// events, and the second serves CPU 1.
TEST_F(Ordering, TimersOfSeveralCPUsTickOldestFirst) {
  Feed({5, 7}, 0);
  Feed({50, 52}, 1);
  Feed({8}, 0);  // held behind the same gap: CPU 0's timer stays the oldest
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{5, 50}));
  l_->handleTimeout();
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{7, 8}));
  l_->handleTimeout();
  EXPECT_EQ(Sent(), std::vector<uint32_t>{52});
  EXPECT_FALSE(l_->getNextTimeout());
}

TEST_F(Ordering, EventsWithoutRecordsKeepTheOrder) {
  // A new thread gives no record, and a kind outside the mask is not translated.
  Feed({5});
  EXPECT_FALSE(l_->handleProcEvent(6, Header(cnproc::PROC_EVENT_FORK), cnproc::ProcEventFork{1, 1, 77, 76}));
  EXPECT_FALSE(l_->handleProcEvent(7, Header(cnproc::PROC_EVENT_GID), cnproc::ProcEventID{9, 9, 0, 0}));
  Feed({8});
  // 6 and 7 took their numbers without records, so 8 follows 5 with no gap and no timer.
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{5, 8}));
  EXPECT_FALSE(l_->getNextTimeout());
}

// Index n is the first out of range; n - 1 is the last valid one and is accepted.
TEST_F(Ordering, CPUPastThePossibleCount) {
  const uint32_t n = l_->numCPU();
  runtime::Error err = l_->handleProcEvent(1, Header(cnproc::PROC_EVENT_EXIT, n), Exit(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "event cpu index " + std::to_string(n) + " >= numCPU " + std::to_string(n));
  EXPECT_FALSE(l_->handleProcEvent(1, Header(cnproc::PROC_EVENT_EXIT, n - 1), Exit(1)));
  EXPECT_EQ(Sent(), std::vector<uint32_t>{1});
}

// The all-ones mask lets PROC_EVENT_GID reach translate. Its first occurrence is reported, the
// second is silent, and the comm kind is reported on its own. All three still take their numbers,
// so 4 is sent at once.
TEST_F(Ordering, KindWithoutTranslatorIsReportedOncePerKind) {
  Make(0xFFFFFFFFu);
  runtime::Error err = l_->handleProcEvent(1, Header(cnproc::PROC_EVENT_GID), cnproc::ProcEventID{9, 9, 0, 0});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unsupported proc event type: 0x40");
  EXPECT_FALSE(l_->handleProcEvent(2, Header(cnproc::PROC_EVENT_GID), cnproc::ProcEventID{9, 9, 0, 0}));
  EXPECT_TRUE(l_->handleProcEvent(3, Header(cnproc::PROC_EVENT_COMM), cnproc::ProcEventComm{}));
  Feed({4});
  EXPECT_EQ(Sent(), std::vector<uint32_t>{4});
}

TEST_F(Ordering, UIDRecords) {
  struct Case {
    uint32_t uid;
    bool escalated;
  };
  uint32_t seq = 1;
  // Records go out immediately because the numbers are consecutive; escalation is flagged only for
  // uid 0.
  for (const Case c : {Case{0, true}, Case{1000, false}}) {
    EXPECT_FALSE(l_->handleProcEvent(seq++, Header(cnproc::PROC_EVENT_UID), cnproc::ProcEventID{42, 42, 7, c.uid}));
    std::optional<PIRef> pi = out_->TryRecv();
    ASSERT_TRUE(pi);
    EXPECT_EQ((*pi)->proc_event(), ProcessInfo::UID);
    EXPECT_EQ((*pi)->uid(), c.uid);
    EXPECT_TRUE((*pi)->privilege_changed());
    EXPECT_EQ((*pi)->privilege_escalated(), c.escalated);
  }
  // A thread's change gives nothing.
  EXPECT_FALSE(l_->handleProcEvent(seq++, Header(cnproc::PROC_EVENT_UID), cnproc::ProcEventID{43, 42, 0, 0}));
  EXPECT_FALSE(out_->TryRecv());
}

TEST(Parse, Datagrams) {
  qrv_test::TempDir dir;
  Listener l(dir.path(), 0x80000007u);
  // A netlink header whose length counts itself and the connector header (36 bytes) plus the
  // payload, then a connector header with the given index, value 1, sequence 77 and the payload's
  // length.
  auto datagram = [](uint16_t nlType, uint32_t idx, std::vector<std::byte> payload) {
    std::vector<std::byte> b = LeBytes()
                                   .u32(static_cast<uint32_t>(36 + payload.size())).u16(nlType).u16(0).u32(0).u32(0)
                                   .u32(idx).u32(1).u32(77).u32(0).u16(static_cast<uint16_t>(payload.size())).u16(0)
                                   .b;
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  // An event of the exit kind from CPU 1, with timestamp 5, pid and tgid 9, exit code 768 and
  // signal 17.
  const std::vector<std::byte> exitEvent = LeBytes().u32(0x80000000).u32(1).u64(5).u32(9).u32(9).u32(768).u32(17).b;
  // Each message of a datagram through the reader and into an event.
  auto parseAll = [&](const std::vector<std::byte>& b, std::vector<uint32_t>& seqs, cnproc::ProcEventHeader& h,
                      cnproc::ProcEventData& d) {
    std::vector<netlink::Message> msgs;
    runtime::Error err = netlink::ParseEvents(b, true, msgs);
    seqs.clear();
    for (const netlink::Message& m : msgs) {
      uint32_t seq = 0;
      // The first message that fails ends the walk with its error; otherwise ParseEvents' own
      // error, if any, is returned.
      if (runtime::Error e = l.parse(m, seq, h, d)) return e;
      seqs.push_back(seq);
    }
    return err;
  };
  std::vector<uint32_t> seqs;
  cnproc::ProcEventHeader h;
  cnproc::ProcEventData d;
  ASSERT_FALSE(parseAll(datagram(3, 1, exitEvent), seqs, h, d));
  EXPECT_EQ(seqs, std::vector<uint32_t>{77});
  EXPECT_EQ(h.Cpu, 1u);
  EXPECT_EQ(std::get<cnproc::ProcEventExit>(d).Exit_code, 768u);
  // Two events in one datagram: both come.
  std::vector<std::byte> two = datagram(3, 1, exitEvent);
  const std::vector<std::byte> second = datagram(3, 1, exitEvent);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_FALSE(parseAll(two, seqs, h, d));
  EXPECT_EQ(seqs.size(), 2u);

  // A netlink type other than kTypeDone is rejected, with its number in the text.
  runtime::Error err = parseAll(datagram(16, 1, exitEvent), seqs, h, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected netlink type: 16");
  // An error message of the kernel is no event.
  err = parseAll(datagram(2, 1, exitEvent), seqs, h, d);
  ASSERT_TRUE(err);
  EXPECT_TRUE(seqs.empty());
  // Another connector: its sequence number, an empty header, no error.
  ASSERT_FALSE(parseAll(datagram(3, 2, exitEvent), seqs, h, d));
  EXPECT_EQ(seqs, std::vector<uint32_t>{77});
  EXPECT_EQ(h.What, 0u);
  EXPECT_EQ(d.index(), 0u);
  // An empty payload holds no event to decode, so it fails.
  EXPECT_TRUE(parseAll(datagram(3, 1, {}), seqs, h, d));
}

// Why the real connector cannot be used here, or empty.
std::string ConnectorSkipReason() {
  if (::geteuid() != 0) return "the process-event connector needs root";
  // The kernel's fixed inode number of the initial network namespace.
  constexpr ino_t kInitNetIno = 0xEFFFFFF9;
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0 || self.st_ino != kInitNetIno) {
    return "the process-event connector speaks only in the initial network namespace";
  }
  return "";
}

// In any other network namespace the kernel refuses the subscription, and the error says why.
TEST(Listener, OutsideTheInitialNetworkNamespaceSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process-event connector needs root";
  std::string why;
  runtime::Error err;
  // The namespace is this thread's alone.
  std::thread([&] {
    why = qrv_test::enter_private_netns();
    if (!why.empty()) return;
    Listener l("/proc", 0x80000007u);
    // Run fails at the subscription send, so no task starts and the listener's destructor has
    // nothing to join.
    err = l.Run(runtime::Context::Background(), std::make_shared<FreeLoad>(), std::make_shared<PIChan>(kRawQueue));
  }).join();
  if (!why.empty()) GTEST_SKIP() << why;
  // The text shows the chain: Run's prefix, the send error, and establish's explanation.
  EXPECT_EQ(err.Text(),
            "proc event listener: send: Connection refused: the process connector works only in the initial "
            "network namespace");
}

TEST(Listener, RealConnector) {
  if (std::string why = ConnectorSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Listener l("/proc", 0x80000007u);
  auto out = std::make_shared<PIChan>(kRawQueue);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  ASSERT_FALSE(l.Run(ctx, std::make_shared<FreeLoad>(), out));

  // A thread: its fork and exit give nothing.
  pid_t tid = 0;
  // A thread of this process, created and ended before any record is read; no record may carry its
  // id.
  std::thread([&] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
  // The shell ends when the test closes its input: it runs until its exec has been read, however
  // far the listener lags behind.
  int gate[2];
  // The read end becomes the child's standard input. O_CLOEXEC keeps the write end out of the
  // executed program, so closing it here gives the shell end of input.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // setpriv switches to uid and gid 65534 and executes a shell that waits for one line and exits
    // with 3.
    if (::dup2(gate[0], 0) < 0) ::_exit(126);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
            "read line; exit 3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(gate[0]);
  ASSERT_GT(child, 0);

  std::vector<PIRef> mine;
  const auto deadline = runtime::Clock::now() + 60s;
  // Reads until the child's exit record arrives, the deadline passes, or a receive is ended by
  // cancellation.
  while (runtime::Clock::now() < deadline && (mine.empty() || mine.back()->proc_event() != ProcessInfo::EXIT)) {
    auto [wctx, wcancel] = runtime::WithDeadline(ctx, deadline);
    std::optional<PIRef> pi = out->Recv(wctx.Token());
    wcancel();
    if (!pi) break;
    EXPECT_NE((*pi)->process_id(), static_cast<uint32_t>(tid)) << (*pi)->ShortDebugString();
    if ((*pi)->process_id() == static_cast<uint32_t>(child)) mine.push_back(*pi);
    // Four records (fork, exec, user change, shell exec) mean the shell is running; only then is
    // its input closed, so that it exits.
    if (mine.size() == 4 && gate[1] >= 0) {
      ::close(gate[1]);
      gate[1] = -1;
    }
  }
  // Cancelling ends the listener's tasks; the write end is closed here if the loop stopped before
  // four records arrived.
  cancel();
  if (gate[1] >= 0) ::close(gate[1]);
  // Reaped only now: until then its stat file stays readable for the fork's translation.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  std::vector<ProcessInfo::ProcEventType> kinds;
  for (const PIRef& pi : mine) kinds.push_back(pi->proc_event());
  // setpriv execs, changes its user, execs the shell, which exits.
  ASSERT_EQ(kinds, (std::vector<ProcessInfo::ProcEventType>{ProcessInfo::FORK, ProcessInfo::EXEC, ProcessInfo::UID,
                                                             ProcessInfo::EXEC, ProcessInfo::EXIT}));
  EXPECT_EQ(mine[0]->parent_process_id(), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(mine[0]->thread_group_id(), static_cast<uint32_t>(child));
  EXPECT_EQ(mine[3]->exec_path(), fs::canonical("/bin/sh").string());
  EXPECT_EQ(mine[2]->uid(), 65534u);
  EXPECT_FALSE(mine[2]->privilege_escalated());
  // The exit code is the raw wait status: an exit of 3 is 3 << 8 = 768.
  EXPECT_EQ(mine[4]->exit_code(), 768u);
  EXPECT_EQ(mine[4]->exit_signal(), 17u);
  // ProcEvents counts each datagram the receiving task read.
  EXPECT_GT(Stats().ProcEvents, 0);
}

}  // namespace
}  // namespace deep::procevent
