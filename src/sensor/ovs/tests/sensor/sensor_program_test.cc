// qrv-sensor as a program: options, usage, exit statuses, the waits and the capture-file loop; its
// own process monitor and its statistics datagram, end to end.
#include "flow_info.pb.h"
#include "machine_info.pb.h"
#include "sensor-ws/sensor-ws.pb.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "export_peers.h"
#include "log_counts.h"
#include "pcap_writer.h"
#include "process_events.h"
#include "sha256sum.h"
#include "temp_dir.h"

namespace {

using namespace sensor_test;
using qrv_test::LinesWith;
using qrv_test::TempDir;

struct Result {
  int status;  // exit status, or -1 when it was still running at the deadline (then killed)
  std::string output;
};

// Upper bound for anything that waits on the sensor: start-up under sanitizers on a loaded machine
// can take seconds, and a passing run never waits this long.
constexpr int kPatienceMs = 30000;

// Runs the sensor in `dir` with `args`; `during` runs while it is up (e.g. to create a file). The
// sensor is killed when `stop_when` holds for its output so far, or at the deadline; either way the
// status is then -1. It is sent SIGTERM once when `term_when` holds, and may then end by itself.
Result RunSensor(const TempDir &dir, const std::vector<std::string> &args, int deadline_ms,
                 const std::function<void()> &during = nullptr,
                 const std::function<bool(const std::string &)> &stop_when = nullptr,
                 const std::function<bool(const std::string &)> &term_when = nullptr) {
  std::string out_path = dir.File("out.txt");
  // Emptied before the fork: the checks below must never see an earlier run's output.
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {-1, "cannot create " + out_path + ": " + strerror(errno)};
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(QRV_SENSOR_BIN));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(QRV_SENSOR_BIN, argv.data());
    _exit(121);
  }
  close(fd);
  if (during) during();
  Result r = {-1, ""};
  bool termed = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int st = 0;
    pid_t done = waitpid(pid, &st, WNOHANG);
    if (done == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (term_when && !termed && term_when(dir.Read("out.txt"))) {
      kill(pid, SIGTERM);
      termed = true;
    }
    if ((stop_when && stop_when(dir.Read("out.txt"))) ||
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(deadline_ms)) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.output = dir.Read("out.txt");
  return r;
}

// Waits until the sensor's output in `dir` shows `what`; false when it did not within kPatienceMs.
bool WaitForOutput(const TempDir &dir, const std::string &what) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < end) {
    if (dir.Read("out.txt").find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SensorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sensor_id", "prog-test\n");
    dir_.Write("conf/.sensor_config", "snaplen: 200\n");
    PcapWriter w(dir_.File("small.pcap"));
    TcpOpts t;
    for (int i = 0; i < 20; i++) {
      t.sport = static_cast<uint16_t>(1000 + i);
      w.Add(1700000000000000ull + i * 300000ull, Frame(Ethernet(0x0800), Ipv4(Ipv4Opts{}, Tcp(t))));
    }
  }
  TempDir dir_;
};

TEST_F(SensorProgramTest, InformationalOptionsExitZero) {
  Result help = RunSensor(dir_, {"-h"}, kPatienceMs);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("\tUsage:\n\tqrv-sensor [OPTION]\n"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("\t\t-c count           exit after count packets have been received.\n"
                             "\t\t                   0 (default) means infinite\n"),
            std::string::npos);
  EXPECT_NE(help.output.find("\t\t-o output          log output [console|file]\n\n\t\t-L                 copyrights and licenses\n"),
            std::string::npos);
  Result version = RunSensor(dir_, {"-v"}, kPatienceMs);
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.output.find("qrv-sensor: version "), std::string::npos);
  Result license = RunSensor(dir_, {"-L"}, kPatienceMs);
  EXPECT_EQ(license.status, 0);
  EXPECT_FALSE(license.output.empty());
  // Where no sensor id exists yet (a fresh host), they say only what was asked.
  TempDir bare;
  for (const char *option : {"-h", "-v"}) {
    Result r = RunSensor(bare, {option}, kPatienceMs);
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.output.find("sensor_id"), std::string::npos) << option << ":\n" << r.output;
  }
}

