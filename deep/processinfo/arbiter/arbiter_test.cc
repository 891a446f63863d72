// The arbiter on its own task, fed by a scan the test controls and by its log channel, writing
// to a writer that keeps every message.
#include "processinfo/arbiter/arbiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dynamic/notify.h"
#include "processinfo/ids/ids.h"
#include "processinfo/scanopts/scanopts.h"
#include "runtime/log.h"
#include "sensorstats/stats.h"
#include "rfc3339.h"
#include "temp_dir.h"
#include "unix/audit/audit.h"

namespace deep::arbiter {
namespace {

using namespace std::chrono_literals;
using SensorProto::FlowInfoFromSensor;
using SensorProto::MachineInfo;
using SensorProto::ProcessInfo;

ProcessInfo Proc(uint32_t pid, uint64_t start, uint32_t ppid, std::string cmd = "cmd") {
  ProcessInfo p;
  p.set_process_id(pid);
  p.set_start_time_usec(start);
  if (ppid != 0) p.set_parent_process_id(ppid);
  p.mutable_key()->set_part1(pid);
  p.mutable_key()->set_part2(start);
  p.set_command_string(std::move(cmd));
  return p;
}

// Keeps the log records it is asked to evaluate, as "pid program".
class LogIDS final : public IDS {
 public:
  bool EvalNew(pi::Process&) override { return false; }
  bool EvalUpdate(const ProcessInfo& info, pi::Process&) override {
    std::lock_guard lock(mu);
    seen.insert(std::to_string(info.process_id()) + " " + info.command_string());
    return false;
  }
  void RemoveTransientFE(pi::Process&) override {}
  std::set<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::set<std::string> seen;
};

// Flags new processes of the given pids; counts the clean-ups after exports.
class TestIDS final : public IDS {
 public:
  explicit TestIDS(std::set<uint32_t> pids) : pids_(std::move(pids)) {}
  bool EvalNew(pi::Process& p) override { return pids_.contains(p.PI->process_id()); }
  bool EvalUpdate(const ProcessInfo&, pi::Process&) override { return false; }
  void RemoveTransientFE(pi::Process&) override { ++removed; }
  std::atomic<int> removed{0};

 private:
  std::set<uint32_t> pids_;
};

// Keeps every forensic event a record brings on the stored record and asks for its export.
class KeepEventsIDS final : public IDS {
 public:
  bool EvalNew(pi::Process&) override { return false; }
  bool EvalUpdate(const ProcessInfo& info, pi::Process& p) override {
    p.PI->mutable_forensic_events()->MergeFrom(info.forensic_events());
    return info.forensic_events_size() > 0;
  }
  void RemoveTransientFE(pi::Process&) override {}
};

// One output message per Write, as the framing writer gets them.
class KeepWriter final : public runtime::Writer {
 public:
  runtime::IoResult Write(std::span<const std::byte> p) override {
    FlowInfoFromSensor m;
    EXPECT_TRUE(m.ParseFromArray(p.data(), static_cast<int>(p.size())));
    std::lock_guard lock(mu_);
    sizes.push_back(p.size());
    msgs.push_back(std::move(m));
    cv_.notify_all();
    return {p.size(), {}};
  }

