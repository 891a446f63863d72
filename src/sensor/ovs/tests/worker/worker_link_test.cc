// The worker link of the real qrv-sensor: configuration frames in, the worker's frames relayed to a
// file collector, restarts after a worker's end and after a length that is no frame.
#include "flow_info.pb.h"
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

using qrv_test::TempDir;
using Clock = std::chrono::steady_clock;

// Start-up waits 5 s before the first worker and each restart takes 2 s; a minute covers a loaded
// machine and sanitizers.
constexpr auto kPatience = std::chrono::minutes(1);

// Waits until `done` holds; false at the deadline.
bool WaitFor(const std::function<bool()> &done) {
  const auto end = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The frames of a stream: 4-byte little-endian length, then the bytes.
std::vector<std::string> Frames(const std::string &bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    uint32_t n = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    if (bytes.size() - at - 4 < n) break;
    out.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

// qrv-sensor in live mode in `dir` without a capture device, its output in out.txt.
class Sensor {
 public:
  explicit Sensor(const TempDir &dir) : dir_(dir) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(QRV_SENSOR_BIN, QRV_SENSOR_BIN, "-d", "info", static_cast<char *>(nullptr));
      _exit(121);
    }
  }
  ~Sensor() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Output() const { return dir_.Read("out.txt"); }
  // The exit status once the sensor has ended by itself; -1 when it still ran at the deadline.
  int WaitExit() {
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool WaitOutput(const std::string &what) const {
    return WaitFor([&] { return Output().find(what) != std::string::npos; });
  }
  std::vector<std::string> Relayed() const { return Frames(dir_.Read("wl-test_flows")); }
  // The sensor's child running `exe`, or 0.
  pid_t Child(const std::string &exe) const {
    pid_t found = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      pid_t p = atoi(e->d_name);
      if (p <= 0) continue;
      std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
      size_t close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2 || ppid != pid_) continue;
      char link[4096];
      ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), link, sizeof(link) - 1);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) == exe) found = p;
    }
    if (d != nullptr) closedir(d);
    return found;
  }

 private:
  const TempDir &dir_;
  pid_t pid_ = -1;
};

class WorkerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sensor_id", "wl-test\n");
    // The split sensor without the drop: the relay crosses the sandbox channel.
    dir_.Write("conf/.sensor_config", "collector_url: file://SENSOR_ID:flows\ndrop_privilege: 0\n");
  }
  TempDir dir_;
};

// The stand-in counts its starts, records the configuration it gets, writes a frame, the largest
// frame and then one byte too many, and stays until killed.
const char kStandIn[] = R"(#!/bin/sh
n=$(cat starts 2>/dev/null || echo 0); n=$((n+1)); echo $n > starts
exec 3<&0; cat <&3 > cfg.$n &
printf '\005\000\000\000run-'$n
printf '\370\003\020\000'; head -c 1049592 /dev/zero
printf '\371\003\020\000'; head -c 1049593 /dev/zero
exec sleep 1000
)";

// The worker's frames up to the bad length reach the collector; the bad length ends the whole
// sensor with 1, and the worker is not started again.
TEST_F(WorkerLinkTest, ConfigurationFirstFramesRelayedAndBadLengthEndsTheSensorWithOne) {
  dir_.Write("qrv-worker", kStandIn, 0755);
  dir_.Write("enable_audit.sh", "#!/bin/sh\necho \"$1\" >> audit_args\nexit 3\n", 0755);
  Sensor sensor(dir_);
  EXPECT_EQ(sensor.WaitExit(), 1) << sensor.Output();
  EXPECT_NE(sensor.Output().find("qrv-worker data size (1049593) invalid"), std::string::npos) << sensor.Output();
  // The worker's frames in order among the sensor's own records.
  std::vector<std::string> frames;
  for (std::string &f : sensor.Relayed()) {
    if (f.rfind("run-", 0) == 0 || f.size() > 1000000) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "run-1");
  EXPECT_TRUE(frames[1] == std::string(1049592, '\0'));
  EXPECT_EQ(dir_.Read("starts"), "1\n");
  // The start got the configuration as its first frame: forensics on, 3000 us per CPU.
  std::string current = dir_.Read("conf/current_sensor_config");
  size_t at = current.find("\nnr_cpu: ");
  ASSERT_NE(at, std::string::npos) << current;
  const int nr_cpu = atoi(current.c_str() + at + 9);
  // The stand-in's reader outlives it and writes what it read in its own time.
  std::vector<std::string> cfg;
  ASSERT_TRUE(WaitFor([&] { return !(cfg = Frames(dir_.Read("cfg.1"))).empty(); })) << sensor.Output();
  SensorProto::SensorIpcConfig msg;
  ASSERT_TRUE(msg.ParseFromString(cfg[0]));
  EXPECT_EQ(msg.forensic_events_monitor(), SensorProto::ENABLE);
  EXPECT_EQ(msg.cpu_quota_us_per_100ms(), nr_cpu * 3000);
  EXPECT_FALSE(msg.has_proc_snapshot_interval_sec());
  // The script runs with "1" before the configuration; its code 3 is reported.
  EXPECT_EQ(dir_.Read("audit_args"), "1\n");
  EXPECT_NE(sensor.Output().find("SENDING AUDIT status: 3"), std::string::npos) << sensor.Output();
}

