/*
 * Runs the monitor on three paths: one in a missing directory, an existing auth.log with an
 * hour-old login, and a messages file that only appears later. It expects records with pids 11 and
 * 12 alone, and a logged TailFile error for the missing directory.
 */
#include "unix/syslog/syslog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "rfc3339.h"
#include "temp_dir.h"

namespace deep::syslog {
namespace {

TEST(SyslogMonitor, SendsRecordsOfNewLines) {
  qrv_test::TempDir dir;
  std::mutex mu;
  std::vector<std::string> logged;
  runtime::log::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged.emplace_back(l);
  });
  // The hour-old stamp is before the monitor's start, so this line, though read, gives no record.
  const std::string auth = dir.Write("auth.log",
      qrv_test::Rfc3339Ahead(std::chrono::hours(-1)) + " h1 sshd[10]: Accepted password for old from 10.0.0.1 port 1 ssh2\n");
  const std::string later = dir.File("messages");

  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto logPIs = std::make_shared<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>>(10);
  Monitor m = syslog::Run(ctx, {dir.File("missing/syslog"), auth, later}, logPIs);

  // The cron line gives no record; stamps two seconds ahead fall after start.
  std::ofstream(auth, std::ios::app) << "Dec 14 11:59:00 h1 cron[3]: run\n"
                                     << qrv_test::Rfc3339Ahead(std::chrono::seconds(2))
                                     << " h1 sshd[11]: Accepted publickey for new from 10.0.0.2 port 2 ssh2\n";
  std::ofstream(later, std::ios::app) << qrv_test::Rfc3339Ahead(std::chrono::seconds(2))
                                      << " h1 useradd[12]: new user: name=eve, UID=1010, GID=1010, home=/h, shell=/bin/sh\n";

  auto [wait, stop] = runtime::WithTimeout(ctx, std::chrono::seconds(60));
  std::vector<uint32_t> pids;
  while (pids.size() < 2) {
    std::optional<std::shared_ptr<SensorProto::ProcessInfo>> pi = logPIs->Recv(wait.Token());
    if (!pi) break;
    pids.push_back((*pi)->process_id());
  }
  // Sorted because each file has its own follower, so the arrival order is not fixed.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<uint32_t>{11, 12}));
  stop();
  cancel();
  // Clearing joins the tasks, which end only because the context was cancelled just before.
  m.tasks.clear();
  runtime::log::SetSink({});
  std::lock_guard lock(mu);
  ASSERT_FALSE(logged.empty());
  const std::string said = " TailFile dir does not exist: " + dir.File("missing") + "\n";
  EXPECT_TRUE(logged[0].ends_with(said)) << logged[0];
}

}  // namespace
}  // namespace deep::syslog