  // The records of the n-th (from 1) complete write of `type`, waiting up to a minute.
  bool Wait(MachineInfo::UpdateType type, size_t n, std::vector<ProcessInfo>& out) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {
      std::vector<std::vector<ProcessInfo>> done;
      std::map<uint64_t, std::vector<ProcessInfo>> parts;
      for (const auto& m : msgs) {
        const MachineInfo& mi = m.machine_info();
        if (mi.update_type() != type) continue;
        auto& got = parts[mi.sensor_timestamp_usec()];
        got.insert(got.end(), mi.process_info().begin(), mi.process_info().end());
        if (got.size() == mi.total_process_infos()) done.push_back(got);
      }
      if (done.size() < n) return false;
      out = done[n - 1];
      return true;
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FlowInfoFromSensor> msgs;
  std::vector<size_t> sizes;
};

const ProcessInfo* Find(const std::vector<ProcessInfo>& v, uint32_t pid) {
  for (const auto& p : v) {
    if (p.process_id() == pid) return &p;
  }
  return nullptr;
}

class ArbiterTest : public ::testing::Test {
 protected:
  ArbiterTest() { dir_.Enter(); }
  void SetUp() override {
    config::Current = config::BaseDefaults;
    config::Current.ProcSnapshotIntervalSec = 1;
    config::Current.ProcForensicsIntervalSec = 1;
    config::Current.ProcPruneIntervalSec = 1;
    config::Current.ProcPruneDelaySec = 0;
    // The log monitors follow the test's files and write their rules file in its directory.
    config::Current.Platform.SyslogLogFiles = {dir_.File("syslog")};
    config::Current.Platform.AuditLogFile = dir_.File("audit.log");
    config::Current.ProcRealTimeEventEnable = 0;  // the test is the only producer
    runtime::log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    if (task_.joinable()) {
      cancel_();
      task_.join();
    }
    runtime::log::SetSink(nullptr);
  }

  void Start(std::shared_ptr<IDS> ids = std::make_shared<NoIDS>()) {
    FlowInfoFromSensor tmpl;
    tmpl.set_host_name("h");
    tmpl.set_sensor_id("s");
    a_ = std::make_unique<Arbiter>(tmpl, std::move(ids), w_, *limiter_);
    a_->scan = [this](runtime::Context ctx, uint32_t opts) { return Scan(std::move(ctx), opts); };
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    cancel_ = cancel;
    task_ = runtime::Go("arbiter", [this, ctx] { a_->run(ctx); });
  }

  // The processes the next scans see; returns the number of scans started so far, so the
  // first snapshot that sees the change is that number plus one.
  size_t SetTable(std::vector<ProcessInfo> t, bool fail = false) {
    std::lock_guard lock(mu_);
    table_ = std::move(t);
    fail_ = fail;
    return opts_.size();
  }

  scan::ScanStream Scan(runtime::Context ctx, uint32_t opts) {
    std::vector<ProcessInfo> t;
    bool fail;
    {
      std::lock_guard lock(mu_);
      opts_.push_back(opts);
      t = table_;
      fail = fail_;
    }
    scan::ScanStream s{std::make_shared<scan::RecordChan>(0), {}, std::make_shared<runtime::Error>()};
    s.task = runtime::Go("scan", [ctx, opts, t, fail, out = s.records, err = s.err] {
      for (const ProcessInfo& p : t) {
        auto r = std::make_unique<ProcessInfo>(p);
        if (scanopts::Has(opts, scanopts::ScanNetComm)) r->add_net_comm_info()->set_src_port(80);
        if (!out->Send(std::move(r), ctx.Token())) break;
      }
      if (fail) *err = runtime::Error::New("read /proc: Input/output error");
      out->Close();
    });
    return s;
  }

