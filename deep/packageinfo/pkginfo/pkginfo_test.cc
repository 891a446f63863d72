/*
 * Tests RunOnce with a Processor whose dpkg-query is a shell script written to a temporary
 * directory. FrameKeeper keeps every frame, and each frame is parsed back. The fixture creates the
 * query user, skipping when it cannot, and restores config::Current after each test. The checks
 * cover frame sizes, record order and split, totals and the error text. One test starts Run on the
 * host's real package manager, and one checks the spread of calculateDelaySec.
 */
#include "packageinfo/pkginfo/pkginfo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "private_user.h"
#include "temp_dir.h"
#include "unix/packages/processor/dpkg/dpkg.h"

namespace deep::pkginfo {
namespace {

// Keeps every frame written.
class FrameKeeper final : public runtime::Writer {
 public:
  // Frames are copied under the lock because Run's task writes while the test thread reads Frames.
  runtime::IoResult Write(std::span<const std::byte> p) override {
    std::lock_guard lock(mu_);
    frames_.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

class PkgInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every query runs as kQueryUser, so without that user there is nothing to test.
    const qrv_test::PrivateUser& u = qrv_test::AddPrivateUser(processor::kQueryUser);
    if (!u.skip.empty()) GTEST_SKIP() << u.skip;
    // Saved before any test changes the config; TearDown writes it back.
    saved_ = config::Current;
    envelope_.set_host_name("host-a");
    envelope_.set_sensor_id("sensor-1");
  }
  void TearDown() override { config::Current = saved_; }

  // A dpkg query whose tool is a script of the test.
  processor::Processor DpkgWith(const std::string& script) {
    // Built directly rather than through NewProcessor, so no search-path lookup takes place.
    processor::Processor p;
    p.executor = std::make_unique<executor::CommandExecutor>(
        dir_.Write("dpkg-query", "#!/bin/sh\n" + script + "\n", 0755), std::vector<std::string>{},
        std::chrono::seconds(50));
    p.PackageManager = "dpkg";
    p.parser = std::make_unique<dpkg::Parser>();
    return p;
  }

  std::vector<SensorProto::FlowInfoFromSensor> RunOnceFrames(processor::Processor& p) {
    FrameKeeper out;
    RunOnce(runtime::Context::Background(), envelope_, p, out);
    std::vector<SensorProto::FlowInfoFromSensor> msgs;
    for (const std::string& f : out.Frames()) {
      // Every frame must fit within the export size and parse back.
      EXPECT_LE(static_cast<int64_t>(f.size()), config::Current.CollectorExportSizeLimit);
      msgs.emplace_back();
      EXPECT_TRUE(msgs.back().ParseFromString(f));
    }
    return msgs;
  }