TEST_F(SensorProgramTest, BadOptionsAndSnaplen) {
  Result bad = RunSensor(dir_, {"-o", "file"}, kPatienceMs);
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.output.find("\tUsage:"), std::string::npos);
  Result snap = RunSensor(dir_, {"-S", "1501"}, kPatienceMs);
  EXPECT_EQ(snap.status, 255);
  EXPECT_NE(snap.output.find("Snaplen must be less than 1500 bytes"), std::string::npos);
  Result ok = RunSensor(dir_, {"-S", "1500", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  EXPECT_EQ(ok.status, 0) << ok.output;
}

TEST_F(SensorProgramTest, OptionsReachTheRunningConfiguration) {
  dir_.Write("conf/.sensor_config", "stat_interval: 7\n");
  Result r = RunSensor(dir_, {"-s", "7000", "-t", "90", "-I", "50", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Max packet size is 6400"), std::string::npos);
  EXPECT_NE(r.output.find("The invalid timeout should be less than 60 mins"), std::string::npos);
  EXPECT_NE(r.output.find("exporting interval 50 not in [100, 1000] ms"), std::string::npos);
  std::string cfg = dir_.Read("conf/current_sensor_config");
  EXPECT_NE(cfg.find("\nexport_size: 6400\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\nflow_timeout: 60\n"), std::string::npos);
  EXPECT_NE(cfg.find("\nexport_interval: 50\n"), std::string::npos);
  EXPECT_NE(cfg.find("\nstat_interval: 7\n"), std::string::npos);
  EXPECT_NE(cfg.find("sensor_id: prog-test\n"), std::string::npos);
  EXPECT_NE(cfg.find("\npcap_file: small.pcap\n"), std::string::npos);
}

TEST_F(SensorProgramTest, FileKeysOverrideOptions) {
  dir_.Write("conf/.sensor_config", "flow_timeout: 20\nlog_level: 3\n");
  Result r = RunSensor(dir_, {"-t", "30", "-d", "err", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  ASSERT_EQ(r.status, 0) << r.output;
  std::string cfg = dir_.Read("conf/current_sensor_config");
  EXPECT_NE(cfg.find("\nflow_timeout: 20\n"), std::string::npos);
  EXPECT_NE(cfg.find("\nlog_level: 3\n"), std::string::npos);
}

TEST_F(SensorProgramTest, LoopsOverTheCaptureFile) {
  Result r = RunSensor(dir_, {"-d", "info", "-r", "small.pcap", "-l", "3", "-a", "127.0.0.2"}, kPatienceMs);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(LinesWith(r.output, "num of loops left = "), 2u) << r.output;
  EXPECT_LT(r.output.find("num of loops left = 2\n"), r.output.find("num of loops left = 1\n"));
  EXPECT_NE(r.output.find("init_flow_table: Flow table with 65536 entries was created"), std::string::npos);
}

TEST_F(SensorProgramTest, LoopCountZeroReplaysUntilStopped) {
  // Stopped once four passes are reported; it must still be running then.
  Result r = RunSensor(dir_, {"-d", "info", "-r", "small.pcap", "-l", "0", "-a", "127.0.0.2"}, kPatienceMs, nullptr,
                       [](const std::string &out) { return LinesWith(out, "num of loops left = ") >= 4; });
  EXPECT_EQ(r.status, -1);  // killed while replaying
  EXPECT_GT(LinesWith(r.output, "num of loops left = "), 3u);
}

// A stand-in qrv-worker in the sensor's directory: a shell script that writes the given bytes (in
// printf's octal escapes) as its output, then reads its input to the end.
void WriteStandInWorker(const TempDir &dir, const std::string &output) {
  dir.Write("qrv-worker", "#!/bin/sh\necho stand-in worker runs >&2\nprintf '" + output + "'\ncat >/dev/null\n", 0755);
}

// Capture-file mode keeps the worker link: the worker runs, its frames reach the collector, and the
// stop ends it (its input closes) before the sensor exits with 0.
TEST_F(SensorProgramTest, CaptureFileReplayRunsTheWorkerAndRelaysItsFrames) {
  dir_.Write("conf/.sensor_config", "collector_url: file://SENSOR_ID:flows\n");
  WriteStandInWorker(dir_, "\\005\\000\\000\\000hello");
  Result r = RunSensor(dir_, {"-r", "small.pcap", "-l", "0"}, 60000, nullptr, nullptr, [this](const std::string &) {
    return dir_.Read("prog-test_flows").find("hello") != std::string::npos;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("stand-in worker runs"), std::string::npos) << r.output;
  EXPECT_NE(dir_.Read("prog-test_flows").find(std::string("\x05\0\0\0hello", 9)), std::string::npos);
}

// A worker frame whose length is 0 or above the largest frame ends the sensor with 1: the worker's
// output cannot be followed any more.
TEST_F(SensorProgramTest, WorkerFrameLengthOutOfRangeEndsTheSensorWithOne) {
  struct Case {
    const char *bytes;
    const char *message;
  } const cases[] = {{"\\000\\000\\000\\000", "qrv-worker data size (0) invalid"},
                     {"\\371\\003\\020\\000", "qrv-worker data size (1049593) invalid"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    WriteStandInWorker(dir_, c.bytes);
    Result r = RunSensor(dir_, {"-r", "small.pcap", "-l", "0", "-a", "127.0.0.2"}, 60000);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(LinesWith(r.output, c.message), 1u) << r.output;
    EXPECT_EQ(LinesWith(r.output, "stand-in worker runs"), 1u) << "not restarted:\n" << r.output;
  }
}

TEST_F(SensorProgramTest, MissingCaptureFileFails) {
  Result r = RunSensor(dir_, {"-r", "absent.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.output.find("Couldn't open pcap absent.pcap: "), std::string::npos) << r.output;
}

TEST_F(SensorProgramTest, WaitsForConfigurationLoggingOnlyOnce) {
  std::filesystem::remove(dir_.File("conf/.sensor_config"));
  // Stopped after it has retried for a while: one second passes between two attempts.
  Result r = RunSensor(dir_, {"-f", "conf/other", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs, [&] {
    if (WaitForOutput(dir_, "Unable to start sensor without valid config")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
  }, [](const std::string &) { return true; });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(LinesWith(r.output, "Failed to read config from file conf/other"), 1u) << r.output;
  EXPECT_EQ(LinesWith(r.output, "Unable to start sensor without valid config"), 1u);
  // It starts as soon as the file appears.
  bool waited = false;
  Result late = RunSensor(dir_, {"-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs, [&] {
    waited = WaitForOutput(dir_, "Unable to start sensor without valid config");
    dir_.Write("conf/.sensor_config", "snaplen: 200\n");
  });
  EXPECT_TRUE(waited) << late.output;
  EXPECT_EQ(late.status, 0) << late.output;
}

TEST_F(SensorProgramTest, WaitsForSensorId) {
  dir_.Write("sensor_id", "uuid-not-yet\n");
  Result r = RunSensor(dir_, {"-d", "info", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs, [this] {
    WaitForOutput(dir_, "Waiting for sensor id...");
    dir_.Write("sensor_id", "real-id\r\n");
  });
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Waiting for sensor id..."), std::string::npos);
  EXPECT_NE(r.output.find("Got valid sensor id"), std::string::npos);
  EXPECT_NE(dir_.Read("conf/current_sensor_config").find("sensor_id: real-id\nconfig_server_url"), std::string::npos);
}

// A damaged capture file or one the parser cannot read is a failure, said with libpcap's reason;
// what was read before the damage still reaches the collector.
TEST_F(SensorProgramTest, BrokenOrUnreadableCaptureFilesFailWithTheReason) {
  const Bytes frame = Frame(Ethernet(0x0800), Ipv4(Ipv4Opts{}, Tcp(TcpOpts{})));
  const uint64_t t0 = 1700000000000000ull;
  struct Case {
    const char *name;
    std::function<void(const std::string &)> write;
    const char *message;
    bool flows_before;  // a good packet comes before the damage
  } cases[] = {
      {"truncated_record",
       [&](const std::string &path) {
         PcapWriter w(path);
         w.Add(t0, frame);
         w.Add(t0 + 1000, frame);
         w.Close();
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
       },
       "truncated", true},
      {"invalid_capture_length",
       [&](const std::string &path) {
         PcapWriter w(path);
         w.Add(t0, frame);
         w.Close();
         FILE *f = fopen(path.c_str(), "ab");
         const uint32_t hdr[4] = {1700000001u, 0u, 0xfffffff0u, 0xfffffff0u};
         fwrite(hdr, sizeof hdr, 1, f);
         fclose(f);
       },
       "Error reading pcap", true},
      {"bad_pcapng_block",
       [&](const std::string &path) {
         PcapngWriter w(path);
         w.Add(t0, frame);
         w.Raw({6, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // a block length that is no multiple of 4
       },
       "Error reading pcap", true},
      {"raw_ip", [&](const std::string &path) { PcapWriter w(path, 101); }, "is not Ethernet", false},
      {"linux_cooked", [&](const std::string &path) { PcapWriter w(path, 113); }, "(LINUX_SLL) is not Ethernet",
       false},
  };
  dir_.Write("conf/.sensor_config", "collector_url: file://SENSOR_ID:flows\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = std::string(c.name) + ".pcap";
    c.write(dir_.File(file));
    std::filesystem::remove(dir_.File("prog-test_flows"));  // each run appends to what is there
    Result r = RunSensor(dir_, {"-r", file}, kPatienceMs);
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(dir_.Read("prog-test_flows").empty(), !c.flows_before);
  }
}

// -I 0 would make every packet of a replay an export pass: it is taken as 1000 ms and said.
TEST_F(SensorProgramTest, ExportIntervalZeroIsTakenAsOneSecond) {
  Result r = RunSensor(dir_, {"-d", "info", "-I", "0", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("exporting interval 0: using 1000 ms"), std::string::npos) << r.output;
  // 20 packets 300 ms apart: an export pass every few packets, plus the closing ones.
  EXPECT_LT(LinesWith(r.output, " - Scanned "), 12u) << r.output;
  EXPECT_NE(dir_.Read("conf/current_sensor_config").find("\nexport_interval: 1000\n"), std::string::npos);
}

// What the sensor waits for is said once at the default level.
TEST_F(SensorProgramTest, SaysOnceWhatItWaitsFor) {
  struct Case {
    const char *name;
    std::function<void()> setup;
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {"empty_sensor_id", [&] { dir_.Write("sensor_id", ""); }, {"-r", "small.pcap", "-a", "127.0.0.2"},
       "no sensor id: file sensor_id is empty; waiting for one"},
      {"placeholder_sensor_id", [&] { dir_.Write("sensor_id", "uuid-1\n"); }, {"-r", "small.pcap", "-a", "127.0.0.2"},
       "no sensor id: file sensor_id holds a placeholder (uuid-); waiting for one"},
      {"sensor_id_directory",
       [&] {
         std::filesystem::remove(dir_.File("sensor_id"));
         std::filesystem::create_directory(dir_.File("sensor_id"));
       },
       {"-r", "small.pcap", "-a", "127.0.0.2"}, "no sensor id: file sensor_id is not a regular file; waiting for one"},
      {"no_collector", nullptr, {"-r", "small.pcap"}, "No collector configured: waiting for one"},
      {"config_directory", [&] { std::filesystem::create_directory(dir_.File("conf/dir")); },
       {"-f", "conf/dir", "-r", "small.pcap"}, "config file conf/dir is not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.File("sensor_id"));
    dir_.Write("sensor_id", "prog-test\n");
    if (c.setup) c.setup();
    // Stopped once it has waited a few rounds: a second passes between two attempts.
    Result r = RunSensor(dir_, c.args, kPatienceMs, [&] {
      if (WaitForOutput(dir_, c.message)) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }, [](const std::string &) { return true; });
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(LinesWith(r.output, c.message), 1u) << r.output;
  }
}

// -z: the statistics of the run go into a file named after the option and the local time.
TEST_F(SensorProgramTest, StatisticsFileIsWrittenAtTheEndOfAReplay) {
  std::filesystem::create_directory(dir_.File("stats"));
  Result r = RunSensor(dir_, {"-z", "stats/run", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir_.File("stats"))) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  // run_yymmdd_HHMMSS
  ASSERT_EQ(name.size(), std::string("run_261214_170000").size()) << name;
  EXPECT_EQ(name.rfind("run_", 0), 0u);
  EXPECT_EQ(name[10], '_');
  sensor_ws_proto::sensor_ws_msg msg;
  ASSERT_TRUE(msg.ParseFromString(dir_.Read("stats/" + name)));
  ASSERT_TRUE(msg.has_sensor_stats());
  const auto &s = msg.sensor_stats();
  EXPECT_EQ(s.flow_pkts(), 20u);
  EXPECT_EQ(s.flow_ipv4(), 20u);
  EXPECT_EQ(s.total_flows(), 20u);
  EXPECT_GE(s.exported_flows(), 20u);
  EXPECT_FALSE(s.sensor_ver().empty());
  EXPECT_FALSE(s.has_start_time());
  EXPECT_GT(s.max_rss(), 0u);
}

// Live capture does not exist yet: without a capture file the sensor says so and fails.
TEST_F(SensorProgramTest, LiveModeRunsUntilTheLoopCountIsZero) {
  // The live loop does not count down: the default count keeps it running, 0 ends it after a step.
  dir_.Write("conf/.sensor_config", "snaplen: 200\ndrop_privilege: 0\n");  // split, not dropped
  Result running = RunSensor(dir_, {"-d", "info", "-a", "127.0.0.2"}, kPatienceMs, nullptr, [](const std::string &out) {
    return out.find("init_flow_table: Flow table with 65536 entries was created") != std::string::npos;
  });
  EXPECT_EQ(running.status, -1) << running.output;
  Result once = RunSensor(dir_, {"-l", "0", "-a", "127.0.0.2"}, kPatienceMs);
  EXPECT_EQ(once.status, 0) << once.output;
}

TEST_F(SensorProgramTest, DebugLevelNamesTheDebugFlagAndUnknownWordsWarn) {
  Result debug = RunSensor(dir_, {"-d", "debug", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  ASSERT_EQ(debug.status, 0);
  EXPECT_NE(debug.output.find("\nD "), std::string::npos);
  EXPECT_NE(dir_.Read("conf/current_sensor_config").find("\nlog_level: 4\n"), std::string::npos);
  Result wobble = RunSensor(dir_, {"-d", "wobble", "-r", "small.pcap", "-a", "127.0.0.2"}, kPatienceMs);
  ASSERT_EQ(wobble.status, 0);
  EXPECT_NE(dir_.Read("conf/current_sensor_config").find("\nlog_level: 2\n"), std::string::npos);
  EXPECT_EQ(wobble.output.find("\nI "), std::string::npos);
}

// The file collector in a directory below the working directory (where the sandbox user may write),
// named by the sensor id: a second run appends its records to the first run's whole frames.
TEST_F(SensorProgramTest, FileCollectorKeepsTheRecordsOfEarlierRuns) {
  dir_.Write("conf/.sensor_config", "snaplen: 200\ncollector_url: file://conf/SENSOR_ID:flows\n");
  Result first = RunSensor(dir_, {"-r", "small.pcap"}, kPatienceMs);
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string after_first = dir_.Read("conf/prog-test_flows");
  ASSERT_FALSE(after_first.empty()) << first.output;
  // A run that ended in the middle of a frame: the next run cuts the part off.
  {
    FILE *f = fopen(dir_.File("conf/prog-test_flows").c_str(), "ab");
    fwrite("\x40\x00\x00\x00partial", 1, 11, f);
    fclose(f);
  }
  Result second = RunSensor(dir_, {"-r", "small.pcap"}, kPatienceMs);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("conf/prog-test_flows: cut 11 bytes of an unfinished frame at its end"),
            std::string::npos)
      << second.output;
  const std::string after_second = dir_.Read("conf/prog-test_flows");
  EXPECT_GT(after_second.size(), after_first.size());
  EXPECT_EQ(after_second.compare(0, after_first.size(), after_first), 0);
  EXPECT_NE(after_second.compare(after_first.size(), 11, "\x40\x00\x00\x00partial", 11), 0);
}

// The capturing process's running configuration holds the collectors it opened and, without a
// worker program, no worker.
TEST_F(SensorProgramTest, RunningConfigurationOfTheSplitProcessIsTheOneInUse) {
  dir_.Write("conf/.sensor_config", "snaplen: 200\ndrop_privilege: 0\ncollector_url: udp://127.0.0.2:9\n");
  Result r = RunSensor(dir_, {"-d", "info"}, kPatienceMs, nullptr, [](const std::string &out) {
    return out.find("init_flow_table: Flow table with 65536 entries was created") != std::string::npos;
  });
  ASSERT_EQ(r.status, -1) << r.output;
  EXPECT_EQ(LinesWith(r.output, "qrv-worker does not exist"), 1u) << r.output;
  std::string current = dir_.Read("conf/current_sensor_config");
  EXPECT_NE(current.find("\naudit_parser_bin: (null)\n"), std::string::npos) << current;
  EXPECT_NE(current.find("\nnum_of_collectors: 1\n"), std::string::npos) << current;
  EXPECT_NE(current.find("\ncollector_url: udp://127.0.0.2:9\n"), std::string::npos) << current;
}

// A collector on 127.0.0.1 is a channel that sends nothing: said once at start, at the default level.
TEST_F(SensorProgramTest, LoopbackCollectorIsSaidToDiscard) {
  dir_.Write("conf/.sensor_config", "snaplen: 200\ncollector_url: udp://127.0.0.2:9\ncollector_url: udp://127.0.0.1:9\n");
  Result r = RunSensor(dir_, {"-r", "small.pcap"}, kPatienceMs);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(LinesWith(r.output, "collector 1: 127.0.0.1 discards what it is sent"), 1u) << r.output;
  EXPECT_EQ(LinesWith(r.output, "discards what it is sent"), 1u) << r.output;
}

// -s below one record's size: the records that fit no batch are said once per export pass with
// the count, not once per record.
TEST_F(SensorProgramTest, RecordsLargerThanTheExportSizeAreCountedOncePerPass) {
  dir_.Write("conf/.sensor_config", "snaplen: 200\ncollector_url: file://SENSOR_ID:flows\n");
  Result r = RunSensor(dir_, {"-s", "20", "-r", "small.pcap"}, kPatienceMs);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string message = " serialized protobufs to be exported are larger than buffer and were dropped.";
  // 20 one-packet flows over 6 s of capture time: a handful of passes, each saying its count.
  size_t lines = LinesWith(r.output, message);
  EXPECT_GE(lines, 1u) << r.output;
  EXPECT_LT(lines, 12u) << r.output;
  EXPECT_GE(qrv_test::SumOfCounts(r.output, message), 20u) << r.output;
}

// SIGTERM in live capture ends the run in order: the statistics file is written and the exit is 0.
TEST_F(SensorProgramTest, SigtermEndsLiveCaptureInOrder) {
  // Split but not dropped: the stop goes through the privileged parent to the capturing child.
  dir_.Write("conf/.sensor_config", "snaplen: 200\ndrop_privilege: 0\n");
  std::filesystem::create_directory(dir_.File("stats"));
  Result r = RunSensor(dir_, {"-d", "info", "-z", "stats/run", "-a", "127.0.0.2"}, kPatienceMs * 2, nullptr, nullptr,
                       [](const std::string &out) {
                         return out.find("init_flow_table: Flow table with 65536 entries was created") !=
                                std::string::npos;
                       });
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Stopped by signal 15"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::is_empty(dir_.File("stats")));
}


// The process records of the file collector's messages ("file://SENSOR_ID:flows"), in order.
struct ProgramProcessRecord {
  SensorProto::ProcessInfo info;
  bool snapshot;
  std::string sensor_id;
};
std::vector<ProgramProcessRecord> ProgramProcessRecords(const TempDir &dir) {
  std::vector<ProgramProcessRecord> out;
  for (const std::string &frame : export_test::split_frames(dir.Read("prog-test_flows"))) {
    SensorProto::FlowInfoFromSensor msg;
    if (!msg.ParseFromString(frame) || !msg.has_machine_info()) continue;
    bool snapshot = msg.machine_info().update_type() == SensorProto::MachineInfo::SNAPSHOT;
    for (const auto &p : msg.machine_info().process_info()) out.push_back({p, snapshot, msg.sensor_id()});
  }
  return out;
}

// The first process record that `match` accepts, waiting up to a minute for it; false when none came.
bool WaitForProcessRecord(const TempDir &dir, const std::function<bool(const ProgramProcessRecord &)> &match,
                          ProgramProcessRecord *found) {
  return export_test::wait_until(
      [&] {
        for (const ProgramProcessRecord &r : ProgramProcessRecords(dir)) {
          if (match(r)) {
            *found = r;
            return true;
          }
        }
        return false;
      },
      2 * kPatienceMs);
}

// Without a worker program the privileged process reports processes itself: a snapshot with the
// test's own child, its executable and digest, then the fork, exec and exit of a child started
// once the monitor listens.
TEST_F(SensorProgramTest, ProcessMonitorReportsSnapshotAndEventsToTheCollector) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the process connector takes CAP_NET_ADMIN";
  if (std::string why = qrv_test::process_events_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // No qrv-worker in the working directory: the worker program is missing, the monitor runs. No
  // CPU quota: held at it (its first snapshot digests every executable of the host), the monitor
  // would stop reading events for seconds, and the kernel drops what the socket cannot hold.
  dir_.Write("conf/.sensor_config",
             "snaplen: 200\ndrop_privilege: 0\ncollector_url: file://SENSOR_ID:flows\n"
             "enable_real_time_ps: 1\nps_snapshot_interval_sec: 3600\ncpu_quota_mode: 0\n");
  pid_t sleeper = qrv_test::Spawn({"/bin/sleep", "60", "2"});
  ASSERT_GT(sleeper, 0);
  const std::string exe = std::filesystem::canonical("/bin/sleep").string();
  const auto me = static_cast<uint32_t>(getpid());
  ProgramProcessRecord snap, fork_rec, exec_rec, exit_rec;
  bool got_snapshot = false, got_fork = false, got_exec = false, got_exit = false;
  int exit_status = -1;
  pid_t child = -1;
  Result r = RunSensor(dir_, {"-d", "info"}, 4 * kPatienceMs, [&] {
    // The monitor starts 10 s after the split; its first snapshot comes once it listens for events.
    got_snapshot = WaitForProcessRecord(dir_, [&](const ProgramProcessRecord &rec) {
      return rec.snapshot && rec.info.process_id() == static_cast<uint32_t>(sleeper) && rec.info.has_exec_path();
    }, &snap);
    if (!got_snapshot) return;
    // A shell that waits on a pipe, so that its command line can still be read at its exec event.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    child = qrv_test::Spawn({"/bin/sh", "-c", "read line; exit 3"}, pipe_fds[0]);
    close(pipe_fds[0]);
    const auto pid = static_cast<uint32_t>(child);
    auto event_of = [&](SensorProto::ProcessInfo::ProcEventType what) {
      return [=](const ProgramProcessRecord &rec) {
        return !rec.snapshot && rec.info.process_id() == pid && rec.info.proc_event() == what;
      };
    };
    got_fork = WaitForProcessRecord(dir_, event_of(SensorProto::ProcessInfo::FORK), &fork_rec);
    got_exec = got_fork && WaitForProcessRecord(dir_, event_of(SensorProto::ProcessInfo::EXEC), &exec_rec);
    close(pipe_fds[1]);
    waitpid(child, &exit_status, 0);
    child = -1;
    got_exit = got_exec && WaitForProcessRecord(dir_, event_of(SensorProto::ProcessInfo::EXIT), &exit_rec);
  }, nullptr, [](const std::string &) { return true; });
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.output;

  ASSERT_TRUE(got_snapshot) << r.output;
  EXPECT_EQ(snap.sensor_id, "prog-test");
  EXPECT_EQ(snap.info.parent_process_id(), me);
  EXPECT_EQ(snap.info.command_string(), "/bin/sleep 60 2");
  EXPECT_EQ(snap.info.uid(), getuid());
  EXPECT_EQ(snap.info.exec_path(), exe);
  ASSERT_TRUE(snap.info.has_file_attr());
  EXPECT_EQ(qrv_test::Hex(snap.info.file_attr().hash()), qrv_test::Sha256sum(exe));
  EXPECT_EQ(snap.info.file_attr().size(), std::filesystem::file_size(exe));

  ASSERT_TRUE(got_fork) << r.output;
  EXPECT_EQ(fork_rec.info.parent_thread_group_id(), me);
  EXPECT_EQ(fork_rec.info.thread_group_id(), fork_rec.info.process_id());
  EXPECT_GT(fork_rec.info.proc_event_time_usec(), 0u);
  ASSERT_TRUE(got_exec) << r.output;
  EXPECT_EQ(exec_rec.info.command_string(), "/bin/sh -c read line; exit 3");
  EXPECT_EQ(exec_rec.info.uid(), getuid());
  ASSERT_TRUE(got_exit) << r.output;
  EXPECT_EQ(exit_rec.info.exit_code(), static_cast<uint32_t>(exit_status));  // the wait status, 3 << 8
  EXPECT_FALSE(exit_rec.info.has_command_string());
  EXPECT_GE(exit_rec.info.end_time_usec(), exec_rec.info.exec_time_usec());
}

// The statistics server gets one JSON text per period: every key once, the start fixed, the
// uptime growing from one report to the next, the collector's records counted.
TEST_F(SensorProgramTest, StatisticsDatagramsReachTheStatisticsServer) {
  export_test::UdpListener server;
  dir_.Write("conf/.sensor_config", "snaplen: 200\ndrop_privilege: 0\nstat_interval: 1\nstats_server_addr: 127.0.0.2:" +
                                        server.port_text() + "\ncollector_url: file://SENSOR_ID:flows\n");
  const time_t started = time(nullptr);
  std::vector<std::string> texts;
  std::vector<google::protobuf::Struct> reports;
  auto number = [](const google::protobuf::Struct &s, const char *key) {
    auto it = s.fields().find(key);
    return it != s.fields().end() ? it->second.number_value() : -1.0;
  };
  Result r = RunSensor(dir_, {}, 2 * kPatienceMs, [&] {
    export_test::wait_until([&] {
      for (std::string &text : server.receive(10)) {
        google::protobuf::Struct report;
        EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &report).ok()) << text;
        texts.push_back(std::move(text));
        reports.push_back(std::move(report));
      }
      return reports.size() >= 2 && number(reports.back(), "uptime") > number(reports.front(), "uptime");
    }, kPatienceMs);
  }, nullptr, [](const std::string &) { return true; });
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_GE(reports.size(), 2u) << r.output;
  char host[128] = "";
  gethostname(host, sizeof host - 1);
  static const char *const kKeys[] = {
      "start_time", "uptime", "interval_us", "user_time_us", "sys_time_us", "max_rss", "pcap_recv", "pcap_drop",
      "pcap_ifdrop", "flow_pkts", "flow_ipv4", "flow_ipv6", "flow_arp", "flow_eth", "total_bytes",
      "flow_ipv4_invalid_hdr", "flow_ip_frags", "flow_nomem", "exported_flows", "exported_pkts", "exported_bytes",
      "active_flows", "total_flows", "num_new_flows"};
  for (size_t i = 0; i < reports.size(); i++) {
    SCOPED_TRACE(texts[i]);
    const auto &f = reports[i].fields();
    EXPECT_EQ(texts[i].rfind("{ \"host\": ", 0), 0u);
    EXPECT_EQ(f.size(), std::size(kKeys) + 2);
    ASSERT_EQ(f.count("host"), 1u);
    EXPECT_EQ(f.at("host").string_value(), host);
    ASSERT_EQ(f.count("version"), 1u);
    EXPECT_FALSE(f.at("version").string_value().empty());
    for (const char *key : kKeys) EXPECT_GE(number(reports[i], key), 0.0) << key;
    EXPECT_EQ(number(reports[i], "start_time"), number(reports[0], "start_time"));
    // Each period is one second at least, measured on the monotonic clock.
    EXPECT_GE(number(reports[i], "interval_us"), 999000.0);
    EXPECT_GT(number(reports[i], "max_rss"), 0.0);
    // Each period's statistics also go to the collector, and the next period counts that record.
    if (i > 0) {
      EXPECT_GE(number(reports[i], "exported_pkts"), 1.0);
    }
  }
  EXPECT_GE(number(reports[0], "start_time"), static_cast<double>(started - 1));
  EXPECT_LE(number(reports[0], "start_time"), static_cast<double>(time(nullptr)));
  EXPECT_GT(number(reports.back(), "uptime"), number(reports.front(), "uptime"));
}

}  // namespace
