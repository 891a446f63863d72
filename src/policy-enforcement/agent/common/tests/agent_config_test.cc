/*
 * Tests ParseAndValidateConfig on files written into a temporary working directory. In a valid
 * file, each zero setting is replaced by a default, and the replacements are announced in a fixed
 * log order. Given nonzero values stay as they are, and worker thread counts above 256 fall back
 * to 4. Refusals return false, write their log lines in order and fill in no defaults.
 */
#include "policy-enforcement/agent/common/agent_config.h"

#include <string>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using AgentConfigTest = TempDirTest;

// The smallest text that validates: one connection with both an address and a port.
constexpr char kOneEfe[] =
    "efe_connections { endpoint { address: \"10.0.0.1\" port_str: \"443\" } }\n";

TEST_F(AgentConfigTest, DefaultsFillZeroSettings) {
  WriteFile("conf/enforcer.cfg", kOneEfe);
  AgentConfig::Config config;
  LogCapture logs;
  ASSERT_TRUE(utils::ParseAndValidateConfig("conf/enforcer.cfg", &config));
  struct Case {
    uint32_t value;
    uint32_t expected;
    const char* text;
  } cases[] = {
      {config.sleep_retry_ssl(), 5, "SSL wait time config missing, use default: 5"},
      {config.num_worker_thread_agent_controller(), 4,
       "Number of worker threads for Agent Controller missing, use default: 4"},
      {config.registration_request_interval(), 30,
       "Registration request interval missing, use default: 30"},
      {config.max_conn_retries_per_efe(), 5, "Max number of retries per EFE missing, use default: 5"},
      {config.max_efe_keep_alive_time(), 60, "Max EFE keep alive time missing, use default: 60"},
      {config.fail_mode_wait_time(), 60, "Fail mode wait time missing, use default: 60"},
      {config.enforcer_interval(), 5, "Enforcer interval missing, use default: 5"},
      {config.num_worker_thread_agent_enforcer(), 4,
       "Number of worker threads for Agent Enforcer missing, use default: 4"},
      {config.max_missed_heartbeat_allowed(), 12,
       "Max heartbeart allowed missing, use default: 12"},
      {config.stats_interval(), 60, "Stats interval missing, use default: 60"},
      {config.firewall_dump_interval(), 60, "Firewall dump interval missing, use default: 60"},
      {config.agent_stats_interval(), 300, "Agent stats interval missing, use default: 300"},
      {config.ca_child_poll_interval(), 30, "CA child poll interval missing, use default: 30"},
      {config.ca_kubelet_port(), 10255, "CA kubelet port missing, use default: 10255"},
  };
  // Each message must appear after the one before it; starting at -1 lets the first message sit at
  // position 0.
  int previous = -1;
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, c.expected) << c.text;
    const int at = logs.Find(c.text);
    EXPECT_GT(at, previous) << "announced in order: " << c.text;
    previous = at;
  }
  // nflog_group_number and the signature flag have no default, so they stay zero and false.
  EXPECT_EQ(config.nflog_group_number(), 0u) << "fields without a default stay as given";
  EXPECT_FALSE(config.enable_config_signature_validate());
}

TEST_F(AgentConfigTest, GivenValuesAreKept) {
  // enforcer_interval is given as 0, yet the default 5 comes back with a "missing" log, so a zero
  // counts as absent. The empty collectors_connections block does not stop the parse.
  WriteFile("c.cfg", std::string(kOneEfe) +
                         "ca_kubelet_port: 8080\nenforcer_interval: 0\nstats_interval: 7\n"
                         "ssl_cipher: \"HIGH\"\nnflog_group_number: 3\n"
                         "collectors_connections { }\n");
  AgentConfig::Config config;
  LogCapture logs;
  ASSERT_TRUE(utils::ParseAndValidateConfig("c.cfg", &config));
  EXPECT_EQ(config.ca_kubelet_port(), 8080u);
  EXPECT_EQ(config.enforcer_interval(), 5u);
  EXPECT_EQ(config.stats_interval(), 7u);
  EXPECT_EQ(config.ssl_cipher(), "HIGH");
  EXPECT_EQ(config.nflog_group_number(), 3u);
  EXPECT_FALSE(logs.Contains("CA kubelet port missing"));
  EXPECT_TRUE(logs.Contains("Enforcer interval missing, use default: 5"));
}