// A collector that is down takes nothing from the relay: each frame goes to the next connected
// collector, whatever second it was written in, so the file collector gets them all.
TEST_F(WorkerLinkTest, FramesGoOnlyToConnectedCollectors) {
  // The first collector stays down: a datagram socket may not connect to the broadcast address.
  dir_.Write("conf/.sensor_config",
             "collector_url: udp://255.255.255.255:9\ncollector_url: file://SENSOR_ID:flows\ndrop_privilege: 0\n");
  dir_.Write("qrv-worker",
             "#!/bin/sh\nfor i in 1 2 3 4 5 6; do printf '\\005\\000\\000\\000run-'$i; sleep 1; done\nexec sleep 1000\n",
             0755);
  dir_.Write("enable_audit.sh", "#!/bin/sh\nexit 0\n", 0755);
  Sensor sensor(dir_);
  auto worker_frames = [&] {
    std::vector<std::string> out;
    for (std::string &f : sensor.Relayed()) {
      if (f.rfind("run-", 0) == 0) out.push_back(std::move(f));
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return worker_frames().size() >= 6; })) << sensor.Output();
  EXPECT_EQ(worker_frames(), (std::vector<std::string>{"run-1", "run-2", "run-3", "run-4", "run-5", "run-6"}))
      << sensor.Output();
}

// Forensics lines that repeat or flip back and forth do not run the (slow) audit script once
// each on the thread that reads heartbeats: it runs for changes only, folded while it runs, and
// the worker ends up with the last setting.
TEST_F(WorkerLinkTest, AuditScriptRunsOnlyForChangesAndOffTheHeartbeatReader) {
  std::string conf = "collector_url: file://SENSOR_ID:flows\ndrop_privilege: 0\n";
  for (int i = 0; i < 100; i++) conf += "enable_forensics: 0\nenable_forensics: 0\nenable_forensics: 1\n";
  conf += "enable_forensics: 0\n";
  dir_.Write("conf/.sensor_config", conf);
  dir_.Write("qrv-worker", "#!/bin/sh\nexec 3<&0; cat <&3 > cfg.1 &\nexec sleep 1000\n", 0755);
  dir_.Write("enable_audit.sh", "#!/bin/sh\necho \"$1\" >> audit_args\nsleep 0.2\n", 0755);
  Sensor sensor(dir_);
  // The worker's configurations, the last one with forensics off.
  auto last_is_off = [&] {
    std::vector<std::string> cfg = Frames(dir_.Read("cfg.1"));
    SensorProto::SensorIpcConfig msg;
    return !cfg.empty() && msg.ParseFromString(cfg.back()) &&
           msg.forensic_events_monitor() == SensorProto::DISABLE;
  };
  ASSERT_TRUE(WaitFor(last_is_off)) << sensor.Output();
  std::string runs = dir_.Read("audit_args");
  EXPECT_LE(std::count(runs.begin(), runs.end(), '\n'), 6) << runs;
  EXPECT_EQ(runs.substr(runs.size() - 2), "0\n") << runs;
  EXPECT_EQ(sensor.Output().find("No Heartbeat"), std::string::npos) << sensor.Output();
}

TEST_F(WorkerLinkTest, MissingWorkerProgramStartsNothing) {
  Sensor sensor(dir_);
  ASSERT_TRUE(sensor.WaitOutput("qrv-worker does not exist")) << sensor.Output();
}

#ifdef QRV_WORKER_BIN
// The real worker's process snapshots reach the collector; a killed worker is started again and
// reports again. Without "enable_audit.sh" the script's failure is said and the worker still runs.
// The worker's CPU limiter is off (the sensor skips that worker key): throttled snapshot scans
// took most of the test's time under sanitizers.
TEST_F(WorkerLinkTest, RealWorkerSnapshotsAreRelayedAndAKilledWorkerRestarts) {
  dir_.Write("conf/.sensor_config",
             "collector_url: file://SENSOR_ID:flows\nsensoridfile: sensor_id\nps_snapshot_interval_sec: 1\n"
             "drop_privilege: 0\ncpu_sample_interval: 0\n");
  ASSERT_EQ(symlink(QRV_WORKER_BIN, dir_.File("qrv-worker").c_str()), 0);
  Sensor sensor(dir_);
  auto snapshots = [&] {
    size_t n = 0;
    for (const std::string &f : sensor.Relayed()) {
      SensorProto::FlowInfoFromSensor msg;
      if (msg.ParseFromString(f) && msg.sensor_id() == "wl-test" && msg.machine_info().process_info_size() > 0) n++;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return snapshots() > 0; })) << sensor.Output();
  EXPECT_NE(sensor.Output().find("enable_audit_rules(225): No such file or directory :enable_audit.sh"),
            std::string::npos)
      << sensor.Output();
  pid_t first = sensor.Child(QRV_WORKER_BIN);
  ASSERT_GT(first, 0) << sensor.Output();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(sensor.WaitOutput("qrv-worker dies")) << sensor.Output();
  pid_t second = 0;
  ASSERT_TRUE(WaitFor([&] { return (second = sensor.Child(QRV_WORKER_BIN)) > 0 && second != first; }))
      << sensor.Output();
  size_t before = snapshots();
  EXPECT_TRUE(WaitFor([&] { return snapshots() > before; })) << sensor.Output();
}
#endif

}  // namespace
