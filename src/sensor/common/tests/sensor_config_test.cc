/*
 * Tests of the sensor configuration: the start values, the key table, the syntax of one "key:
 * value" line, number keys with their ranges and fallbacks, text and handler keys, whole files,
 * the sensor_id file, the packed host name prefix and the running configuration written back to
 * disk. Before each test the fixture enters a fresh temporary directory, writes a sensor_id file
 * and a conf directory, installs the collector hooks and runs init_sensor_config, so the global
 * sensor_conf is rebuilt every time. Many tests capture standard output, because a discarded or
 * refused line is only reported there.
 */
#include "sensor/common/sensor_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_log.h"
#include "stdout_capture.h"
#include "temp_dir.h"

namespace {

using sensor_test::StdoutCapture;
using qrv_test::TempDir;

class SensorConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entering the directory first makes every relative path written here and in the tests resolve
    // inside it.
    dir_.Enter();
    set_config_hooks(&collector_config_hooks);
    // Both pointers are cleared before init_sensor_config, which then fills them: sensor_id from
    // the file written next, and hostname on its own, as StartValues checks.
    sensor_conf.hostname = nullptr;
    sensor_conf.sensor_id = nullptr;
    dir_.Write("sensor_id", "test-sensor\n");
    // The empty file only makes the conf directory exist, because later tests write files under
    // conf/.
    dir_.Write("conf/.keep", "");
    ASSERT_EQ(init_sensor_config(), 0);
    loglevel = LOG_LVL_WARN;
  }
  TempDir dir_;
};

TEST_F(SensorConfigTest, StartValues) {
  // The trailing newline in the sensor_id file is not part of the id.
  EXPECT_STREQ(sensor_conf.sensor_id, "test-sensor");
  EXPECT_NE(sensor_conf.hostname, nullptr);
  EXPECT_EQ(sensor_conf.export_size, 65536u);
  EXPECT_EQ(sensor_conf.log_level, 0u);
  EXPECT_EQ(sensor_conf.snaplen, 160u);
  EXPECT_EQ(sensor_conf.export_interval, 1000u);
  EXPECT_EQ(sensor_conf.dev_not_avail_retries, 86400u);
  EXPECT_EQ(sensor_conf.dev_not_avail_timeout, 1u);
  EXPECT_EQ(sensor_conf.wss_ka_interval, 3u);
  EXPECT_EQ(sensor_conf.dns_stream_ratelimit, 1000u);
  EXPECT_EQ(sensor_conf.ps_event_mask, 4294967295u);
  EXPECT_EQ(sensor_conf.cpu_quota_mode, 1u);
  EXPECT_EQ(sensor_conf.cpu_quota_us, 30000u);
  EXPECT_EQ(sensor_conf.stats_dst_mask, 2u);
  EXPECT_EQ(sensor_conf.enable_forensics, 1u);
  EXPECT_EQ(sensor_conf.drop_special_flows, 1u);
  EXPECT_EQ(sensor_conf.max_rss_limit, 524288000u);
  EXPECT_STREQ(sensor_conf.ssl_ciphers, "HIGH:!aNULL:!eNULL");
  EXPECT_STREQ(sensor_conf.cert_path, "/usr/local/qrv/cert/ca.cert");
  EXPECT_STREQ(sensor_conf.audit_parser_bin, "qrv-worker");
  // nr_cpu depends on the machine, so only a lower bound is checked.
  EXPECT_GE(sensor_conf.nr_cpu, 1u);
}

TEST_F(SensorConfigTest, KeyTableHas72DistinctKeys) {
  for (int i = 0; i < NUM_CONFIG_KEYS; i++) {
    const config &row = config_array[i];
    // Each row sets exactly one of int_info and process_conf, so every key is either read through
    // int_info or handled by its own function.
    EXPECT_TRUE((row.int_info != nullptr) != (row.process_conf != nullptr)) << row.config_name;
    // Each pair of names is compared once, so any duplicated key name fails here.
    for (int j = i + 1; j < NUM_CONFIG_KEYS; j++) EXPECT_STRNE(row.config_name, config_array[j].config_name);
  }
  EXPECT_STREQ(config_array[0].config_name, "collector_addr");
  EXPECT_STREQ(config_array[71].config_name, "max_rss_limit");
}

