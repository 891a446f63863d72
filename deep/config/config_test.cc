/*
 * Tests of realInit and Format, each run against files in a temporary directory of its own. A test
 * writes a YAML file and a sensor-id file, builds a command line and calls realInit, then checks
 * the global Current and the log lines caught by the sink installed in SetUp. Later tests expect
 * the built-in defaults again after earlier tests changed fields, so each realInit call is
 * expected to start from the defaults. The cases follow the load order: defaults, then file, then
 * options, then the sensor-id file, with bad values logged and replaced.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace deep::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at once from sharing or removing
    // each other's files.
    dir_ = fs::temp_directory_path() / ("deep_config_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Every log line is kept so Logged can search it; TearDown puts the sink back to nullptr
    // before the directory is removed.
    runtime::log::SetSink([this](std::string_view l) { logs_.emplace_back(l); });
    // Each test starts with a valid id file, so loads whose YAML sets no sensor_id still succeed
    // and yield "sid-1".
    WriteFile("sensor_id", "sid-1\n");
  }
  void TearDown() override {
    runtime::log::SetSink(nullptr);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  void WriteFile(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before realInit reads it.
    std::ofstream(Path(name)) << text;
  }
  // Runs realInit with the given options after the file and sensor-id options.
  runtime::Error Load(const std::string& file_text, std::vector<std::string> extra = {}) {
    WriteFile("conf", file_text);
    std::vector<std::string> args = {"/opt/x/qrv-worker", "-f", Path("conf"), "--sensoridfile",
                                     Path("sensor_id")};
    // Extra words come after the file and id-file options.
    args.insert(args.end(), extra.begin(), extra.end());
    return realInit(args);
  }
  bool Logged(const std::string& part) {
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  fs::path dir_;
  std::vector<std::string> logs_;
};

TEST_F(ConfigTest, DefaultsWithoutFile) {
  std::vector<std::string> args = {"qrv-worker", "--config", Path("missing"), "--sensoridfile",
                                   Path("sensor_id")};
  // A missing file is not an error: realInit returns an empty Error, logs the open failure and
  // keeps the defaults.
  ASSERT_FALSE(realInit(args));
  EXPECT_TRUE(Logged("running without config file: open " + Path("missing") +
                     ": No such file or directory"));
  EXPECT_EQ(Current.CollectorExportSizeLimit, 1000000);
  // The quota default scales with the CPUs: on 4 usable CPUs it is 12000.
  EXPECT_EQ(Current.CPUQuotaPerSampleUsec, UsableCPUs() * 3000);
  EXPECT_EQ(Current.CPUQuotaWindow, 160);
  EXPECT_EQ(Current.Platform.ProcEventMask, 0x80000007u);
  EXPECT_EQ(Current.Platform.SyslogLogFiles.size(), 4u);
  EXPECT_TRUE(Current.ForensicsEnable);
  // The buffer is zero-filled and one byte is kept back, so host stays NUL-terminated even when
  // gethostname truncates.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(Current.Hostname, host);
  EXPECT_EQ(Current.SensorID, "sid-1");  // line end dropped
}

TEST_F(ConfigTest, YamlValuesOverDefaultsAndUnknownKeysIgnored) {
  // The YAML keys differ from the field names (export_size sets CollectorExportSizeLimit); a key
  // only the sensor uses is ignored, not refused.
  ASSERT_FALSE(Load(
      "collector_url: \"udp://1.2.3.4:5\"\n"  // a sensor key
      "export_size: 65536\n"
      "ps_event_mask: 0xFFFFFFFF\n"
      "forensics_enable: false\n"
      "proc_scan_cpu_quota: 0.5\n"
      "syslog_files: [/x, /y]\n"
      "sensor_id: from-file\n"
      "hostname: h1\n"
      "emitprotosastext: true\n"
      "procpath: /p\n"));
  EXPECT_EQ(Current.CollectorExportSizeLimit, 65536);
  EXPECT_EQ(Current.Platform.ProcEventMask, 0xFFFFFFFFu);
  EXPECT_FALSE(Current.ForensicsEnable);
  EXPECT_FLOAT_EQ(Current.Platform.ProcScanCPUQuota, 0.5f);
  EXPECT_EQ(Current.Platform.SyslogLogFiles, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(Current.SensorID, "from-file");
  EXPECT_EQ(Current.Hostname, "h1");
  EXPECT_TRUE(Current.EmitProtosAsText);
  EXPECT_EQ(Current.Platform.ProcPath, "/p");
}

TEST_F(ConfigTest, OnlyUnknownKeysKeepsDefaults) {
  // Names close to real keys are still unknown, so neither field changes and no error is returned.
  runtime::Error e = Load("max_export_size: 5\nenable_forensics: 0\n");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Current.CollectorExportSizeLimit, 1000000);
  EXPECT_TRUE(Current.ForensicsEnable);
}

// A value that does not fit its field, shared keys with the sensor included, fails the load
// with the key named.
TEST_F(ConfigTest, WrongTypedValuesFailTheLoad) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"export_size: many\n", "export_size"},
      {"forensics_enable: 3\n", "forensics_enable"},
      {"ps_snapshot_tcp_mask: -5\n", "ps_snapshot_tcp_mask"},
      {"syslog_files: /one\n", "syslog_files"},
      {"syslog_files: [/a, [b]]\n", "syslog_files"},
      {"hostname: [a, b]\n", "hostname"},
      {"ps_event_mask: [1]\n", "ps_event_mask"},
      {"ps_event_mask: -1\n", "ps_event_mask"},
      {"ps_event_mask: 0x1FFFFFFFF\n", "ps_event_mask"},
      {"enable_real_time_ps: yes\n", "enable_real_time_ps"},
      {"a: 1\nps_snapshot_interval_sec: 60s\n", "ps_snapshot_interval_sec"},
  };
  for (const Case& c : cases) {
    runtime::Error err = Load(c.text);
    ASSERT_TRUE(err) << c.text;
    // Type errors are not option errors, so Init ends these with status 1 rather than 255.
    EXPECT_FALSE(err.Is(OptionError())) << c.text;
    EXPECT_NE(err.Text().find(Path("conf") + ": " + c.key + ": "), std::string::npos) << err.Text();
  }
}

TEST_F(ConfigTest, DuplicatedKeysTakeTheLastValueAsTheSensorDoes) {
  // Repeats are not errors; for each key the last value stands, whatever lies between.
  ASSERT_FALSE(Load("export_size: 5\nhostname: a\nexport_size: 7\nhostname: b\n"
                    "ps_event_mask: 1\nps_event_mask: 0xFFFFFFFF\n"));
  EXPECT_EQ(Current.CollectorExportSizeLimit, 7);
  EXPECT_EQ(Current.Hostname, "b");
  EXPECT_EQ(Current.Platform.ProcEventMask, 0xFFFFFFFFu);
}

TEST_F(ConfigTest, ConfigurationFileIsBounded) {
  // /dev/zero never ends, so only the size bound stops the read; the overflow is logged and
  // handled like a missing file.
  std::vector<std::string> args = {"w", "-f", "/dev/zero", "--sensoridfile", Path("sensor_id")};
  ASSERT_FALSE(realInit(args));
  EXPECT_TRUE(Logged("running without config file: read /dev/zero: larger than 1048576 bytes"));
  EXPECT_EQ(Current.CollectorExportSizeLimit, 1000000);
  // Just below the bound the file is read.
  ASSERT_FALSE(Load("export_size: 9\n" + std::string(1048576 - 15, '#')));
  EXPECT_EQ(Current.CollectorExportSizeLimit, 9);
}

// A file that is there but is not YAML, or not a mapping, fails the load.
TEST_F(ConfigTest, FileYamlCannotParseFailsTheLoad) {
  // A nested mapping on one line, a key with no space after the colon (a plain scalar, not a
  // mapping) and a mapping followed by a sequence item.
  for (const char* text : {"a: b: c\nexport_size: 5\n", "export_size:5\n", "a: 1\n- b\n"}) {
    logs_.clear();
    // A valid option next to the file does not turn the parse failure into success.
    runtime::Error err = Load(text, {"--statssecs", "7"});
    ASSERT_TRUE(err) << text;
    // rfind with position 0 checks that the text starts with "<path>: yaml: ".
    EXPECT_EQ(err.Text().rfind(Path("conf") + ": yaml: ", 0), 0u) << err.Text();
    // A file that exists but fails to parse is not handled like a missing file.
    EXPECT_FALSE(Logged("running without config file: ")) << text;
  }
}

TEST_F(ConfigTest, OptionsOverFile) {
  ASSERT_FALSE(Load("export_size: 100\nstats_report_sec: 9\n",
                    {"-s", "200", "--statssecs=10", "--procscanquota", "0.25", "--text",
                     "--tcpmask", "18446744073709551615", "stray-word"}));
  EXPECT_EQ(Current.CollectorExportSizeLimit, 200);
  EXPECT_EQ(Current.StatsReportIntervalSec, 10);
  EXPECT_FLOAT_EQ(Current.Platform.ProcScanCPUQuota, 0.25f);
  EXPECT_TRUE(Current.EmitProtosAsText);
  EXPECT_EQ(Current.ProcSnapshotScanTCPStateMask, UINT64_MAX);
}

TEST_F(ConfigTest, SyslogsOptionReplacesListOnce) {
  // The first --syslogs replaces the file's three entries, the second adds to that new list.
  ASSERT_FALSE(Load("syslog_files: [/f1, /f2, /f3]\n", {"--syslogs", "/a", "--syslogs=/b"}));
  EXPECT_EQ(Current.Platform.SyslogLogFiles, (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(ConfigTest, OptionErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--forensics=false"}, {"--text=true"}, {"--sidechannel="}, {"--nosuchoption"}, {"--statssecs", "0x10"}, {"--statssecs", "ten"},
      {"--tcpmask", "-1"},   {"--procscanquota", "abc"}, {"--statssecs"}, {"-f"},
  };
  for (const auto& extra : cases) {
    runtime::Error err = Load("", extra);
    EXPECT_TRUE(err.Is(OptionError())) << extra[0] << ": " << err.Text();
  }
  // Help comes back as its own error so Init can end with status 0.
  EXPECT_TRUE(Load("", {"--help"}).Is(HelpRequested()));
  EXPECT_TRUE(Load("", {"-h"}).Is(HelpRequested()));
}

TEST_F(ConfigTest, SensorIdSources) {
  // Set in the file: the id file is never opened.
  std::vector<std::string> args = {"w", "-f", Path("conf"), "--sensoridfile", Path("none")};
  WriteFile("conf", "sensor_id: abc\n");
  ASSERT_FALSE(realInit(args));
  EXPECT_EQ(Current.SensorID, "abc");
  // Nowhere, and no file: an error (status 1).
  WriteFile("conf", "");
  runtime::Error err = realInit(args);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(OptionError()));
  // sensoridfile chosen in the file.
  WriteFile("other_id", "xyz\r\n");
  WriteFile("conf", "sensoridfile: " + Path("other_id") + "\n");
  // No --sensoridfile option: the id file path comes from the YAML key sensoridfile.
  ASSERT_FALSE(realInit({"w", "-f", Path("conf")}));
  EXPECT_EQ(Current.SensorID, "xyz");
  // The option wins over the file.
  ASSERT_FALSE(Load("sensor_id: abc\n", {"--sensorid", "opt"}));
  EXPECT_EQ(Current.SensorID, "opt");
}

// The id file is read as the sensor reads it, so both programs send one id.
TEST_F(ConfigTest, SensorIdFileReadAsTheSensorReadsIt) {
  // Cases: only the first line counts, a missing line end is fine, inner spaces and tabs stay, ids
  // are cut to 50 characters and a NUL ends the id.
  const std::string fifty(50, 'x');
  const std::pair<std::string, std::string> taken[] = {
      {"sid-1\n", "sid-1"},
      {"abc\r\nsecond\n", "abc"},
      {"abc", "abc"},
      {"a b\tc\n", "a b\tc"},
      {fifty + "yz\n", fifty},
      {std::string(300, 'q'), std::string(50, 'q')},
      {std::string("ab\0cd\n", 6), "ab"},
      {"uuid\n", "uuid"},
  };
  for (const auto& [text, id] : taken) {
    WriteFile("sensor_id", text);
    runtime::Error err = Load("");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Current.SensorID, id);
  }
  // Ids the sensor ignores, and files it cannot read: an error (status 1), never an empty id.
  const std::string ignored[] = {"", "\n", "\r\nsid\n", "uuid-0000-1111\n", std::string("\0sid\n", 5)};
  for (const std::string& text : ignored) {
    WriteFile("sensor_id", text);
    runtime::Error err = Load("");
    EXPECT_TRUE(err) << text;
    EXPECT_NE(err.Text().find("no usable sensor id"), std::string::npos) << err.Text();
  }
  // Neither /dev/zero nor a directory yields an id.
  for (const char* path : {"/dev/zero", "/"}) {
    EXPECT_TRUE(realInit({"w", "-f", Path("conf"), "--sensoridfile", path})) << path;
  }
}

TEST_F(ConfigTest, SettingsThatWouldBreakTheWorkerFallBack) {
  // Zero or negative quotas, a zero prune interval and an export size over 1048576 are each logged
  // and replaced by the default, while the load still succeeds.
  ASSERT_FALSE(Load("proc_scan_cpu_quota: 0\nproc_event_cpu_quota: -1\nps_prune_interval_sec: 0\n"
                    "export_size: 1048577\n"));
  EXPECT_FLOAT_EQ(Current.Platform.ProcScanCPUQuota, 1.0f);
  EXPECT_FLOAT_EQ(Current.Platform.ProcEventCPUQuota, 1.0f);
  EXPECT_EQ(Current.ProcPruneIntervalSec, 5);
  EXPECT_EQ(Current.CollectorExportSizeLimit, 1000000);
  EXPECT_TRUE(Logged("invalid ProcScanCPUQuota [0], using default"));
  EXPECT_TRUE(Logged("invalid ProcEventCPUQuota [-1], using default"));
  EXPECT_TRUE(Logged("invalid ProcPruneIntervalSec [0], using default"));
  EXPECT_TRUE(Logged("invalid CollectorExportSizeLimit [1048577], using default"));
  // The largest size the sensor accepts stays.
  ASSERT_FALSE(Load("export_size: 1048576\n"));
  EXPECT_EQ(Current.CollectorExportSizeLimit, 1048576);
  // No room for any record: the default instead.
  for (const char* v : {"0", "-3"}) {
    ASSERT_FALSE(Load(std::string("export_size: ") + v + "\n"));
    EXPECT_EQ(Current.CollectorExportSizeLimit, 1000000) << v;
    EXPECT_TRUE(Logged(std::string("invalid CollectorExportSizeLimit [") + v + "], using default")) << v;
  }
}

TEST_F(ConfigTest, FormatPrintsEveryFieldInOrder) {
  // BaseDefaults leaves SensorID and SensorIDFile empty, so Format prints nothing after their
  // colons.
  Config c = BaseDefaults;
  c.ConfigFile = "conf/.sensor_config";
  c.Platform.SyslogLogFiles = {"/a", "/b"};
  std::string s = Format(c);
  // The first 55 characters end inside "ConfigFile", pinning where the field order starts.
  EXPECT_EQ(s.substr(0, 55), "{EmitProtosAsText:false EmitVersionAndExit:false Config");
  EXPECT_NE(s.find(" ConfigFile:conf/.sensor_config SensorID: SensorIDFile: "), std::string::npos);
  // The mask prints in decimal (0x80000007 is 2147483655), floats print as "1" and lists print as
  // space-separated items in brackets.
  EXPECT_NE(s.find(" LogProcessInfoLogs:false Platform:{RootPath:/ ProcPath:/proc UsernameCacheSec:86400 "
                   "FileAttrCacheSec:86400 ProcScanCPUQuota:1 ProcEventMask:2147483655 "
                   "ProcEventCPUQuota:1 SyslogLogFiles:[/a /b] AuditLogFile:/var/log/audit/audit.log "
                   "SideChannelEnable:false}}"),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace deep::config