  std::vector<ProcessInfo> Snapshot(size_t n) {
    std::vector<ProcessInfo> v;
    EXPECT_TRUE(w_.Wait(MachineInfo::SNAPSHOT, n, v)) << "no snapshot " << n;
    return v;
  }
  // The first snapshot from `from` on that has (or lacks) `pid`; its number in `n`.
  std::vector<ProcessInfo> SnapshotWhere(size_t from, uint32_t pid, bool present, size_t* n = nullptr) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (size_t i = from; std::chrono::steady_clock::now() < end; ++i) {
      std::vector<ProcessInfo> v = Snapshot(i);
      if ((Find(v, pid) != nullptr) == present) {
        if (n != nullptr) *n = i;
        return v;
      }
    }
    ADD_FAILURE() << "pid " << pid << (present ? " never came" : " never went");
    return {};
  }
  bool Logged(const std::string& part) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        for (const auto& l : logs_) {
          if (l.find(part) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  qrv_test::TempDir dir_;
  std::shared_ptr<cpulimit::limiter> limiter_ = cpulimit::NewLimiter(0ns, 1ms, 1, 1ms, 1);  // never limits
  KeepWriter w_;
  std::unique_ptr<Arbiter> a_;
  runtime::CancelFunc cancel_;
  runtime::Task task_;
  std::mutex mu_;
  std::vector<ProcessInfo> table_;
  bool fail_ = false;
  std::vector<uint32_t> opts_;
  std::vector<std::string> logs_;
};

TEST_F(ArbiterTest, VanishedProcessEndsThenIsPruned) {
  SetTable({Proc(10, 100, 1), Proc(11, 200, 10)});
  Start();
  std::vector<ProcessInfo> first = Snapshot(1);
  ASSERT_EQ(first.size(), 2u);
  const ProcessInfo* child = Find(first, 11);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent_key().part1(), 10u);
  EXPECT_EQ(child->parent_key().part2(), 100u);
  EXPECT_FALSE(child->has_end_time_usec());

  std::vector<ProcessInfo> next = Snapshot(SetTable({Proc(10, 100, 1)}) + 1);
  child = Find(next, 11);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->exit_time_is_approximate());
  EXPECT_GT(child->end_time_usec(), 1700000000000000u);
  EXPECT_FALSE(Find(next, 10)->has_end_time_usec());
  // Pruned at a later tick: gone from the snapshots after.
  std::vector<ProcessInfo> later = SnapshotWhere(1, 11, false);
  EXPECT_NE(Find(later, 10), nullptr);
}

TEST_F(ArbiterTest, PidReuseEndsTheOldProcessAndTheNewOneLives) {
  config::Current.ProcPruneDelaySec = 2;  // the stale prune entry comes after the reuse
  SetTable({Proc(20, 100, 1), Proc(21, 100, 1)});
  Start();
  Snapshot(1);
  size_t n = SetTable({Proc(21, 100, 1)}) + 1;
  const std::vector<ProcessInfo> ended = Snapshot(n);
  const ProcessInfo* old = Find(ended, 20);
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(old->exit_time_is_approximate());
  // The pid comes back with another start time. 21 ends with it: its prune entry is queued after
  // the old process's.
  n = SetTable({Proc(20, 500, 1, "new")}) + 1;
  std::vector<ProcessInfo> v = Snapshot(n);
  ASSERT_EQ(v.size(), 2u) << "the displaced process went";
  const ProcessInfo* reused = Find(v, 20);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->start_time_usec(), 500u);
  EXPECT_FALSE(reused->has_end_time_usec());
  // Once 21 is pruned the old prune entry has been handled, and the new process is still live:
  // it ends when it vanishes.
  v = SnapshotWhere(n, 21, false, &n);
  reused = Find(v, 20);
  ASSERT_NE(reused, nullptr) << "the new process was pruned";
  EXPECT_FALSE(reused->has_end_time_usec());
  n = SetTable({}) + 1;
  const std::vector<ProcessInfo> last = Snapshot(n);
  const ProcessInfo* gone = Find(last, 20);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->start_time_usec(), 500u);
  EXPECT_TRUE(gone->exit_time_is_approximate());
}

TEST_F(ArbiterTest, SocketsEveryNthSnapshotAndOnlyInIt) {
  struct Case {
    int64_t every;
    std::vector<uint32_t> opts;
  } cases[] = {{3, {6, 2, 2, 6}}, {0, {2, 2, 2, 2}}, {-1, {2, 2, 2, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.every);
    TearDown();
    SetUp();
    w_.msgs.clear();
    opts_.clear();
    config::Current.ProcSnapshotScanNetCommInterval = c.every;
    SetTable({Proc(30, 100, 1)});
    Start();
    for (size_t i = 1; i <= c.opts.size(); ++i) {
      std::vector<ProcessInfo> v = Snapshot(i);
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v[0].net_comm_info_size(), c.opts[i - 1] == 6 ? 1 : 0) << i;
    }
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::vector<uint32_t>(opts_.begin(), opts_.begin() + 4), c.opts);
  }
}