// One line for process_conf_string, its run-time flag, the status expected back, and the field
// that must hold expected afterwards.
struct LineCase {
  const char *line;
  int runtime;
  int result;
  uint32_t *field;
  uint32_t expected;
};

TEST_F(SensorConfigTest, NumberKeysRangesFallbacksAndRunTimeRule) {
  // Status 0 means the value was taken, 1 that it was rejected and a fallback was stored, and -1
  // that nothing changed. A fallback can differ from the start value: 1450 for export_size, 2 for
  // log_level. The cases run in order on one configuration, so the run-time snaplen line expects
  // 200 because the third case left it there. max_export_size writes the export_size field,
  // export_interval: -1 wraps to 4294967295, and abc is no number, so stat_interval falls back to
  // 5.
  LineCase cases[] = {
      {"snaplen: 100", 0, 1, &sensor_conf.snaplen, 160},
      {"snaplen: 256", 0, 0, &sensor_conf.snaplen, 256},
      {"snaplen:   200   trailing words", 0, 0, &sensor_conf.snaplen, 200},
      {"  max_export_size: 6400", 0, 0, &sensor_conf.export_size, 6400},
      {"max_export_size: 65536", 0, 1, &sensor_conf.export_size, 1450},
      {"export_interval: -1", 0, 0, &sensor_conf.export_interval, 4294967295u},
      {"export_interval: 50", 0, 1, &sensor_conf.export_interval, 1000},
      {"log_level: 4", 0, 0, &sensor_conf.log_level, 4},
      {"log_level: 9", 0, 1, &sensor_conf.log_level, 2},
      {"tenant_id: 0", 0, 1, &sensor_conf.tenant_id, 0},
      {"cpu_quota_us: 5", 0, 1, &sensor_conf.cpu_quota_us, 4294967295u},
      {"flowlet_grace_period: 5000", 1, 0, &sensor_conf.flowlet_grace_period, 5000},
      {"snaplen: 200", 1, -1, &sensor_conf.snaplen, 200},  // not a run-time key: unchanged
      {"stat_interval: abc", 0, 1, &sensor_conf.stat_interval, 5},
  };
  for (const LineCase &c : cases) {
    EXPECT_EQ(process_conf_string(c.line, c.runtime), c.result) << c.line;
    EXPECT_EQ(*c.field, c.expected) << c.line;
  }
}

TEST_F(SensorConfigTest, LineSyntax) {
  // One byte beyond each limit leaves room for the terminating NUL; a 63-character key still fits
  // and a 64-character key is refused.
  char key[MAX_CONF_KEY + 1];
  char value[MAX_CONF_VALUE + 1];
  // A quoted value keeps its blanks and ends at the closing quote, and what follows it is dropped.
  // An unquoted value ends at the first blank, and an unclosed quote takes the rest of the line.
  ASSERT_EQ(parse_conf_line("hostname: \"my host name\" ignored", key, value), 0);
  EXPECT_STREQ(key, "hostname");
  EXPECT_STREQ(value, "my host name");
  ASSERT_EQ(parse_conf_line("hostname: my host", key, value), 0);
  EXPECT_STREQ(value, "my");
  ASSERT_EQ(parse_conf_line("hostname: \"unterminated text", key, value), 0);
  EXPECT_STREQ(value, "unterminated text");
  // An empty line, a comment line and a key without a value are all refused with -1.
  EXPECT_EQ(parse_conf_line("", key, value), -1);
  EXPECT_EQ(parse_conf_line("# comment line", key, value), -1);
  EXPECT_EQ(parse_conf_line("hostname:", key, value), -1);
  std::string long_key(64, 'k');
  EXPECT_EQ(parse_conf_line((long_key + ": 1").c_str(), key, value), -1);
  std::string ok_key(63, 'k');
  EXPECT_EQ(parse_conf_line((ok_key + ": 1").c_str(), key, value), 0);
  std::string long_value(600, 'v');
  // An overlong value is cut rather than refused: the status is 0 and 511 of the 600 characters
  // are kept.
  ASSERT_EQ(parse_conf_line(("dev: " + long_value).c_str(), key, value), 0);
  EXPECT_EQ(strlen(value), 511u);
  // The blank before the colon belongs to the key.
  EXPECT_EQ(process_conf_string("snaplen : 200", 0), -1);
  EXPECT_EQ(process_conf_string("no_such_key: 1", 0), -1);
}