  config::Config saved_;
  SensorProto::FlowInfoFromSensor envelope_;
  qrv_test::TempDir dir_;
};

// Seven large records and a failed tool: every frame stays within the export size with the
// error text (cut to an eighth of it) in it, the records keep their order, and every message
// carries the run's totals.
TEST_F(PkgInfoTest, BatchesWithinExportSizeAndCarryTheError) {
  // An export size of 8000 leaves 1000 bytes of error room.
  config::Current.CollectorExportSizeLimit = 8000;
  std::string script;
  for (char c = 'a'; c <= 'g'; ++c) {
    script += std::string("echo 'install ok installed###") + c + "###1.0-1###amd64###" +
              std::string(1000, 'm') + "'\n";
  }
  // The executor keeps 2048 of the 3000 error bytes. "exit status 1. " adds 15, and RunOnce cuts
  // the 2063 bytes to 1000, leaving 985 e's.
  script += "head -c 3000 /dev/zero | tr '\\0' e >&2\nexit 1";
  processor::Processor p = DpkgWith(script);
  std::vector<SensorProto::FlowInfoFromSensor> msgs = RunOnceFrames(p);
  ASSERT_EQ(msgs.size(), 2u);
  std::string names;
  std::vector<int> sizes;
  for (const auto& m : msgs) {
    EXPECT_EQ(m.host_name(), "host-a");
    EXPECT_EQ(m.sensor_id(), "sensor-1");
    const SensorProto::MachineInfo& mi = m.machine_info();
    EXPECT_EQ(mi.update_type(), SensorProto::MachineInfo::PACKAGE_INFO);
    // Every frame carries the run's single start time.
    EXPECT_EQ(mi.sensor_timestamp_usec(), msgs[0].machine_info().sensor_timestamp_usec());
    EXPECT_EQ(mi.total_package_count(), 7u);
    EXPECT_EQ(mi.package_manager(), "dpkg");
    EXPECT_EQ(mi.package_manager_error(), "exit status 1. " + std::string(1000 - 15, 'e'));
    for (const auto& pkg : mi.package_info()) names += pkg.name();
    sizes.push_back(mi.package_info_size());
  }
  EXPECT_EQ(names, "abcdefg");
  // Six records of about 1000 bytes go in the first frame, and the seventh goes alone.
  EXPECT_EQ(sizes, (std::vector<int>{6, 1}));
}

// A small export size: records of about 300 bytes in an envelope of about 100 leave room for two
// records per message, whether or not the query failed; no record is lost.
TEST_F(PkgInfoTest, SmallExportSizeKeepsEveryRecord) {
  // The error room here is 1000/8 = 125 bytes.
  config::Current.CollectorExportSizeLimit = 1000;
  // A 60-byte host name grows the envelope that every frame repeats.
  envelope_.set_host_name(std::string(60, 'h'));
  std::string records;
  for (char c = 'a'; c <= 'g'; ++c) {
    records += std::string("echo 'install ok installed###") + c + "###1.0-1###amd64###" +
               std::string(270, 'm') + "'\n";
  }
  struct Case {
    const char* name;
    std::string tail;
    bool failed;
  };
  for (const Case& c : {Case{"ok", "", false}, Case{"failed", "head -c 3000 /dev/zero | tr '\\0' e >&2\nexit 1", true}}) {
    SCOPED_TRACE(c.name);
    processor::Processor p = DpkgWith(records + c.tail);
    std::vector<SensorProto::FlowInfoFromSensor> msgs = RunOnceFrames(p);
    std::string names;
    std::vector<int> sizes;
    for (const auto& m : msgs) {
      const SensorProto::MachineInfo& mi = m.machine_info();
      EXPECT_EQ(mi.total_package_count(), 7u);
      EXPECT_EQ(mi.has_package_manager_error(), c.failed);
      if (c.failed) {
        // Only the head is checked, because the text is cut at 125 bytes.
        EXPECT_EQ(mi.package_manager_error().rfind("exit status 1. eee", 0), 0u);
      }
      for (const auto& pkg : mi.package_info()) names += pkg.name();
      sizes.push_back(mi.package_info_size());
    }
    EXPECT_EQ(names, "abcdefg");
    // The error room is reserved whether or not the query fails, so both cases split the same way.
    EXPECT_EQ(sizes, (std::vector<int>{2, 2, 2, 1}));
  }
}

TEST_F(PkgInfoTest, FailedQueryWithoutOutputGivesOneEmptyMessage) {
  processor::Processor p = DpkgWith("echo 'dpkg-query: no database' >&2\nexit 2");
  std::vector<SensorProto::FlowInfoFromSensor> msgs = RunOnceFrames(p);
  ASSERT_EQ(msgs.size(), 1u);
  const SensorProto::MachineInfo& mi = msgs[0].machine_info();
  EXPECT_EQ(mi.package_info_size(), 0);
  // A total of 0 is still set, so the field is present.
  EXPECT_TRUE(mi.has_total_package_count());
  EXPECT_EQ(mi.total_package_count(), 0u);
  EXPECT_EQ(mi.package_manager(), "dpkg");
  // The single trailing newline of standard error is dropped.
  EXPECT_EQ(mi.package_manager_error(), "exit status 2. dpkg-query: no database");
}

TEST_F(PkgInfoTest, SuccessfulQueryHasNoError) {
  processor::Processor p = DpkgWith("echo 'install ok installed###a###1:2-3###all###me'");
  std::vector<SensorProto::FlowInfoFromSensor> msgs = RunOnceFrames(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].machine_info().has_package_manager_error());
  ASSERT_EQ(msgs[0].machine_info().package_info_size(), 1);
  // The dpkg parser takes the epoch from the version "1:2-3".
  EXPECT_EQ(msgs[0].machine_info().package_info(0).epoch(), "1");
}

// The task started by Run writes the host's real inventory; an interval of 0 turns it off.
TEST_F(PkgInfoTest, RunStartsTheInventory) {
  FrameKeeper out;
  config::Current.PkgSnapshotIntervalSec = 0;
  EXPECT_FALSE(pkginfo::Run(runtime::Context::Background(), envelope_, out).joinable());

  config::Current.PkgSnapshotIntervalSec = 3600;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task task = pkginfo::Run(ctx, envelope_, out);
  if (!task.joinable()) GTEST_SKIP() << "no package manager on this host";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls up to 60 seconds for the first frame, then cancels, so join returns during the wait that
  // follows the run.
  while (out.Frames().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cancel();
  task.join();
  std::vector<std::string> frames = out.Frames();
  ASSERT_FALSE(frames.empty());
  SensorProto::FlowInfoFromSensor m;
  ASSERT_TRUE(m.ParseFromString(frames[0]));
  EXPECT_FALSE(m.machine_info().has_package_manager_error()) << m.machine_info().package_manager_error();
  EXPECT_GT(m.machine_info().total_package_count(), 0u);
}

TEST(CalculateDelaySec, SpreadAroundTheInterval) {
  config::Config saved = config::Current;
  config::Current.PkgSnapshotIntervalSec = 100;
  int64_t lo = 1 << 30, hi = -(1 << 30);
  // With 1200 equally likely offsets, each end is missed by 20000 draws with a chance of about
  // e^-16.7, near 6e-8.
  for (int i = 0; i < 20000; ++i) {
    int64_t d = calculateDelaySec();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  config::Current = saved;
  // These are 100-600 and 100+599; the lower bound shows that a delay can be negative.
  EXPECT_EQ(lo, -500);
  EXPECT_EQ(hi, 699);
}

}  // namespace
}  // namespace deep::pkginfo
