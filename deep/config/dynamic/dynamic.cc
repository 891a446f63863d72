#include "config/dynamic/dynamic.h"

#include "config/config.h"
#include "delim/delim.h"
#include "runtime/log.h"

namespace deep::dynamic {
namespace {

// The forensic switch when the message carries it: only ENABLE turns it on. A value this
// schema does not know counts as absent (proto2 keeps it among the unknown fields).
std::optional<bool> ForensicSetting(const SensorProto::SensorIpcConfig& msg) {
  if (!msg.has_forensic_events_monitor()) return std::nullopt;
  return msg.forensic_events_monitor() == SensorProto::ENABLE;
}

// Stores `v` into a dynamic field when present, not 0 and different; true when it changed.
bool Apply(bool present, int32_t v, int64_t& field, const char* name) {
  if (!present || v == 0) return false;
  const int64_t wide = v;
  if (config::LoadDynamic(field) == wide) return false;
  config::StoreDynamic(field, wide);
  runtime::log::Print(std::string("config change: ") + name + " = " + std::to_string(wide));
  return true;
}

}  // namespace

void handleSensorIPCConfig(const SensorProto::SensorIpcConfig& msg) {
  bool changed = false;
  auto& cur = config::Current;
  if (std::optional<bool> on = ForensicSetting(msg)) {
    if (config::LoadDynamic(cur.ForensicsEnable) != *on) {
      config::StoreDynamic(cur.ForensicsEnable, *on);
      runtime::log::Print(std::string("config change: ForensicsEnable = ") + (*on ? "true" : "false"));
      changed = true;
    }
  }
  changed |= Apply(msg.has_cpu_quota_us_per_100ms(), msg.cpu_quota_us_per_100ms(),
                   cur.CPUQuotaPerSampleUsec, "CPUQuotaPerSampleUsec");
  changed |= Apply(msg.has_proc_snapshot_interval_sec(), msg.proc_snapshot_interval_sec(),
                   cur.ProcSnapshotIntervalSec, "ProcSnapshotIntervalSec");
  changed |= Apply(msg.has_proc_forensics_interval_sec(), msg.proc_forensics_interval_sec(),
                   cur.ProcForensicsIntervalSec, "ProcForensicsIntervalSec");
  if (changed) indicateChanges();
}

runtime::Task Run(runtime::Context ctx, runtime::CancelFunc cancel, const OpenInput& open) {
  // The reading has a context of its own: a message that does not parse ends it alone.
  auto [readCtx, stopReading] = runtime::WithCancel(ctx);
  std::shared_ptr<runtime::ReadCloser> input = open(readCtx);
  return runtime::Go("dynamic", [ctx, cancel, readCtx, stopReading, input] {
    uint32_t delimiter = 0;
    delim::FrameStream stream =
        delim::RunReader(readCtx, *input, delim::ByteOrder::LittleEndian, &delimiter, kMaxFrameSize);
    for (;;) {
      std::optional<delim::Frame> frame = stream.frames->Recv(ctx.Token());
      if (!frame) {
        if (!ctx.Done()) {
          runtime::log::Print("dynamic config socket closed, shutting down.");
          cancel();
        }
        break;
      }
      SensorProto::SensorIpcConfig msg;
      if (!msg.ParseFromArray(frame->data(), static_cast<int>(frame->size()))) {
        // The sensor's framing is no longer trusted: no more settings are read, the worker goes
        // on with the ones it has.
        runtime::log::Print("dynamic config proto err:  cannot parse invalid wire-format data");
        stopReading();
        break;
      }
      handleSensorIPCConfig(msg);
    }
    stream.task.join();
    (void)input->Close();  // the input has ended either way
  });
}

}  // namespace deep::dynamic