TEST_F(SensorConfigTest, TextAndHandlerKeys) {
  // The quotes let the host name hold a blank.
  EXPECT_EQ(process_conf_string("hostname: \"web 01\"", 0), 0);
  EXPECT_STREQ(sensor_conf.hostname, "web 01");
  // stats_dst sets a mask: wss gives 1, collectors gives 2 and all gives 3, both bits; an unknown
  // word returns -1.
  EXPECT_EQ(process_conf_string("stats_dst: collectors", 1), 0);
  EXPECT_EQ(sensor_conf.stats_dst_mask, 2u);
  EXPECT_EQ(process_conf_string("stats_dst: wss", 1), 0);
  EXPECT_EQ(sensor_conf.stats_dst_mask, 1u);
  EXPECT_EQ(process_conf_string("stats_dst: all", 1), 0);
  EXPECT_EQ(sensor_conf.stats_dst_mask, 3u);
  EXPECT_EQ(process_conf_string("stats_dst: nowhere", 1), -1);
  EXPECT_EQ(process_conf_string("enable_forensics: 0", 1), 0);
  EXPECT_EQ(sensor_conf.enable_forensics, 0u);
  EXPECT_EQ(process_conf_string("enable_forensics: 1", 1), 0);
  EXPECT_EQ(sensor_conf.enable_forensics, 1u);

  // An http URL is refused and the field stays null. A wss URL with a numeric host is kept as text
  // and its address is stored, here as IPv4. The ws URL with a path is refused.
  EXPECT_EQ(process_conf_string("config_server_url: http://10.1.1.1:80/x", 0), -1);
  EXPECT_EQ(sensor_conf.config_server_url, nullptr);
  EXPECT_EQ(process_conf_string("config_server_url: wss://10.1.1.1:443", 0), 0);
  EXPECT_STREQ(sensor_conf.config_server_url, "wss://10.1.1.1:443");
  EXPECT_EQ(sensor_conf.config_server_addr.ss_family, AF_INET);
  EXPECT_EQ(process_conf_string("config_server_url: ws://10.1.1.1/path", 0), -1);

  // host:port fills stats_server_addr, with the port in network order, and sets the presence flag;
  // text without a port is refused.
  EXPECT_EQ(process_conf_string("stats_server_addr: 127.0.0.1:8125", 0), 0);
  EXPECT_EQ(sensor_conf.stats_server_addr_conf_present, 1);
  const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(&sensor_conf.stats_server_addr);
  EXPECT_EQ(ntohs(sin->sin_port), 8125);
  EXPECT_EQ(process_conf_string("stats_server_addr: no-port", 0), -1);

  // Exactly MAX_COLLECTORS URLs fit, the next one is refused and the count stays at 64. Each URL's
  // text is kept in the order given, so slot 3 holds 10.0.0.3.
  for (int i = 0; i < MAX_COLLECTORS; i++) {
    EXPECT_EQ(process_conf_string(("collector_url: udp://10.0.0." + std::to_string(i) + ":5555").c_str(), 0), 0);
  }
  EXPECT_EQ(process_conf_string("collector_url: udp://10.0.1.1:5555", 0), -1);
  EXPECT_EQ(sensor_conf.num_collector_in_cfg, 64u);
  EXPECT_STREQ(sensor_conf.collector_addr_str[3], "udp://10.0.0.3:5555");
}

