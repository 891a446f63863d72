/*
 * Tests of handleSensorIPCConfig and Run. The first group calls handleSensorIPCConfig directly and
 * checks config::Current, the log lines and a subscribed ChangeChan; the second sends
 * length-prefixed frames through a pipe to Run and checks how the task ends. End of input or an
 * oversized frame cancels the context, a message that fails to parse stops only the reading, and a
 * cancelled context ends the task with no log line.
 */
#include "config/dynamic/dynamic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "runtime/log.h"
#include "thread_syscall.h"

namespace deep::dynamic {
namespace {

using namespace std::chrono_literals;

class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Current = config::BaseDefaults;
    // Fixed values make tests independent of the CPU count, on which the default quota depends; a
    // 3000 message is then always a change.
    config::Current.ForensicsEnable = true;
    config::Current.CPUQuotaPerSampleUsec = 6000;
    runtime::log::SetSink([this](std::string_view l) {
      // Lines can come from the reading task's thread, so logs_ is guarded by mu_.
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    runtime::log::SetSink(nullptr);
    config::Current = config::BaseDefaults;
  }
  std::vector<std::string> TakeLogs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Each kept line still ends in a newline, as the expected vectors show.
    for (auto& l : logs_) out.push_back(l.substr(20));  // without the date and time
    logs_.clear();
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(DynamicTest, ChangesAreLoggedAndNotifiedOnce) {
  auto ch = std::make_shared<ChangeChan>(1);
  Subscribe(ch);
  SensorProto::SensorIpcConfig msg;
  msg.set_forensic_events_monitor(SensorProto::DISABLE);
  msg.set_cpu_quota_us_per_100ms(3000);
  handleSensorIPCConfig(msg);
  // The log order follows handleSensorIPCConfig: the forensic switch first, then the quota.
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"config change: ForensicsEnable = false\n",
                                                   "config change: CPUQuotaPerSampleUsec = 3000\n"}));
  EXPECT_FALSE(config::LoadDynamic(config::Current.ForensicsEnable));
  EXPECT_EQ(config::LoadDynamic(config::Current.CPUQuotaPerSampleUsec), 3000);
  EXPECT_TRUE(ch->TryRecv());
  // The same message again: nothing.
  handleSensorIPCConfig(msg);
  EXPECT_TRUE(TakeLogs().empty());
  EXPECT_FALSE(ch->TryRecv());
}

TEST_F(DynamicTest, ZeroAndAbsentSettingsChangeNothing) {
  SensorProto::SensorIpcConfig msg;
  // A field that is present but 0 counts as no setting.
  msg.set_proc_snapshot_interval_sec(0);
  handleSensorIPCConfig(msg);
  handleSensorIPCConfig(SensorProto::SensorIpcConfig());
  EXPECT_TRUE(TakeLogs().empty());
  EXPECT_EQ(config::Current.ProcSnapshotIntervalSec, 300);
}

TEST_F(DynamicTest, NegativeIntervalsAreTakenAndUnsetMeansOff) {
  SensorProto::SensorIpcConfig msg;
  // Only 0 is ignored; negative values are stored as they are.
  msg.set_proc_snapshot_interval_sec(-5);
  msg.set_proc_forensics_interval_sec(30);
  // UNSET is a known value other than ENABLE, so it switches forensics off.
  msg.set_forensic_events_monitor(SensorProto::UNSET);
  handleSensorIPCConfig(msg);
  EXPECT_EQ(config::Current.ProcSnapshotIntervalSec, -5);
  EXPECT_EQ(config::Current.ProcForensicsIntervalSec, 30);
  EXPECT_FALSE(config::Current.ForensicsEnable);
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"config change: ForensicsEnable = false\n",
                                                   "config change: ProcSnapshotIntervalSec = -5\n",
                                                   "config change: ProcForensicsIntervalSec = 30\n"}));
}

TEST_F(DynamicTest, UndeclaredForensicValueCountsAsAbsent) {
  // Field 1 as varint 7: not a BoolSetting this schema knows. Both switch states stay as they are.
  const char raw[] = {0x08, 0x07};
  SensorProto::SensorIpcConfig msg;
  // The undeclared value still parses; only the switch ignores it.
  ASSERT_TRUE(msg.ParseFromArray(raw, sizeof raw));
  for (bool before : {true, false}) {
    config::StoreDynamic(config::Current.ForensicsEnable, before);
    handleSensorIPCConfig(msg);
    EXPECT_EQ(config::LoadDynamic(config::Current.ForensicsEnable), before);
  }
  EXPECT_TRUE(TakeLogs().empty());
  // Together with a known setting, only that setting applies.
  const char mixed[] = {0x08, 0x07, 0x08, 0x02};
  config::StoreDynamic(config::Current.ForensicsEnable, true);
  ASSERT_TRUE(msg.ParseFromArray(mixed, sizeof mixed));
  handleSensorIPCConfig(msg);
  EXPECT_FALSE(config::LoadDynamic(config::Current.ForensicsEnable));
  TakeLogs();
}