// The file exists only as etc/enforcer.cfg under the working directory, so the absolute path must
// be resolved beneath it.
TEST_F(AgentConfigTest, AbsolutePathIsBelowWorkingDirectory) {
  WriteFile("etc/enforcer.cfg", kOneEfe);
  AgentConfig::Config config;
  EXPECT_TRUE(utils::ParseAndValidateConfig("/etc/enforcer.cfg", &config));
}

// 256 is accepted. Anything above it, up to the largest uint32, falls back to 4 with an error
// naming the given count, and both thread settings follow this rule.
TEST_F(AgentConfigTest, ThreadCountsAreBounded) {
  struct Case {
    uint32_t count;
    uint32_t expected;
  } cases[] = {{1, 1}, {256, 256}, {257, 4}, {4294967295u, 4}};
  for (const auto& c : cases) {
    const std::string n = std::to_string(c.count);
    WriteFile("c.cfg", std::string(kOneEfe) + "num_worker_thread_agent_controller: " + n +
                           "\nnum_worker_thread_agent_enforcer: " + n + "\n");
    AgentConfig::Config config;
    LogCapture logs;
    ASSERT_TRUE(utils::ParseAndValidateConfig("c.cfg", &config)) << n;
    EXPECT_EQ(config.num_worker_thread_agent_controller(), c.expected) << n;
    EXPECT_EQ(config.num_worker_thread_agent_enforcer(), c.expected) << n;
    // An error is expected exactly when the given count was replaced, and must be absent
    // otherwise.
    const bool refused = c.expected != c.count;
    EXPECT_EQ(logs.HasError("Number of worker threads for Agent Enforcer " + n +
                            " is above 256, use default: 4"),
              refused)
        << n;
    EXPECT_EQ(logs.HasError("Number of worker threads for Agent Controller " + n +
                            " is above 256, use default: 4"),
              refused)
        << n;
  }
}

// Each case names the path to load, the file text to write first, and the log lines that must
// appear in this order. A missing file is logged with a ./ prefix before the outer failure line,
// which carries the path as given.
TEST_F(AgentConfigTest, Refusals) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    const char* path;
    std::vector<std::string> logs;
  } cases[] = {
      {"empty path", kOneEfe, "",
       {"Config file needs to be provided by setting command line flag --config_file"}},
      {"missing file", nullptr, "missing.cfg",
       {"Error in opening file ./missing.cfg", "Error in parsing config file: missing.cfg"}},
      {"bad text", "efe_connections { bogus: 1 }", "c.cfg",
       {"Error in parsing ./c.cfg: line 1 column 24: ", "Error in parsing config file: c.cfg"}},
      {"no connection", "stats_interval: 5", "c.cfg", {"Invalid number of EFE connections"}},
      {"no address", "efe_connections { endpoint { port_str: \"443\" } }", "c.cfg",
       {"Invalid EFE address (empty)", "Invalid EFE connections"}},
      {"no endpoint", "efe_connections { }", "c.cfg",
       {"Invalid EFE address (empty)", "Invalid EFE connections"}},
      {"second without port",
       "efe_connections { endpoint { address: \"a\" port_str: \"1\" } }\n"
       "efe_connections { endpoint { address: \"b\" } }",
       "c.cfg", {"Invalid EFE port (empty)", "Invalid EFE connections"}},
  };
  for (const auto& c : cases) {
    // Every case reuses c.cfg, so the previous case's file is removed and cannot carry over into a
    // case that writes nothing.
    std::filesystem::remove("c.cfg");
    if (c.content != nullptr) WriteFile("c.cfg", c.content);
    AgentConfig::Config config;
    LogCapture logs;
    EXPECT_FALSE(utils::ParseAndValidateConfig(c.path, &config)) << c.what;
    int previous = -1;
    for (const auto& text : c.logs) {
      const int at = logs.Find(text);
      EXPECT_GT(at, previous) << c.what << ": " << text;
      previous = at;
    }
    // sleep_retry_ssl reads 5 after a success, so 0 here shows that defaults are applied only once
    // validation passes.
    EXPECT_EQ(config.sleep_retry_ssl(), 0u) << "no defaults after a failure: " << c.what;
  }
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