TEST_F(SensorConfigTest, DevicesDropDuplicatesAndOverflow) {
  // Discarded devices still return 0, so only the captured message shows that they were dropped.
  StdoutCapture cap;
  EXPECT_EQ(process_conf_string("device: eth0", 0), 0);
  // The second eth0 is dropped as a duplicate, so eth0 stays in slot 0 and dev1 to dev127 fill
  // slots 1 to 127.
  EXPECT_EQ(process_conf_string("device: eth0", 0), 0);
  for (int i = 1; i < MAX_CONF_DEVICES; i++) {
    EXPECT_EQ(process_conf_string(("device: dev" + std::to_string(i)).c_str(), 0), 0);
  }
  // With every slot taken, this name is dropped with a message and the call still returns 0.
  EXPECT_EQ(process_conf_string("device: onetoomany", 0), 0);
  std::string out = cap.Finish();
  EXPECT_NE(out.find("Discarding duplicate device config: eth0"), std::string::npos);
  EXPECT_NE(out.find("Discarding device config: onetoomany. Too many devices configured."), std::string::npos);
  EXPECT_STREQ(sensor_conf.devices[0], "eth0");
  EXPECT_STREQ(sensor_conf.devices[127], "dev127");
}

TEST_F(SensorConfigTest, ErspanModeOverridesAfterRead) {
  // The erspan_mode line comes first, yet snaplen ends as 214 rather than the file's 128. The
  // erspan settings are applied after the whole file is read, and they override snaplen, pid
  // lookup, cpu quota mode and forensics.
  dir_.Write("conf/x", "erspan_mode: 1\nenable_pid_lookup: 1\nsnaplen: 128\n");
  // All three lines count as applied, including those whose values are overridden afterwards.
  EXPECT_EQ(read_config_from_file("conf/x", 0), 3);
  EXPECT_EQ(sensor_conf.snaplen, 214u);
  EXPECT_EQ(sensor_conf.enable_pid_lookup, 0u);
  EXPECT_EQ(sensor_conf.cpu_quota_mode, 0u);
  EXPECT_EQ(sensor_conf.enable_forensics, 0u);
}

TEST_F(SensorConfigTest, ReadFileCountsAppliedLinesAndLogsInvalidOnes) {
  // Five characters of key plus 300 of value make a line longer than the 255 characters a line may
  // hold.
  std::string long_line = "dev: " + std::string(300, 'a') + "\n";
  // Of these lines the blank one is skipped, bogus has no colon and is logged as invalid, and
  // unknown_key is logged as not found.
  dir_.Write("conf/.sensor_config", "snaplen: 200\n\nbogus\nflow_timeout: 10\nunknown_key: 5\n" + long_line);
  StdoutCapture cap;
  int applied = read_config_from_file("conf/.sensor_config", 1);
  std::string out = cap.Finish();
  // The long line is cut at 255 characters and its rest is read as a line of its own.
  EXPECT_EQ(applied, 3);
  EXPECT_EQ(sensor_conf.snaplen, 200u);
  EXPECT_EQ(sensor_conf.flow_timeout, 10u);
  // 255 characters minus the five of "dev: " leave 250 for the value.
  EXPECT_EQ(strlen(sensor_conf.dev), 250u);
  EXPECT_NE(out.find("reading from config file conf/.sensor_config..."), std::string::npos);
  EXPECT_NE(out.find("Invalid config <bogus>"), std::string::npos);
  EXPECT_NE(out.find("config:<unknown_key> not found"), std::string::npos);
  // A nonexistent file and a null path both return -1.
  EXPECT_EQ(read_config_from_file("conf/missing", 0), -1);
  EXPECT_EQ(read_config_from_file(nullptr, 0), -1);
}

