/*
 * Holds the process-wide counter record, renders it as one brace-delimited line, and runs a task
 * that writes that line at a fixed interval. Format builds the line with Line, which appends
 * name:value pairs separated by spaces, and nests the platform counters as a second Line.
 * Durations go through FormatDuration and float fractions through FormatFloat32. RunEvery stores
 * the uptime before each write, and Run takes its interval from the configuration.
 */
#include "sensorstats/stats.h"

#include <string_view>

#include "config/config.h"
#include "runtime/strings.h"

namespace deep::sensorstats {

Stats Current;

namespace {

// Appends the fraction v / 10^prec without trailing zeros (nothing when it is 0); returns
// v / 10^prec.
uint64_t FormatFrac(std::string& out, uint64_t v, int prec) {
  // Takes digits from the least significant end and skips zeros until the first nonzero one, which
  // drops trailing zeros. With v 1500 and prec 3, the digits give "5" and the function returns 1.
  // out becomes ".5µs", and the caller prepends "1".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t d = v % 10;
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  bool neg = ns < 0;
  // Negating in unsigned arithmetic gives the magnitude of INT64_MIN without signed overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second, the unit fixes how many digits are fractional: none for ns, 3 for µs, 6 for
  // ms.
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      out = "ns";
      prec = 0;
    } else if (u < 1000000) {
      out = "\xC2\xB5s";  // µs
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = FormatFrac(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    // Seconds keep nine fractional digits. For 3600000512000 this leaves ".000512s" and u 3600,
    // which becomes 0 seconds, 0 minutes and 1 hour: "1h0m0.000512s".
    u = FormatFrac(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    // Minutes are printed only from one minute up, hours only from one hour up. Once hours appear,
    // the minutes stay even when zero, as in "2h0m1s".
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out = "-" + out;
  return out;
}

namespace {

class Line {
 public:
  // The constructor opens the brace, and End must be called to close it.
  explicit Line(std::string& out) : out_(out) { out_ += '{'; }
  void Field(std::string_view name, const Counter& c) { Field(name, std::to_string(c.load())); }
  void Field(std::string_view name, const std::string& v) {
    // Puts a space only between fields, never before the first.
    if (!first_) out_ += ' ';
    first_ = false;
    out_ += name;
    out_ += ':';
    out_ += v;
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Stringizing the member gives a key spelled exactly like the field.
#define DEEP_STAT(line, rec, name) line.Field(#name, rec.name)

}  // namespace

std::string Format(const Stats& s) {
  std::string out;
  Line l(out);
  l.Field("SensorUptime", FormatDuration(s.SensorUptime.load()));
  DEEP_STAT(l, s, ArbiterForensicsExportEvents);
  DEEP_STAT(l, s, ArbiterForensicsExportProcesses);
  DEEP_STAT(l, s, ArbiterLogsWithoutPI);
  DEEP_STAT(l, s, ArbiterWriteRequests);
  DEEP_STAT(l, s, ArbiterWrites);
  DEEP_STAT(l, s, ArbiterWriteBytes);
  DEEP_STAT(l, s, ArbiterParentAdoptions);
  DEEP_STAT(l, s, ArbiterParentPatchedByTree);
  DEEP_STAT(l, s, ArbiterParentPatchedByAdoption);
  DEEP_STAT(l, s, ArbiterParentPatchFailMissingPPID);
  DEEP_STAT(l, s, ArbiterParentPatchFailParentNotInTree);
  DEEP_STAT(l, s, ArbiterParentPatchFailParentTooYoung);
  DEEP_STAT(l, s, ArbiterRealTimeEvents);
  DEEP_STAT(l, s, ArbiterRealTimeForkProcExisted);
  DEEP_STAT(l, s, ArbiterRealTimeForkDropped);
  DEEP_STAT(l, s, ArbiterRealTimeExecCreated);
  DEEP_STAT(l, s, ArbiterRealTimeExecDropped);
  DEEP_STAT(l, s, ArbiterRealTimeUIDDropped);
  DEEP_STAT(l, s, ArbiterRealTimeExitDropped);
  DEEP_STAT(l, s, ArbiterSnapshots);
  DEEP_STAT(l, s, ArbiterSnapshotProcesses);
  DEEP_STAT(l, s, ArbiterForensicEventsDropped);
  DEEP_STAT(l, s, CPULimitLoadThrottled);
  l.Field("CPUQuotaFraction", runtime::FormatFloat32(s.CPUQuotaFraction.load()));
  l.Field("CPUOverageFraction", runtime::FormatFloat32(s.CPUOverageFraction.load()));
  // The platform counters are built as their own braced line, then added as the value of one
  // field.
  std::string platform;
  Line p(platform);
  const PlatformStats& ps = s.Platform;
  DEEP_STAT(p, ps, ProcEvents);
  DEEP_STAT(p, ps, ProcEventSocketErrors);
  DEEP_STAT(p, ps, ProcEventOverflowDiscards);
  DEEP_STAT(p, ps, ProcEventLostSequence);
  DEEP_STAT(p, ps, ProcEventStaleDiscard);
  DEEP_STAT(p, ps, ProcEventDeferred);
  DEEP_STAT(p, ps, ProcEventFork);
  DEEP_STAT(p, ps, ProcEventForkDroppedThread);
  DEEP_STAT(p, ps, ProcEventForkDroppedNoStat);
  DEEP_STAT(p, ps, ProcEventExec);
  DEEP_STAT(p, ps, ProcEventUID);
  DEEP_STAT(p, ps, ProcEventUIDDroppedThread);
  DEEP_STAT(p, ps, ProcEventExit);
  DEEP_STAT(p, ps, ProcEventExitDroppedThread);
  DEEP_STAT(p, ps, ProcFileAttrGet);
  DEEP_STAT(p, ps, ProcFileAttrCacheHit);
  DEEP_STAT(p, ps, ProcFileAttrHashCompute);
  DEEP_STAT(p, ps, ProcFileAttrLinkChanged);
  p.End();
  l.Field("Platform", platform);
  l.End();
  return out;
}

#undef DEEP_STAT

void write(runtime::Writer& out) {
  // Each counter is loaded separately, so the values in a line can come from slightly different
  // moments.
  std::string line = Format(Current) + "\n";
  (void)out.Write(runtime::AsBytes(line));  // statistics to standard error: nothing to do on failure
}

runtime::Task RunEvery(runtime::Context ctx, runtime::Writer& out, std::chrono::nanoseconds interval) {
  return runtime::Go("sensorstats", [ctx, &out, interval] {
    const auto start = runtime::Clock::now();
    // A zero or negative interval ends the task at once, without writing.
    if (interval <= std::chrono::nanoseconds(0)) return;
    // next moves on by whole intervals from the start, so the time a write takes does not push
    // later writes back.
    auto next = start + interval;
    for (;;) {
      // A true result from WaitFor ends the task.
      if (ctx.WaitFor(next - runtime::Clock::now())) return;
      Current.SensorUptime.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::Clock::now() - start).count());
      write(out);
      next += interval;
    }
  });
}

runtime::Task Run(runtime::Context ctx, runtime::Writer& out) {
  const int64_t secs = config::Current.StatsReportIntervalSec;
  // An empty Task is not joinable, and it signals that the reporter is off.
  if (secs < 1) return runtime::Task();  // statistics are off
  return RunEvery(std::move(ctx), out, std::chrono::seconds(secs));
}

}  // namespace deep::sensorstats