TEST_F(ArbiterTest, FailedScanEndsNothing) {
  SetTable({Proc(40, 100, 1), Proc(41, 100, 40)});
  Start();
  Snapshot(1);
  // The failed scan read one process: both stay live and are written.
  std::vector<ProcessInfo> v = Snapshot(SetTable({Proc(40, 100, 1)}, true) + 1);
  ASSERT_EQ(v.size(), 2u);
  for (const ProcessInfo& p : v) EXPECT_FALSE(p.has_end_time_usec()) << p.process_id();
  // A complete scan without it ends it.
  const std::vector<ProcessInfo> after = Snapshot(SetTable({Proc(40, 100, 1)}) + 1);
  const ProcessInfo* ended = Find(after, 41);
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(ended->exit_time_is_approximate());
}

TEST_F(ArbiterTest, ExportsCarryTheLineage) {
  auto ids = std::make_shared<TestIDS>(std::set<uint32_t>{52});
  SetTable({Proc(50, 100, 1), Proc(51, 200, 50), Proc(52, 300, 51), Proc(53, 300, 50)});
  Start(ids);
  std::vector<ProcessInfo> v;
  ASSERT_TRUE(w_.Wait(MachineInfo::FORENSIC, 1, v));
  std::set<uint32_t> pids;
  for (const auto& p : v) pids.insert(p.process_id());
  EXPECT_EQ(pids, (std::set<uint32_t>{50, 51, 52}));
  EXPECT_EQ(v.size(), 3u);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (ids->removed < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ids->removed, 3);
}

TEST_F(ArbiterTest, ForensicsOffWritesNoExport) {
  config::Current.ForensicsEnable = false;
  auto ids = std::make_shared<TestIDS>(std::set<uint32_t>{60});
  SetTable({Proc(60, 100, 1)});
  Start(ids);
  Snapshot(3);  // three forensic ticks have come and gone
  std::lock_guard lock(w_.mu_);
  for (const auto& m : w_.msgs) EXPECT_EQ(m.machine_info().update_type(), MachineInfo::SNAPSHOT);
  EXPECT_EQ(ids->removed, 0);
}

TEST_F(ArbiterTest, DynamicSettingsResetTheTimers) {
  config::Current.ProcSnapshotIntervalSec = 3600;
  SetTable({Proc(70, 100, 1)});
  Start();
  Snapshot(1);
  // An hour away; the change brings the next snapshot one new period after it.
  config::StoreDynamic(config::Current.ProcSnapshotIntervalSec, int64_t{1});
  dynamic::indicateChanges();
  Snapshot(2);
  config::StoreDynamic(config::Current.ProcSnapshotIntervalSec, int64_t{0});
  dynamic::indicateChanges();
  EXPECT_TRUE(Logged("unsupported ProcSnapshotIntervalSec: 0, resetting to default"));
  EXPECT_EQ(config::LoadDynamic(config::Current.ProcSnapshotIntervalSec), 300);
}

TEST_F(ArbiterTest, FramesWithinTheExportSize) {
  config::Current.CollectorExportSizeLimit = 2000;
  std::vector<ProcessInfo> t;
  for (uint32_t pid = 100; pid < 150; ++pid) t.push_back(Proc(pid, pid, 1, std::string(200, 'c')));
  t.push_back(Proc(99, 1, 1, std::string(3000, 'x')));  // can never fit
  ProcessInfo many = Proc(98, 1, 1);
  for (int i = 0; i < 1000; ++i) many.add_net_comm_info()->set_src_port(static_cast<uint32_t>(i));
  t.push_back(many);
  SetTable(t);
  config::Current.ProcSnapshotScanNetCommInterval = 0;  // the table's own sockets only
  Start();
  EXPECT_TRUE(Logged("oversize PI"));
  // Splits and the dropped record leave the counts apart: the first snapshot is whole once the
  // second has begun.
  std::unique_lock lock(w_.mu_);
  ASSERT_TRUE(w_.cv_.wait_for(lock, 60s, [&] {
    return !w_.msgs.empty() && w_.msgs.back().machine_info().sensor_timestamp_usec() !=
                                   w_.msgs.front().machine_info().sensor_timestamp_usec();
  }));
  const uint64_t first = w_.msgs.front().machine_info().sensor_timestamp_usec();
  size_t records = 0, sockets = 0, messages = 0;
  std::set<uint32_t> pids;
  for (size_t i = 0; i < w_.msgs.size(); ++i) {
    const MachineInfo& mi = w_.msgs[i].machine_info();
    if (mi.sensor_timestamp_usec() != first) continue;
    ++messages;
    EXPECT_LE(w_.sizes[i], 2000u);
    EXPECT_EQ(mi.total_process_infos(), 52u);
    EXPECT_EQ(w_.msgs[i].host_name(), "h");
    for (const auto& p : mi.process_info()) {
      ++records;
      pids.insert(p.process_id());
      if (p.process_id() == 98) sockets += static_cast<size_t>(p.net_comm_info_size());
    }
  }
  EXPECT_GT(messages, 1u);
  EXPECT_EQ(pids.size(), 51u);
  EXPECT_FALSE(pids.contains(99));
  EXPECT_GT(records, 51u);  // the socket list took several records
  EXPECT_EQ(sockets, 1000u);
}