TEST_F(SensorConfigTest, SensorIdFile) {
  // read_sensor_id returns null when it took an id, and otherwise the reason, in which case
  // sensor_id stays null.
  struct Case {
    const char *content;
    const char *id;  // nullptr: no id
    const char *missing;  // the reason given without an id
  } cases[] = {
      {"abc\n", "abc", nullptr},
      {"abc\r\n", "abc", nullptr},
      {"abc\rdef\r", "abc", nullptr},
      {"uuid-1234\n", nullptr, "holds a placeholder (uuid-)"},
      {"\n", nullptr, "is empty"},
      {"", nullptr, "is empty"},
      {"0123456789012345678901234567890123456789012345678901234567890123\n",
       "01234567890123456789012345678901234567890123456789", nullptr},
  };
  // The id ends at the first CR or LF, so abc\rdef yields abc. A leading uuid- counts as a
  // placeholder, a file that is empty or holds only a newline gives no id, and a 64-character id
  // is cut to its first 50.
  for (const Case &c : cases) {
    // Cleared on each round so that the previous case's id cannot make this one pass.
    sensor_conf.sensor_id = nullptr;
    dir_.Write("sensor_id", c.content);
    const char *missing = read_sensor_id("sensor_id", 0);
    if (c.id == nullptr) {
      EXPECT_EQ(sensor_conf.sensor_id, nullptr) << c.content;
      ASSERT_NE(missing, nullptr) << c.content;
      EXPECT_STREQ(missing, c.missing);
    } else {
      ASSERT_NE(sensor_conf.sensor_id, nullptr) << c.content;
      EXPECT_STREQ(sensor_conf.sensor_id, c.id);
      EXPECT_EQ(missing, nullptr);
    }
  }
  sensor_conf.sensor_id = nullptr;
  // With no file, with a directory in its place, and with a device, no id is read, and each case
  // gives its own reason.
  std::filesystem::remove(dir_.File("sensor_id"));
  EXPECT_STREQ(read_sensor_id("sensor_id", 0), "can not be opened");
  std::filesystem::create_directory(dir_.File("sensor_id"));
  EXPECT_STREQ(read_sensor_id("sensor_id", 0), "is not a regular file");
  EXPECT_STREQ(read_sensor_id("/dev/zero", 0), "is not a regular file");
  EXPECT_EQ(sensor_conf.sensor_id, nullptr);
}

