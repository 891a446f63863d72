// telemetry-subscribe [-d SECONDS] [-q] [-v LEVEL] FILE...
// Starts one tracing sensor and subscribes with the vespid77.api.v0.Subscription in protobuf text
// form of each FILE; writes "subscribed" on standard error once all are made, then
// "<n> <event>" per event and "<n> end" when stream n ends (with -q only
// "<n> events=<count> seconds=<s>"). Stops when every stream has ended, -d seconds after
// "subscribed", or on SIGINT or SIGTERM, closing each stream and reading it to its end.
// Status 1 when the sensor cannot start, a request is refused or the sensor ends with an error,
// 2 for bad arguments or files.
#include "vespid77/api/v0/subscription.pb.h"
#include "vespid77/api/v0/telemetry_event.pb.h"

#include <google/protobuf/text_format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/expression/expression.h"
#include "pkg/log/log.h"
#include "pkg/sensor/sensor.h"
#include "runtime/task.h"

namespace api = vespid77::api::v0;
namespace sensor = qrvtrace::sensor;
using Clock = std::chrono::steady_clock;

namespace {

int Usage(const std::string& why) {
  std::fprintf(stderr, "telemetry-subscribe: %s\nusage: telemetry-subscribe [-d SECONDS] [-q] [-v LEVEL] FILE...\n",
               why.c_str());
  return 2;
}

std::optional<double> ParseSeconds(const char* s) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= 0) || v > 1e9) return std::nullopt;
  return v;
}

std::mutex outMu;

void PrintLine(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct reader {
  int n = 0;
  qrvtrace::stream::StreamPtr stream;
  Clock::time_point start;
  uint64_t events = 0;
  std::thread thread;
};

// Reads one stream to its end, then tells the main loop through `doneFD`.
void Read(reader& r, bool quiet, std::atomic<int>& running, int doneFD) {
  deep::runtime::ShortTimeSlices();  // it waits for the stream's last stage
  const std::string prefix = std::to_string(r.n) + " ";
  while (std::optional<std::any> v = r.stream->Next()) {
    ++r.events;
    if (quiet) continue;
    const auto* e = std::any_cast<sensor::Event>(&*v);
    if (e == nullptr || *e == nullptr) continue;
    PrintLine(prefix + (*e)->ShortDebugString() + "\n");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - r.start).count();
  if (quiet) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "events=%llu seconds=%.6f\n", static_cast<unsigned long long>(r.events), seconds);
    PrintLine(prefix + buf);
  } else {
    PrintLine(prefix + "end\n");
  }
  if (running.fetch_sub(1) == 1) {
    const uint64_t one = 1;
    (void)!::write(doneFD, &one, sizeof one);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<double> duration;
  bool quiet = false;
  int verbosity = 0;
  int opt;
  while ((opt = ::getopt(argc, argv, "d:qv:")) != -1) {
    switch (opt) {
      case 'd':
        duration = ParseSeconds(optarg);
        if (!duration) return Usage(std::string("bad -d: ") + optarg);
        break;
      case 'q': quiet = true; break;
      case 'v': {
        char* end = nullptr;
        const long v = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || v < 0 || v > 100) return Usage(std::string("bad -v: ") + optarg);
        verbosity = static_cast<int>(v);
        break;
      }
      default: return Usage("unknown option");
    }
  }
  if (optind >= argc) return Usage("no subscription file");

  std::vector<api::Subscription> requests;
  for (int i = optind; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) return Usage(std::string("cannot read ") + argv[i]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    api::Subscription sub;
    google::protobuf::TextFormat::Parser parser;
    parser.SetRecursionLimit(qrvtrace::expression::kMaxMessageDepth);
    if (!parser.ParseFromString(text, &sub)) {
      return Usage(std::string(argv[i]) + " is not a Subscription in text form");
    }
    requests.push_back(std::move(sub));
  }

  // Signals are read through a descriptor, before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  const int sigFD = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  const int doneFD = ::eventfd(0, EFD_CLOEXEC);
  if (sigFD < 0 || doneFD < 0) {
    std::perror("telemetry-subscribe: signalfd/eventfd");
    return 1;
  }

  qrvtrace::config::Init();
  qrvtrace::log::SetVerbosity(verbosity);
  auto [s, serr] = sensor::NewSensor();
  if (!serr) serr = s->Start();
  if (serr) {
    std::fprintf(stderr, "telemetry-subscribe: starting the sensor: %s\n", serr.Text().c_str());
    return 1;
  }

  std::vector<reader> readers(requests.size());
  std::atomic<int> running(static_cast<int>(readers.size()));  // outlives the reader threads
  int status = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    auto [stream, err] = s->NewSubscription(requests[i]);
    if (err) {
      std::fprintf(stderr, "telemetry-subscribe: %s: %s\n", argv[optind + static_cast<int>(i)], err.Text().c_str());
      status = 1;
      break;
    }
    readers[i].n = static_cast<int>(i) + 1;
    readers[i].stream = std::move(stream);
    readers[i].start = Clock::now();
  }
  if (status == 0) {
    std::fputs("subscribed\n", stderr);
    std::fflush(stderr);
    for (reader& r : readers) r.thread = std::thread(Read, std::ref(r), quiet, std::ref(running), doneFD);

    const auto deadline = duration ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                         std::chrono::duration<double>(*duration)))
                                   : std::nullopt;
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) break;
        timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd fds[] = {{sigFD, POLLIN, 0}, {doneFD, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n != 0) break;  // a signal, every stream ended, or a poll error: stop in every case
    }
  }
  // Close every stream made so far and read each to its end.
  for (reader& r : readers) {
    if (r.stream) r.stream->Close();
  }
  for (reader& r : readers) {
    if (r.thread.joinable()) {
      r.thread.join();
    } else if (r.stream) {
      // Made before a later request failed: read to its end like the others.
      while (r.stream->Next()) {
      }
    }
  }
  if (deep::runtime::Error err = s->Stop()) {
    std::fprintf(stderr, "telemetry-subscribe: the sensor stopped with an error: %s\n", err.Text().c_str());
    status = 1;
  }
  return status;
}