TEST_F(ArbiterTest, FreshScanKeepsTheStoredExitDataAndParent) {
  SetTable({Proc(90, 100, 1), Proc(91, 200, 90, "old")});
  Start();
  Snapshot(1);
  // A zombie: its exit is known, its directory still readable.
  ProcessInfo exit;
  exit.set_process_id(91);
  exit.set_proc_event(ProcessInfo::EXIT);
  exit.set_end_time_usec(555);
  exit.set_exit_code(9);
  exit.set_state(ProcessInfo::ZOMBIE);
  ASSERT_TRUE(a_->realTimePIs->Send(std::make_shared<ProcessInfo>(exit)));
  ProcessInfo fresh = Proc(91, 200, 0, "new");  // the parent pid unread this time
  fresh.mutable_file_attr()->set_size(7);
  std::vector<ProcessInfo> v;
  const size_t from = SetTable({Proc(90, 100, 1), fresh}) + 1;
  for (size_t i = from; i < from + 60; ++i) {
    v = Snapshot(i);
    const ProcessInfo* p = Find(v, 91);
    ASSERT_NE(p, nullptr) << "a zombie still seen is not ended";
    if (p->has_end_time_usec()) break;
  }
  const ProcessInfo* p = Find(v, 91);
  EXPECT_EQ(p->command_string(), "new");
  EXPECT_EQ(p->file_attr().size(), 7u);
  EXPECT_EQ(p->end_time_usec(), 555u);
  EXPECT_EQ(p->exit_code(), 9u);
  EXPECT_FALSE(p->exit_time_is_approximate());
  EXPECT_EQ(p->parent_key().part1(), 90u);
}

// The detectors start (or log why they cannot) before the loop, which then runs as usual.
TEST_F(ArbiterTest, SideChannelDetectorsStartBeforeTheLoop) {
  config::Current.Platform.SideChannelEnable = true;
  SetTable({Proc(70, 100, 1)});
  Start();
  EXPECT_NE(Find(Snapshot(1), 70), nullptr);
  std::lock_guard lock(mu_);
  for (const auto& l : logs_) EXPECT_EQ(l.find("side-channel detection is not built"), std::string::npos) << l;
}