// Lines may end in LF, CR LF or CR alone; a directory or device is no configuration file.
TEST_F(SensorConfigTest, ConfigLineEndsAndFilesThatAreNotRegular) {
  struct Case {
    const char *name;
    const char *text;
  } cases[] = {
      {"lf", "snaplen: 201\nflow_timeout: 11\n"},
      {"crlf", "snaplen: 201\r\nflow_timeout: 11\r\n"},
      {"cr", "snaplen: 201\rflow_timeout: 11\r"},
      {"cr_without_last_end", "snaplen: 201\rflow_timeout: 11"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroing both fields first shows that each variant sets them again instead of keeping the
    // previous round's values.
    sensor_conf.snaplen = 0;
    sensor_conf.flow_timeout = 0;
    dir_.Write("conf/x", c.text);
    StdoutCapture cap;
    // Both lines count and nothing is logged as invalid in any variant, including the last one,
    // whose final line has no end.
    EXPECT_EQ(read_config_from_file("conf/x", 1), 2);
    std::string out = cap.Finish();
    EXPECT_EQ(out.find("Invalid config"), std::string::npos) << out;
    EXPECT_EQ(sensor_conf.snaplen, 201u);
    EXPECT_EQ(sensor_conf.flow_timeout, 11u);
  }
  // A directory under conf and the /dev/zero device are both refused with -1; only the directory's
  // message is checked.
  std::filesystem::create_directory(dir_.File("conf/dir"));
  StdoutCapture cap;
  EXPECT_EQ(read_config_from_file("conf/dir", 1), -1);
  EXPECT_EQ(read_config_from_file("/dev/zero", 0), -1);
  EXPECT_NE(cap.Finish().find("config file conf/dir is not a regular file"), std::string::npos);
}

// Start-up re-reads the file every second while it waits: an unchanged text keeps its copy.
// The worker reads the same file: its keys (and the lines of its YAML lists) are passed over
// without a word, while they change nothing in the sensor (export_size is the worker's; the
// sensor's own batch size is max_export_size).
TEST_F(SensorConfigTest, WorkerKeysInTheSharedFileAreTakenWithoutAWord) {
  // Kept to show that the worker's export_size line leaves the sensor's field as it was.
  uint32_t export_size = sensor_conf.export_size;
  dir_.Write("conf/.sensor_config",
             "export_size: 60000\ncpu_sample_interval: 0\nsyslog_files:\n  - /var/log/auth.log\n"
             "pkg_snapshot_interval_sec: 600\nsnaplen: 200\n");
  StdoutCapture cap;
  // Four of the six lines are counted, and the worker keys and the list item print nothing.
  EXPECT_EQ(read_config_from_file("conf/.sensor_config", 1), 4);
  std::string out = cap.Finish();
  EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  EXPECT_EQ(out.find("Invalid config"), std::string::npos) << out;
  EXPECT_EQ(sensor_conf.export_size, export_size);
  EXPECT_EQ(sensor_conf.snaplen, 200u);
}

// A line the server sends that changes nothing says why.
TEST_F(SensorConfigTest, RefusedLinesSayWhy) {
  struct {
    const char *line;
    int runtime;
    const char *said;
  } cases[] = {
      {"snaplen: 200", 1, "config:<snaplen> can not be changed at run time"},
      {"export_size: 60000", 1, "config:<export_size> is read by qrv-worker when it starts: not changed at run time"},
      {"stats_dst: junk", 1, "config:<stats_dst> junk is none of wss, collector, all: not changed"},
      {"no_such_key: 1", 1, "config:<no_such_key> not found"},
  };
  // Each refusal returns -1 with its own message, captured per case. snaplen and export_size are
  // known keys that are not changed at run time, and junk is refused by the stats_dst handler.
  for (const auto &c : cases) {
    StdoutCapture cap;
    EXPECT_EQ(process_conf_string(c.line, c.runtime), -1) << c.line;
    std::string out = cap.Finish();
    EXPECT_NE(out.find(c.said), std::string::npos) << c.line << ": " << out;
  }
}

TEST_F(SensorConfigTest, UnchangedTextKeepsItsCopy) {
  // Setting the same text again keeps the very same pointer, and only a different text gets a new
  // copy.
  ASSERT_EQ(process_conf_string("hostname: same-host", 0), 0);
  const char *first = sensor_conf.hostname;
  ASSERT_EQ(process_conf_string("hostname: same-host", 0), 0);
  EXPECT_EQ(sensor_conf.hostname, first);
  ASSERT_EQ(process_conf_string("hostname: other-host", 0), 0);
  EXPECT_NE(sensor_conf.hostname, first);
  EXPECT_STREQ(sensor_conf.hostname, "other-host");
  // The URL key follows the same rule, even with a path after the port.
  ASSERT_EQ(process_conf_string("config_server_url: wss://127.0.0.2:8443/path", 0), 0);
  const char *url = sensor_conf.config_server_url;
  ASSERT_EQ(process_conf_string("config_server_url: wss://127.0.0.2:8443/path", 0), 0);
  EXPECT_EQ(sensor_conf.config_server_url, url);
}

// A text value the server replaces again and again does not pile up: the replaced copy is freed.
TEST_F(SensorConfigTest, ReplacedTextsAreFreed) {
  // The first dev value is set before measuring, so its copy is not counted.
  ASSERT_EQ(process_conf_string("dev: first", 1), 0);
  // uordblks is the number of bytes malloc has handed out and not yet taken back.
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20000; i++) {
    // Each text is 200 characters plus the loop count, so every line differs from the stored one
    // and really replaces it.
    std::string line = "dev: " + std::string(200, 'd') + std::to_string(i);
    ASSERT_EQ(process_conf_string(line.c_str(), 1), 0);
  }
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 1000000) << "20000 texts of 200 bytes would take 4 MB";
  EXPECT_STREQ(sensor_conf.dev, (std::string(200, 'd') + "19999").c_str());
}

TEST_F(SensorConfigTest, HostNamePrefixIsPackedHostNameAndSensorId) {
  // Each part is packed as a marker byte, a length byte and its characters, so h1 and id-7 take
  // 2+2 and 2+4 bytes, 10 in all.
  sensor_conf.hostname = const_cast<char *>("h1");
  sensor_conf.sensor_id = const_cast<char *>("id-7");
  ASSERT_EQ(build_hostname_id(), 0);
  const unsigned char expected[] = {0x32, 2, 'h', '1', 0x3A, 4, 'i', 'd', '-', '7'};
  ASSERT_EQ(g_host_name_id_size, static_cast<int>(sizeof expected));
  EXPECT_EQ(memcmp(g_hostname_id_buf, expected, sizeof expected), 0);

  std::string host(250, 'h');
  sensor_conf.hostname = const_cast<char *>(host.c_str());
  sensor_conf.sensor_id = const_cast<char *>("01234567890123456789012345678901234567890123456789");
  EXPECT_EQ(build_hostname_id(), 0);  // 3 + 250 + 2 + 50 = 305
  std::string big(300, 'h');
  sensor_conf.hostname = const_cast<char *>(big.c_str());
  // With 300 characters the same sum is 3 + 300 + 2 + 50 = 355, and the call returns -1.
  EXPECT_EQ(build_hostname_id(), -1);
  // Cleared so that sensor_conf keeps no pointer into big once the string is destroyed at the end
  // of the test.
  sensor_conf.hostname = nullptr;
}

