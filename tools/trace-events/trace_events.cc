// trace-events [-f FILTER] [-d SECONDS] [-q] SUBSYSTEM/EVENT
// trace-events [-f FILTER] [-d SECONDS] [-q] (--kprobe WHERE | --uprobe PATH:WHERE) [--fetch ARGS] [--return]
// Registers one tracepoint, or a kernel or user probe on a symbol or address (with the fetch
// arguments, on return if asked), with the kernel filter, on an event monitor with no options; writes
// "ready" on standard error once the monitor runs, and prints one line per dispatched sample, as it
// comes: "time=<ns> cpu=<n>" and " name=value" per decoded field in name order; "lost=<n>" for a
// LOST record, "error=<text>" for a sample error. Stops SECONDS after "ready" or on SIGINT/SIGTERM
// and prints "samples=<n> lost=<m>" last (with -q only that line).
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/sys/perf/monitor.h"
#include "runtime/strconv.h"
#include "runtime/strings.h"

namespace {

using namespace qrvtrace::sys::perf;

template <class V>
std::string Scalar(const V& v) {
  return std::visit([](auto x) { return std::to_string(x); }, v);
}

std::string Value(const TraceValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return deep::runtime::Quote(*s);
  if (const auto* list = std::get_if<std::vector<TraceScalar>>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      out += Scalar((*list)[i]);
    }
    out += ']';
    return out;
  }
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else {
          return "";
        }
      },
      v);
}

int Usage() {
  std::fprintf(stderr,
               "usage: trace-events [-f FILTER] [-d SECONDS] [-q] SUBSYSTEM/EVENT\n"
               "       trace-events [-f FILTER] [-d SECONDS] [-q] (--kprobe WHERE | --uprobe PATH:WHERE) "
               "[--fetch ARGS] [--return]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qrvtrace::config::Init();
  // A line as it comes, also into a pipe: a reader watches the events while they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string filter;
  int64_t seconds = -1;
  bool quiet = false;
  std::string kprobe, uprobe, fetch;
  bool onReturn = false;
  enum { optKprobe = 256, optUprobe, optFetch, optReturn };
  const option longOptions[] = {{"kprobe", required_argument, nullptr, optKprobe},
                                {"uprobe", required_argument, nullptr, optUprobe},
                                {"fetch", required_argument, nullptr, optFetch},
                                {"return", no_argument, nullptr, optReturn},
                                {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = ::getopt_long(argc, argv, "f:d:q", longOptions, nullptr)) != -1) {
    switch (opt) {
      case optKprobe: kprobe = optarg; break;
      case optUprobe: uprobe = optarg; break;
      case optFetch: fetch = optarg; break;
      case optReturn: onReturn = true; break;
      case 'f': filter = optarg; break;
      case 'd':
        if (deep::runtime::ParseInt(optarg, 10, 32, seconds) || seconds < 0) return Usage();
        break;
      case 'q': quiet = true; break;
      default: return Usage();
    }
  }
  const bool probe = !kprobe.empty() || !uprobe.empty();
  if ((!kprobe.empty() && !uprobe.empty()) || (probe ? optind != argc : optind + 1 != argc)) return Usage();
  if (!probe && (!fetch.empty() || onReturn)) return Usage();
  // PATH:WHERE splits at the last colon: the path may hold one, a symbol or address does not.
  const size_t colon = uprobe.rfind(':');
  if (!uprobe.empty() && (colon == std::string::npos || colon == 0 || colon + 1 == uprobe.size())) return Usage();
  const std::string event = probe ? (kprobe.empty() ? uprobe : kprobe) : argv[optind];

  // Signals are taken by sigtimedwait below; block them before any thread starts.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto [monitor, err] = NewEventMonitor();
  if (err) {
    std::fprintf(stderr, "trace-events: %s\n", err.Text().c_str());
    return 1;
  }
  auto [id, rerr] = [&] {
    const RegisterEventOption withFilter = WithFilter(filter);
    if (!kprobe.empty()) return monitor->RegisterKprobe(kprobe, onReturn, fetch, nullptr, {withFilter});
    if (!uprobe.empty()) {
      return monitor->RegisterUprobe(uprobe.substr(0, colon), uprobe.substr(colon + 1), onReturn, fetch, nullptr,
                                     {withFilter});
    }
    return monitor->RegisterTracepoint(event, nullptr, {withFilter});
  }();
  if (rerr) {
    std::fprintf(stderr, "trace-events: %s: %s\n", event.c_str(), rerr.Text().c_str());
    return 1;
  }

  uint64_t samples = 0, lost = 0;
  Error runErr;
  std::atomic<bool> ended{false};
  std::thread runner([&, mon = monitor.get()] {
    runErr = mon->Run([&](uint64_t, EventMonitorSample s) {
      const Sample& raw = s.RawSample;
      std::string line;
      if (!quiet) {
        line += "time=";
        line += std::to_string(raw.ID.Time);
        line += " cpu=";
        line += std::to_string(raw.ID.CPU);
      }
      if (const auto* l = std::get_if<LostRecord>(&raw.Record)) {
        lost += l->Lost;
        if (!quiet) {
          line += " lost=";
          line += std::to_string(l->Lost);
        }
      } else if (raw.Header.Type == PERF_RECORD_SAMPLE) {
        ++samples;
      }
      if (quiet) return;
      if (s.Err) {
        line += " error=";
        line += s.Err.Text();
      } else {
        for (const auto& [name, value] : s.DecodedData) {
          line += ' ';
          line += name;
          line += '=';
          line += Value(value);
        }
      }
      std::printf("%s\n", line.c_str());
    });
    ended = true;
  });
  // A stop before Run has begun would find nothing to stop.
  while (!monitor->IsRunning() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::fprintf(stderr, "ready\n");

  if (seconds >= 0) {
    timespec limit{static_cast<time_t>(seconds), 0};
    while (::sigtimedwait(&stops, nullptr, &limit) < 0 && errno == EINTR) {
    }
  } else {
    int sig;
    ::sigwait(&stops, &sig);
  }
  (void)monitor->Close();  // always succeeds; waits for the last dispatch
  runner.join();
  if (runErr) {
    std::fprintf(stderr, "trace-events: %s\n", runErr.Text().c_str());
    return 1;
  }
  std::printf("samples=%llu lost=%llu\n", static_cast<unsigned long long>(samples), static_cast<unsigned long long>(lost));
  std::fflush(stdout);
  return 0;
}