// Events counted by what they found; an EXIT of a process that could no longer be read ends it.
TEST_F(ArbiterTest, RealTimeAndLogRecords) {
  auto& stats = sensorstats::Current;
  const int64_t existed = stats.ArbiterRealTimeForkProcExisted, execDropped = stats.ArbiterRealTimeExecDropped,
                created = stats.ArbiterRealTimeExecCreated, noPI = stats.ArbiterLogsWithoutPI;
  SetTable({Proc(80, 100, 1)});
  Start();
  Snapshot(1);
  auto event = [](ProcessInfo p, ProcessInfo::ProcEventType e) {
    p.set_proc_event(e);
    return std::make_shared<ProcessInfo>(std::move(p));
  };
  ASSERT_TRUE(a_->realTimePIs->Send(event(Proc(80, 100, 1), ProcessInfo::FORK)));
  ProcessInfo unkeyed;
  unkeyed.set_process_id(81);
  ASSERT_TRUE(a_->realTimePIs->Send(event(unkeyed, ProcessInfo::EXEC)));
  ASSERT_TRUE(a_->realTimePIs->Send(event(Proc(82, 300, 80, "forked"), ProcessInfo::EXEC)));
  ASSERT_TRUE(a_->realTimePIs->Send(event(Proc(80, 100, 1), ProcessInfo::GID)));
  ASSERT_TRUE(a_->logPIs->Send(std::make_shared<ProcessInfo>(unkeyed)));
  EXPECT_TRUE(Logged("unsupported ProcEvent: "));
  EXPECT_EQ(stats.ArbiterRealTimeForkProcExisted - existed, 1);
  EXPECT_EQ(stats.ArbiterRealTimeExecDropped - execDropped, 1);
  EXPECT_EQ(stats.ArbiterRealTimeExecCreated - created, 1);
  // The log channel is served apart from the real-time one.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (stats.ArbiterLogsWithoutPI == noPI && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stats.ArbiterLogsWithoutPI - noPI, 1);
  // The exec'd process is in the next snapshots, a child of 80, without its event fields.
  std::vector<ProcessInfo> v = SnapshotWhere(2, 82, true);
  const ProcessInfo* e = Find(v, 82);
  EXPECT_EQ(e->parent_key().part1(), 80u);
  EXPECT_FALSE(e->has_proc_event());
  ProcessInfo exit;
  exit.set_process_id(82);
  exit.set_end_time_usec(12345);
  ASSERT_TRUE(a_->realTimePIs->Send(event(exit, ProcessInfo::EXIT)));
  SnapshotWhere(2, 82, false);
}

// The log monitors run from the start on the configured files. A syslog record counts only for
// a live process that runs the program of its tag as root; an audit record for any live one.
TEST_F(ArbiterTest, LogMonitorRecordsOfTheirProcesses) {
  auto proc = [](uint32_t pid, const char* exe, std::optional<uint32_t> uid) {
    ProcessInfo p = Proc(pid, 100, 1);
    p.set_exec_path(exe);
    if (uid) p.set_uid(*uid);
    return p;
  };
  SetTable({proc(90, "/usr/sbin/sshd", 0), proc(91, "/usr/sbin/sshd", 65534), proc(92, "/usr/bin/sshd.py", 0),
            proc(93, "/usr/sbin/sshd", std::nullopt), proc(94, "/usr/sbin/useradd", 0)});
  auto ids = std::make_shared<LogIDS>();
  auto& stats = sensorstats::Current;
  const int64_t noPI = stats.ArbiterLogsWithoutPI;
  Start(ids);
  Snapshot(1);
  EXPECT_TRUE(std::filesystem::exists(dir_.File(audit::kRulesFile)));
  const std::string at = qrv_test::Rfc3339Ahead(1s);
  std::ofstream syslog(dir_.File("syslog"), std::ios::app);
  for (int pid : {90, 91, 92, 93, 95}) {
    syslog << at << " h1 sshd[" << pid << "]: Accepted password for root from 10.0.0.5 port 22 ssh2\n";
  }
  syslog << at << " h1 useradd[94]: new user: name=eve, UID=1010, GID=1010, home=/h, shell=/bin/sh\n";
  syslog << at << " h1 useradd[90]: new user: name=eve, UID=1010, GID=1010, home=/h, shell=/bin/sh\n";
  syslog.close();
  std::ofstream(dir_.File("audit.log"), std::ios::app)
      << "type=SYSCALL msg=audit(" << std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 1s)
      << ".000:7): arch=c000003e syscall=41 success=yes exit=3 a0=2 a1=3 pid=91 uid=65534 exe=\"/bin/x\" "
         "key=\"qz-socket\"\n";
  const std::set<std::string> want = {"90 sshd", "94 useradd", "91 "};
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((ids->Seen() != want || stats.ArbiterLogsWithoutPI - noPI < 5) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ids->Seen(), want);
  EXPECT_EQ(stats.ArbiterLogsWithoutPI - noPI, 5);
}