TEST_F(SensorConfigTest, RunningConfigurationIsWrittenByteExact) {
  // Host name, sensor id and nr_cpu are fixed so that the expected text does not depend on the
  // machine; every other value is a start value.
  sensor_conf.hostname = const_cast<char *>("hostA");
  sensor_conf.sensor_id = const_cast<char *>("sid");
  sensor_conf.nr_cpu = 4;
  ASSERT_EQ(process_conf_string("device: eth1", 0), 0);
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  std::string text = dir_.Read("conf/current_sensor_config");
  // Numbers are written in decimal except ps_event_mask, which is in hex. Unset texts print as
  // (null), and the configured devices come last, one device line each.
  const char *expected =
      "hostname: hostA\nsensor_id: sid\nconfig_server_url: (null)\nwss_allow_self_signed: 0\nwss_enable_ipv6: 0\n"
      "wss_ka_time: 120\nwss_ka_probes: 5\nwss_ka_interval: 3\nnum_of_collectors: 0\nstat_interval: 5\n"
      "export_interval: 1000\nsleep_after_export: 0\nexport_size: 65536\nenable_protobuf: 1\nenable_pid_lookup: 0\n"
      "max_pid_lookup_per_interval: 1\nlog_level: 0\nsnaplen: 160\ndrop_privilege: 1\ndaemonize: 0\n"
      "flow_timeout: 5\ncli_port: 0\npcap_file: (null)\nloop_on_pfile: 1\npacket_cnt: 0\nstats_file: (null)\n"
      "dev: (null)\nauto_netdevice: 1\ndev_not_avail_retries: 86400\ndev_not_avail_timeout: 1\n"
      "dns_retry_interval: 5\ndns_stream_ratelimit: 1000\ndrop_nflog_dev: (null)\ndefault_policy: 0\ntenant_id: 0\n"
      "cert_path: /usr/local/qrv/cert/ca.cert\nclient_cert_path: /usr/local/qrv/cert/client.cert\n"
      "client_key_path: /usr/local/qrv/cert/client.key\nssl_ciphers: HIGH:!aNULL:!eNULL\nssl_protocol: (null)\n"
      "ssl_allow_self_signed: 0\nssl_allow_self_signed_in_chain: 0\nssl_check_cn: 1\nenable_real_time_ps: 0\n"
      "ps_event_mask: 0xFFFFFFFF\nenable_ps_thread_event: 0\nps_cmdline_max_size: 4096\n"
      "ps_snapshot_interval_sec: 0\nps_snapshot_max_processes: 10000\nps_snapshot_max_sockets: 5000\n"
      "enable_audit_rules: 0\naudit_parser_bin: qrv-worker\naudit_log_file: /var/log/audit/audit.log\n"
      "enable_data_flowlet_track: 0\nflowlet_grace_period: 1000\nnr_cpu: 4\ncpu_quota_us: 30000\n"
      "cpu_quota_mode: 1\nmax_cpu_percent: 10\nmax_cpu_usage_us: 1000000\ntcp_seq_guess_threshold: 5000000\n"
      "stats_dst_mask: 2\nss_calc_interval: 5\nerspan_mode: 0\nqrv_worker_bin: (null)\nenable_forensics: 1\n"
      "drop_special_flows: 1\ndrop_collector_port: 0\nmax_rss_limit: 524288000\ndevice: eth1\n";
  EXPECT_EQ(text, expected);
  // curr_cfg_buf holds the same text that went into the file.
  EXPECT_EQ(std::string(curr_cfg_buf), expected);
  sensor_conf.hostname = nullptr;
}