TEST_F(DynamicTest, TwoChangesBeforeTheSubscriberLooksLeaveOneNotification) {
  auto ch = std::make_shared<ChangeChan>(1);
  Subscribe(ch);
  SensorProto::SensorIpcConfig a, b;
  a.set_proc_snapshot_interval_sec(11);
  b.set_proc_snapshot_interval_sec(12);
  handleSensorIPCConfig(a);
  handleSensorIPCConfig(b);
  // Two changes with room for one notification: the subscriber sees exactly one.
  EXPECT_TRUE(ch->TryRecv());
  EXPECT_FALSE(ch->TryRecv());
}

std::string Frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out(4, '\0');
  // The 4-byte little-endian length prefix Run's reader expects; a 5-byte payload gets 05 00 00
  // 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + payload;
}

struct Input {
  int r = -1, w = -1;
  // The read end is handed to Run, whose task closes it, so the destructor closes only the write
  // end.
  Input() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Input() {
    if (w >= 0) ::close(w);
  }
  void Send(const std::string& bytes) { ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void Close() {
    ::close(w);
    w = -1;
  }
};

dynamic::OpenInput Fd(int fd) {
  // The reader is bound to the context Run passes in, so cancelling that context ends a pending
  // read.
  return [fd](runtime::Context c) { return std::make_shared<runtime::FdReader>(fd, std::move(c)); };
}

TEST_F(DynamicTest, FramesApplyAndEndOfInputCancels) {
  Input in;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task t = dynamic::Run(ctx, cancel, Fd(in.r));
  SensorProto::SensorIpcConfig msg;
  msg.set_proc_forensics_interval_sec(77);
  // An empty frame is skipped without a log line.
  in.Send(Frame(""));  // empty frames are skipped
  in.Send(Frame(msg.SerializeAsString()));
  in.Close();
  // The task cancels ctx when the input ends; the 60-second limit only bounds a failing run.
  EXPECT_TRUE(ctx.WaitFor(60s));
  t.join();
  EXPECT_EQ(config::Current.ProcForensicsIntervalSec, 77);
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"config change: ProcForensicsIntervalSec = 77\n",
                                                  "dynamic config socket closed, shutting down.\n"}));
  // Standard input was closed by the task.
  EXPECT_EQ(::fcntl(in.r, F_GETFD), -1);
}

// A frame that is not a message ends the reading, with the input still open on the sensor's
// side: the task ends, the input is closed, later frames are not applied, the worker runs on.
TEST_F(DynamicTest, BadFrameStopsReadingAndClosesTheInput) {
  Input in;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task t = dynamic::Run(ctx, cancel, Fd(in.r));
  SensorProto::SensorIpcConfig msg;
  msg.set_proc_forensics_interval_sec(78);
  // Three 0xFF bytes are not a valid message.
  in.Send(Frame("\xff\xff\xff"));
  in.Send(Frame(msg.SerializeAsString()));
  // The write end stays open, so the task ends on its own after the bad frame.
  t.join();
  // The worker's context is not cancelled: it runs on with the settings it has.
  EXPECT_FALSE(ctx.Done());
  EXPECT_NE(config::Current.ProcForensicsIntervalSec, 78);
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"dynamic config proto err:  cannot parse invalid wire-format data\n"}));
  EXPECT_EQ(::fcntl(in.r, F_GETFD), -1);
  cancel();
}

TEST_F(DynamicTest, OversizedFrameEndsTheWorker) {
  Input in;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task t = dynamic::Run(ctx, cancel, Fd(in.r));
  // The header alone announces more than kMaxFrameSize, so no payload is needed to trigger the
  // error.
  in.Send(std::string("\x00\x00\x01\x00", 4));
  EXPECT_TRUE(ctx.WaitFor(60s));
  t.join();
  auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "read oversized delimiter: 65536>65535\n");
  EXPECT_EQ(logs[1], "dynamic config socket closed, shutting down.\n");
}

TEST_F(DynamicTest, CancelledContextEndsQuietly) {
  Input in;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task t = dynamic::Run(ctx, cancel, Fd(in.r));
  // Waiting until the reader thread sits in poll makes cancel interrupt a blocked read rather than
  // race the task's start.
  EXPECT_TRUE(qrv_test::WaitThreadInSyscall(::getpid(), "delim-reader", qrv_test::kPollCalls));
  cancel();
  t.join();
  // When ctx was cancelled the task skips the closed-input message, so nothing is logged.
  EXPECT_TRUE(TakeLogs().empty());
}

}  // namespace
}  // namespace deep::dynamic
