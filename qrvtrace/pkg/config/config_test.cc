/*
 * Tests the configuration loader against an in-memory variable map used in place of the
 * environment. They cover the word splitting of variable names, the defaults, each value type,
 * number syntax, error text and the stop at the first bad value. When the build defines
 * QRV_WORKER_BIN, the tests also start that worker with one variable set and check its exit
 * status, so a bad value is seen to end a real process.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace qrvtrace::config {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds env by reference, so env must outlive every call of the returned lookup; each
// test keeps its map alive across Load.
LookupFunc From(const Env& env) {
  return [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(VariableNameTest, SplitsWords) {
  const struct {
    const char* prefix;
    const char* field;
    const char* want;
  } cases[] = {
      {"VESPID77", "RunDir", "VESPID77_RUN_DIR"},
      {"VESPID77", "ProfilingListenAddr", "VESPID77_PROFILING_LISTEN_ADDR"},
      {"VESPID77_SENSOR", "CgroupName", "VESPID77_SENSOR_CGROUP_NAME"},
      {"VESPID77_SENSOR", "UseTLS", "VESPID77_SENSOR_USE_TLS"},
      {"VESPID77_SENSOR", "TLSCACertPath", "VESPID77_SENSOR_TLSCAC_ERT_PATH"},
      {"VESPID77_SENSOR", "TLSServerCertPath", "VESPID77_SENSOR_TLSS_ERVER_CERT_PATH"},
      {"VESPID77_SENSOR", "TLSServerKeyPath", "VESPID77_SENSOR_TLSS_ERVER_KEY_PATH"},
      {"VESPID77_SENSOR", "ChannelBufferLength", "VESPID77_SENSOR_CHANNEL_BUFFER_LENGTH"},
      {"P", "lowerStart", "P_LOWER_START"},
      {"P", "EndsInX", "P_ENDS_IN_X"},
  };
  for (const auto& c : cases) EXPECT_EQ(VariableName(c.prefix, c.field), c.want) << c.field;
}

TEST(LoadTest, DefaultsWithNothingSet) {
  GlobalConfig g;
  SensorConfig s;
  Env env;
  ASSERT_FALSE(Load(From(env), g, s));
  EXPECT_EQ(g.RunDir, "/var/run/vespid77");
  EXPECT_EQ(s.RingBufferPages, 8);
  EXPECT_EQ(s.ChannelBufferLength, 1024);
  EXPECT_TRUE(s.CgroupName.empty());
  EXPECT_EQ(s.ProcessInfoCacheSize, 131072u);
  EXPECT_EQ(s.TLSCACertPath, "/var/lib/vespid77/tls/ca.crt");
}

TEST(LoadTest, ConvertsValues) {
  GlobalConfig g;
  SensorConfig s;
  // Setting VESPID77_RUN_DIR to empty replaces the default with "", unlike leaving it unset.
  Env env = {
      {"VESPID77_RUN_DIR", ""},
      {"VESPID77_SENSOR_CGROUP_NAME", "a, b"},
      {"VESPID77_SENSOR_RING_BUFFER_PAGES", "0x10"},
      {"VESPID77_SENSOR_CHANNEL_BUFFER_LENGTH", "010"},
      {"VESPID77_SENSOR_USE_TLS", "True"},
      {"VESPID77_SENSOR_DONT_MOUNT_TRACING", "1"},
      {"VESPID77_SENSOR_PROCESS_INFO_CACHE_SIZE", "18446744073709551615"},
      {"VESPID77_SENSOR_TLSCAC_ERT_PATH", "/ca"},
  };
  ASSERT_FALSE(Load(From(env), g, s));
  EXPECT_EQ(g.RunDir, "");
  // Nothing is trimmed after the comma, so the space stays in " b".
  EXPECT_EQ(s.CgroupName, (std::vector<std::string>{"a", " b"}));
  // Hex "0x10" gives 16; next, the leading zero of "010" makes it octal, 8.
  EXPECT_EQ(s.RingBufferPages, 16);
  EXPECT_EQ(s.ChannelBufferLength, 8);
  EXPECT_TRUE(s.UseTLS);
  EXPECT_TRUE(s.DontMountTracing);
  EXPECT_EQ(s.ProcessInfoCacheSize, UINT64_MAX);
  EXPECT_EQ(s.TLSCACertPath, "/ca");
}

// A set but empty list variable gives one empty name, because SplitCommas always returns at least
// one piece.
TEST(LoadTest, EmptyListIsOneEmptyName) {
  GlobalConfig g;
  SensorConfig s;
  Env env = {{"VESPID77_SENSOR_CGROUP_NAME", ""}};
  ASSERT_FALSE(Load(From(env), g, s));
  EXPECT_EQ(s.CgroupName, std::vector<std::string>{""});
}

// Every spelling goes through RingBufferPages, an int64 field with no sign rule, so "-5" is
// accepted here.
TEST(LoadTest, Numbers) {
  const struct {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},       {"-5", true, -5},     {"+7", true, 7},
      {"0X1f", true, 31},   {"017", true, 15},    {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},          {"0x8000000000000000", false, 0},
      {"", false, 0},       {"08", false, 0},     {"0x", false, 0},
      {" 1", false, 0},     {"1k", false, 0},     {"0xg", false, 0},
  };
  // INT64_MAX is the last value accepted, and one more fails in decimal or in hex. A leading
  // space, trailing letters, "08" and a bare "0x" also fail.
  for (const auto& c : cases) {
    GlobalConfig g;
    SensorConfig s;
    Env env = {{"VESPID77_SENSOR_RING_BUFFER_PAGES", c.value}};
    deep::runtime::Error err = Load(From(env), g, s);
    EXPECT_EQ(!err, c.ok) << c.value << ": " << err.Text();
    if (c.ok && !err) {
      EXPECT_EQ(s.RingBufferPages, c.want) << c.value;
    }
  }
}

// Each failing case must name the variable, the field, the quoted value and the type. "-1" fails
// at parsing for the uint64 field and at the non-negative rule for ChannelBufferLength, yet both
// report their parse type.
TEST(LoadTest, BadValuesNameVariableFieldValueAndType) {
  const struct {
    const char* var;
    const char* value;
    const char* field;
    const char* type;
  } cases[] = {
      {"VESPID77_SENSOR_USE_TLS", "yes", "UseTLS", "bool"},
      {"VESPID77_SENSOR_USE_TLS", "", "UseTLS", "bool"},
      {"VESPID77_SENSOR_RING_BUFFER_PAGES", "", "RingBufferPages", "int64"},
      {"VESPID77_SENSOR_PROCESS_INFO_CACHE_SIZE", "-1", "ProcessInfoCacheSize", "uint64"},
      {"VESPID77_SENSOR_CHANNEL_BUFFER_LENGTH", "-1", "ChannelBufferLength", "int64"},
  };
  for (const auto& c : cases) {
    GlobalConfig g;
    SensorConfig s;
    Env env = {{c.var, c.value}};
    deep::runtime::Error err = Load(From(env), g, s);
    ASSERT_TRUE(err) << c.var << "=" << c.value;
    const std::string text = err.Text();
    EXPECT_NE(text.find(c.var), std::string::npos) << text;
    EXPECT_NE(text.find(c.field), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("'") + c.value + "'"), std::string::npos) << text;
    EXPECT_NE(text.find(c.type), std::string::npos) << text;
  }
}

// UseTLS comes before RingBufferPages in the sensor table, so the bad "no" stops Load before the
// valid "4" is assigned and the default 8 remains.
TEST(LoadTest, FirstBadValueEndsFilling) {
  GlobalConfig g;
  SensorConfig s;
  Env env = {{"VESPID77_SENSOR_USE_TLS", "no"}, {"VESPID77_SENSOR_RING_BUFFER_PAGES", "4"}};
  ASSERT_TRUE(Load(From(env), g, s));
  EXPECT_EQ(s.RingBufferPages, 8);
}

#ifdef QRV_WORKER_BIN
// Runs qrv-worker --version (given a sensor id, so it needs no id file) with one extra variable and returns its exit status.
int WorkerStatus(const char* assignment) {
  // Copies this process's environment minus every VESPID77* variable, so only the one assignment
  // can reach the child's settings.
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("VESPID77")) continue;
    env_s.emplace_back(*e);
  }
  if (assignment != nullptr) env_s.emplace_back(assignment);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = QRV_WORKER_BIN, id = "--sensorid=test", flag = "--version";
  char* argv[] = {bin.data(), id.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // Gives -1 on spawn failure or death by signal, a value no case expects, so either shows up as a
  // test failure.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// No variable and a valid hex value must both start cleanly with 0; each bad value, the empty one
// included, must end the worker with 255.
TEST(WorkerStartTest, BadValueEndsWorkerWith255) {
  const struct {
    const char* assignment;
    int want;
  } cases[] = {
      {nullptr, 0},
      {"VESPID77_SENSOR_RING_BUFFER_PAGES=0x10", 0},
      {"VESPID77_SENSOR_USE_TLS=yes", 255},
      {"VESPID77_SENSOR_CHANNEL_BUFFER_LENGTH=-1", 255},
      {"VESPID77_SENSOR_RING_BUFFER_PAGES=", 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkerStatus(c.assignment), c.want) << (c.assignment ? c.assignment : "(nothing)");
  }
}
#endif

}  // namespace
}  // namespace qrvtrace::config