TEST_F(SensorConfigTest, RunningConfigurationTooLargeIsNotWritten) {
  // Each name is four digits and 60 x, 64 characters, so with "device: " and the newline the 128
  // device lines alone take 128 × 73 = 9344 bytes.
  for (int i = 0; i < MAX_CONF_DEVICES; i++) {
    std::string name = std::to_string(1000 + i) + std::string(60, 'x');
    ASSERT_EQ(process_conf_string(("device: " + name).c_str(), 0), 0);
  }
  StdoutCapture cap;
  EXPECT_EQ(write_current_config_to_file("conf/current_sensor_config"), -1);
  EXPECT_NE(cap.Finish().find("Current config size too large to fit in ws buffer"), std::string::npos);
  // Refusing the oversized text creates no file.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("conf/current_sensor_config")));
  EXPECT_EQ(write_current_config_to_file(nullptr), -1);
}

// A failed write leaves the previous file as it was, and no half-written file behind.
TEST_F(SensorConfigTest, RunningConfigurationWriteFailureKeepsThePreviousFile) {
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  const std::string before = dir_.Read("conf/current_sensor_config");
  // The earlier text is longer than 256 bytes, so the write below cannot finish within the limit.
  ASSERT_GT(before.size(), 256u);
  ASSERT_EQ(process_conf_string("device: eth7", 0), 0);
  // Files of this process may not grow past 256 bytes: the write fails midway.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 256;
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  StdoutCapture cap;
  int r = write_current_config_to_file("conf/current_sensor_config");
  std::string out = cap.Finish();
  // Restored right after the call, so the checks and the later tests run under the old limit and
  // handler.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("cannot write file conf/current_sensor_config"), std::string::npos) << out;
  EXPECT_EQ(dir_.Read("conf/current_sensor_config"), before);
  // No .tmp file is left behind, and the old file keeps its text.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("conf/current_sensor_config.tmp")));
  // With room again the new text replaces the old one whole.
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  EXPECT_NE(dir_.Read("conf/current_sensor_config").find("device: eth7\n"), std::string::npos);
}

// A start with unchanged settings leaves the file as it is (no flush to wait for); a change replaces it.
TEST_F(SensorConfigTest, RunningConfigurationUnchangedIsNotRewritten) {
  const std::string path = dir_.File("conf/current_sensor_config");
  // The inode tells a rewrite from a file left alone: a replaced file has a new inode.
  auto inode = [&path]() {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  const ino_t first = inode();
  const std::string before = dir_.Read("conf/current_sensor_config");
  // Writing the same text a second time keeps both the inode and the content.
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(dir_.Read("conf/current_sensor_config"), before);
  ASSERT_EQ(process_conf_string("device: eth9", 0), 0);
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(dir_.Read("conf/current_sensor_config"), std::string(curr_cfg_buf));
  EXPECT_NE(std::string(curr_cfg_buf).find("device: eth9\n"), std::string::npos);
  // A file that only begins with the text is not taken for it.
  dir_.Write("conf/current_sensor_config", std::string(curr_cfg_buf) + "extra\n");
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  EXPECT_EQ(dir_.Read("conf/current_sensor_config"), std::string(curr_cfg_buf));
}

// Keys served by the collector module are refused while its hooks are not installed.
TEST_F(SensorConfigTest, KeysOfHigherModulesNeedTheirHooks) {
  // Without hooks, stats_server_addr and pcap_url are refused; once the collector hooks are
  // installed again, the same stats_server_addr line succeeds.
  set_config_hooks(nullptr);
  EXPECT_EQ(process_conf_string("stats_server_addr: 127.0.0.1:8125", 0), -1);
  EXPECT_EQ(process_conf_string("pcap_url: udp://127.0.0.1:5555", 0), -1);
  set_config_hooks(&collector_config_hooks);
  EXPECT_EQ(process_conf_string("stats_server_addr: 127.0.0.1:8125", 0), 0);
}

TEST_F(SensorConfigTest, ReadAndPrintFile) {
  // The file lies in the temporary directory; read_and_print_file returns the number of lines it
  // printed, here 2.
  dir_.Write("LICENSE", "line one\nline two\n");
  StdoutCapture cap;
  EXPECT_EQ(read_and_print_file("LICENSE"), 2);
  EXPECT_EQ(read_and_print_file("missing"), -1);
  std::string out = cap.Finish();
  // rfind at position 0 checks that the output starts with the file's text.
  EXPECT_EQ(out.rfind("line one\nline two\n", 0), 0u);
}

}  // namespace
