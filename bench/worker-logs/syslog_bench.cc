// Lines per second of the syslog monitor over 200 MB of lines from other programs, against
// mawk '$5 ~ /^(sshd|useradd)\[/' over the same file. Each run of the monitor ends at a last
// sshd line stamped after its start, so the time covers following, splitting and parsing.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "unix/syslog/parse.h"
#include "unix/syslog/syslog.h"

namespace {

// The target size is 200 MiB, 209715200 bytes.
constexpr size_t kFileBytes = 200u << 20;

struct Corpus {
  std::string path;
  size_t bytes = 0;
  size_t lines = 0;
  // The file is written once at construction and unlinked in the destructor.
  Corpus() {
    char tmpl[] = "/tmp/qrv-syslog-bench-XXXXXX";
    // mkstemp creates the name. The descriptor is closed because the file is rewritten through
    // ofstream with trunc.
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path = tmpl;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Program and message around a number that varies per line.
    const std::pair<const char*, const char*> kinds[] = {
        {"CRON[", "]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)"},
        {"systemd[1]: Started session-", ".scope - Session of User alice."},
        {"kernel: [", ".123456] audit: type=1400 apparmor=\"STATUS\" operation=\"profile_load\""},
        {"sshd-session[", "]: pam_unix(sshd:session): session opened for user bob(uid=1000)"},
        {"dhclient[", "]: DHCPREQUEST for 10.0.0.12 on eth0 to 10.0.0.1 port 67"},
    };
    char line[512];
    // Writing stops at the first line that reaches the target, so the file can overshoot it by one
    // line.
    for (int i = 0; bytes < kFileBytes; ++i) {
      // The kinds cycle every five lines. Field 5 of the sshd-session lines begins
      // "sshd-session[", which the mawk pattern "^(sshd|useradd)\[" does not match, so mawk prints
      // no lines.
      const auto& [head, tail] = kinds[i % 5];
      // Times come from i. For example, i = 3661 gives 01:01:01 on host-0 (3661 % 7 = 0) with the
      // number 1000 + 3661 = 4661.
      int n = std::snprintf(line, sizeof line, "Dec 14 %02d:%02d:%02d host-%d %s%d%s", (i / 3600) % 24,
                            (i / 60) % 60, i % 60, i % 7, head, 1000 + i % 30000, tail);
      line[n++] = '\n';
      out.write(line, n);
      bytes += static_cast<size_t>(n);
      ++lines;
    }
  }
  ~Corpus() { ::unlink(path.c_str()); }
};

const Corpus& TheCorpus() {
  // A function-local static builds the corpus once and shares it between both readers of the file.
  static const Corpus c;
  return c;
}

void BM_Mawk(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      // mawk's output is discarded. Exit code 126 (redirect failed) and 127 (exec failed) both
      // become "mawk failed".
      if (!::freopen("/dev/null", "w", stdout)) ::_exit(126);
      ::execlp("mawk", "mawk", "$5 ~ /^(sshd|useradd)\\[/", c.path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("mawk failed");
    // Manual time spans the fork, the exec and mawk's whole run.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * c.lines),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mawk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyslogMonitor(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    // The copy and the appended line fall outside the manual time, which starts after this setup.
    state.PauseTiming();
    // A copy with a closing sshd line stamped an hour ahead: its record marks the end.
    std::string path = c.path + ".run";
    std::error_code ec;
    std::filesystem::copy_file(c.path, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) state.SkipWithError("copy failed");
    // The line is stamped one hour past now, in UTC ISO-8601, so it comes after the monitor's
    // start, unlike the corpus's "Dec 14" lines.
    time_t ahead = ::time(nullptr) + 3600;
    struct tm tm;
    ::gmtime_r(&ahead, &tm);
    char stamp[64];
    ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::ofstream(path, std::ios::app) << stamp << " h sshd[1]: Accepted password for x from 10.0.0.1 port 1 ssh2\n";
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = deep::runtime::WithCancel(deep::runtime::Context::Background());
    // A capacity of 1 is enough, since only the first record is awaited.
    auto logPIs = std::make_shared<deep::runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>>(1);
    deep::syslog::Monitor m = deep::syslog::Run(ctx, {path}, logPIs);
    // The first record stops the clock. Without one, the run is marked as an error.
    if (!logPIs->Recv()) state.SkipWithError("no record");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The context is cancelled before the tasks are cleared, so the monitor stops following the
    // file.
    cancel();
    m.tasks.clear();
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * c.lines),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyslogMonitor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The parser alone over lines in memory, for the share of the total that parsing takes.
void BM_ParseLog(benchmark::State& state) {
  const std::string line =
      "Dec 14 12:00:01 host-3 CRON[4242]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)";
  // Only parsing is measured here: there is no file, following or channel.
  for (auto _ : state) benchmark::DoNotOptimize(deep::syslog::parseLog(line, 0, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLog);

}  // namespace
