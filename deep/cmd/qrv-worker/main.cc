// qrv-worker: process, package and log information for the flow sensor. Started by the sensor
// with a pipe on standard input (settings) and a socket on standard output (records).
//
// Once its tasks run it ends one way: the context is cancelled (SIGINT, or the end of standard
// input), and main stops and joins every task and returns. Only two ends skip that: the CPU kill
// switch, which must act at once, and a task that will not stop. Exit statuses:
//   0    stopped, every task joined; also --version and --help
//   1    configuration file, sensor-id file or profile file unusable (logged; before any task
//        starts, or for the heap profile after they are joined)
//   2    CPU kill switch (logged, with every thread's stack)
//   3    a task did not end within kStopLimit of the stop (logged by name)
//   255  option error
// SIGTERM, SIGKILL and a broken pipe on standard output end it by the signal.
#include "flow_info.pb.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dynamic/dynamic.h"
#include "cpulimit/cpulimit.h"
#include "delim/delim.h"
#include "packageinfo/pkginfo/pkginfo.h"
#include "pkg/config/config.h"
#include "pkg/sensor/tables.h"
#include "processinfo/arbiter/arbiter.h"
#include "processinfo/ids/ids.h"
#include "profiling/profiling.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/stackdump.h"
#include "runtime/strings.h"
#include "runtime/task.h"
#include "sensorstats/stats.h"
#include "text_writer.h"
#include "unix/lowlevel/arch/arch.h"
#include "unix/lowlevel/auxv/auxv.h"
#include "unix/lowlevel/systime/systime.h"
#include "version.h"

namespace deep::worker {
namespace {

// Few malloc arenas: the worker's threads are many and mostly idle.
void platformInit() {
  mallopt(M_ARENA_TEST, 4);
  mallopt(M_ARENA_MAX, 4);
}

// The host's byte order, auxiliary vector and time bases, fixed before any reader runs.
void initHost() {
  arch::Init();
  for (runtime::Error (*step)() : {auxv::Init, systime::Init}) {
    if (runtime::Error err = step()) {
      runtime::log::Print(err.Text());
      std::exit(1);
    }
  }
}

// SIGINT is taken through a signalfd by the interrupt watcher alone; it must be blocked before
// any thread starts so no other thread receives it.
sigset_t BlockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The interrupt watcher: one SIGINT cancels the worker's context.
runtime::Task platformCheckForExit(runtime::Context ctx, runtime::CancelFunc cancel, const sigset_t& set) {
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    runtime::log::Print(runtime::Error::FromErrno(errno, "signalfd").Text());
    return runtime::Task();
  }
  return runtime::Go("sigint", [ctx, cancel, sfd] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(sfd, &info, sizeof info) > 0) {
          cancel();
          break;
        }
      }
    }
    ::close(sfd);
  });
}

// How long the tasks have to end once the worker stops.
constexpr std::chrono::seconds kStopLimit{2};
constexpr int kStatusStopHung = 3;

std::string BaseName(const char* path) {
  std::string p = path != nullptr ? path : "";
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace
}  // namespace deep::worker

int main(int argc, char** argv) {
  using namespace deep;
  // The tracing settings are read before anything else, side channels on or not.
  qrvtrace::config::Init();
  qrvtrace::sensor::InitTables();  // the telemetry layer is carried, never subscribed to
  const sigset_t interrupt = worker::BlockInterrupt();
  worker::platformInit();
  worker::initHost();
  config::Init(argc, argv);
  if (config::Current.EmitVersionAndExit) {
    std::printf("%s %s\n%s\n", worker::BaseName(argc > 0 ? argv[0] : "").c_str(), version::Version,
                version::BuildDate);
    return 0;
  }
  profiling::Start();
  runtime::log::SetShortFile(true);
  runtime::InstallStackDump();

  // The output every producer of records shares: whole frames, or text with --text.
  runtime::FdWriter stdout_writer(STDOUT_FILENO);
  uint32_t out_delimiter = 0;
  std::unique_ptr<runtime::Writer> output;
  if (config::Current.EmitProtosAsText) {
    output = std::make_unique<worker::fifsTextWriter>(stdout_writer);
  } else {
    output = delim::NewWriter(stdout_writer, delim::ByteOrder::LittleEndian, &out_delimiter).writer;
  }
  // The envelope every output message copies.
  SensorProto::FlowInfoFromSensor envelope;
  envelope.set_host_name(config::Current.Hostname);
  envelope.set_sensor_id(config::Current.SensorID);

  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::TaskGroup tasks;
  tasks.Add("cpulimit-config", cpulimit::GRun(ctx));
  runtime::FdWriter stderr_writer(STDERR_FILENO);
  tasks.Add("sensorstats", sensorstats::Run(ctx, stderr_writer));
  tasks.Add("dynamic", dynamic::Run(ctx, cancel, [](runtime::Context c) {
              return std::make_shared<runtime::FdReader>(STDIN_FILENO, std::move(c));
            }));
  tasks.Add("sigint", worker::platformCheckForExit(ctx, cancel, interrupt));
  tasks.Add("arbiter", arbiter::Run(ctx, envelope, std::make_shared<ids::IDS>(config::Current.MaxUnseenCmds), *output));
  tasks.Add("pkginfo", pkginfo::Run(ctx, envelope, *output));

  ctx.Wait();
  if (std::vector<std::string> hung = tasks.Stop(worker::kStopLimit); !hung.empty()) {
    // A hang is a failure: say what hangs and end without waiting for it.
    std::string names;
    for (const std::string& n : hung) names += (names.empty() ? "" : ", ") + n;
    runtime::log::Print(runtime::Sprintf("stop: tasks still running %llds after the stop: %s",
                                         static_cast<long long>(worker::kStopLimit.count()), names.c_str()));
    std::fflush(nullptr);
    std::_Exit(worker::kStatusStopHung);
  }
  profiling::Stop();
  return 0;
}