// A side-channel report of a process the tree never held (it ended before it could be read)
// is exported on a record of its own; one of a live process goes with that process's record; a
// log record of an unknown process stays dropped.
TEST_F(ArbiterTest, SideChannelReportOfAnUnknownProcessIsStillExported) {
  auto& stats = sensorstats::Current;
  const int64_t noPI = stats.ArbiterLogsWithoutPI;
  SetTable({Proc(70, 100, 1)});
  Start(std::make_shared<KeepEventsIDS>());
  Snapshot(1);
  auto report = [](uint32_t pid, SensorProto::SecuritySignal kind) {
    auto info = std::make_shared<ProcessInfo>();
    info->set_process_id(pid);
    info->add_forensic_events()->set_security_event(kind);
    return info;
  };
  ASSERT_TRUE(a_->logPIs->Send(report(71, SensorProto::USER_LOGON)));
  ASSERT_TRUE(a_->logPIs->Send(report(72, SensorProto::SIDE_CHANNEL)));
  ASSERT_TRUE(a_->logPIs->Send(report(70, SensorProto::SIDE_CHANNEL)));
  std::vector<ProcessInfo> exported;
  for (size_t n = 1; Find(exported, 72) == nullptr || Find(exported, 70) == nullptr; ++n) {
    std::vector<ProcessInfo> v;
    ASSERT_TRUE(w_.Wait(MachineInfo::FORENSIC, n, v)) << "no export " << n;
    exported.insert(exported.end(), v.begin(), v.end());
  }
  const ProcessInfo* unknown = Find(exported, 72);
  EXPECT_FALSE(unknown->has_key());
  ASSERT_EQ(unknown->forensic_events_size(), 1);
  EXPECT_EQ(unknown->forensic_events(0).security_event(), SensorProto::SIDE_CHANNEL);
  const ProcessInfo* live = Find(exported, 70);
  EXPECT_EQ(live->key().part1(), 70u);
  ASSERT_EQ(live->forensic_events_size(), 1);
  EXPECT_EQ(Find(exported, 71), nullptr);
  EXPECT_EQ(stats.ArbiterLogsWithoutPI - noPI, 2);
}

// A snapshot that reads the return to root before its UID event is handled leaves the
// escalation to that event, which reports it once.
TEST_F(ArbiterTest, EscalationReadBySnapshotBeforeItsEvent) {
  constexpr uint64_t kSec = 1000000;
  ProcessInfo root = Proc(40, 100, 1);
  root.set_uid(0);
  SetTable({root});
  Start(std::make_shared<ids::IDS>(10000));
  Snapshot(1);
  auto uidEvent = [](uint32_t uid, uint64_t t) {
    auto info = std::make_shared<ProcessInfo>();
    info->set_process_id(40);
    info->set_proc_event(ProcessInfo::UID);
    info->set_proc_event_time_usec(t);
    info->set_uid(uid);
    return info;
  };
  const int64_t events = sensorstats::Current.ArbiterRealTimeEvents;
  ASSERT_TRUE(a_->realTimePIs->Send(uidEvent(65534, 5 * kSec)));
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (sensorstats::Current.ArbiterRealTimeEvents == events && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop handles one thing at a time: a scan started from now on follows the drop.
  const size_t next = SetTable({root}) + 1;
  std::vector<ProcessInfo> v = Snapshot(next);
  const ProcessInfo* seen = Find(v, 40);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->uid(), 0u);
  ASSERT_TRUE(a_->realTimePIs->Send(uidEvent(0, 6 * kSec + kSec / 2)));
  const ProcessInfo* escalated = nullptr;
  for (size_t n = 1; escalated == nullptr; ++n) {
    ASSERT_TRUE(w_.Wait(MachineInfo::FORENSIC, n, v)) << "no PRIV_ESCALATION export";
    escalated = Find(v, 40);
  }
  int count = 0;
  for (const auto& fe : escalated->forensic_events()) count += fe.security_event() == SensorProto::PRIV_ESCALATION;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(escalated->privilege_escalated());
}

}  // namespace
}  // namespace deep::arbiter
