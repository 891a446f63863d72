/*
 * Builds the host's package inventory and writes it as PACKAGE_INFO frames. Run picks dpkg, else
 * rpm, and starts a task that calls RunOnce at once and again after each randomized delay. RunOnce
 * sizes the fixed part of the message at its largest to give the batcher a record budget, and
 * drains every batch and the query's error before writing anything. Each frame then carries the
 * same header, total and error, with one batch of records.
 */
#include "packageinfo/pkginfo/pkginfo.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "packageinfo/batch/batch.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "unix/packages/processor/dpkg/dpkg.h"
#include "unix/packages/processor/rpm/rpm.h"

namespace deep::pkginfo {
namespace {

uint64_t NowUsec() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Length as a protobuf varint, seven bits per byte: 300 takes 2 bytes, while 0 to 127 take 1.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The room for package_manager_error in a message of `exportSize` bytes.
size_t errorRoom(int64_t exportSize) {
  // With an export size of 8000 the room is 1000 bytes; a negative size gives 0.
  return std::min(kMaxErrorBytes, static_cast<size_t>(std::max<int64_t>(exportSize, 0) / 8));
}

}  // namespace

int64_t calculateDelaySec() {
  static std::mutex mu;
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
  // An interval of 100 gives delays from -500 to 699; Run clamps negative ones to 0.
  std::uniform_int_distribution<int64_t> spread(-600, 599);
  std::lock_guard lock(mu);
  return config::Current.PkgSnapshotIntervalSec + spread(gen);
}

void RunOnce(const runtime::Context& ctx, const SensorProto::FlowInfoFromSensor& envelope,
             processor::Processor& p, runtime::Writer& output) {
  const uint64_t start = NowUsec();
  processor::Query query = processor::Process(ctx, p);

  SensorProto::FlowInfoFromSensor msg;
  SensorProto::MachineInfo* mi = msg.mutable_machine_info();
  mi->set_update_type(SensorProto::MachineInfo::PACKAGE_INFO);
  mi->set_sensor_timestamp_usec(start);
  msg.MergeFrom(envelope);
  // The budget also holds the fields set after batching, at their largest, and the growth of
  // the machine_info length prefix, so no frame exceeds the export size.
  mi->set_package_manager(p.PackageManager);
  mi->set_total_package_count(std::numeric_limits<uint32_t>::max());
  const int64_t exportSize = config::Current.CollectorExportSizeLimit;
  const size_t errorBytes = errorRoom(exportSize);
  mi->set_package_manager_error(std::string(errorBytes, 'x'));
  // Full message size, plus the machine_info length prefix at the export size, minus its prefix
  // now; the rest of the export size goes to records.
  const int64_t reserved = static_cast<int64_t>(msg.ByteSizeLong()) +
                           static_cast<int64_t>(VarintSize(static_cast<uint64_t>(std::max<int64_t>(exportSize, 0)))) -
                           static_cast<int64_t>(VarintSize(mi->ByteSizeLong()));
  mi->clear_total_package_count();
  mi->clear_package_manager_error();

  batch::Batches batches = batch::Run(ctx, query.records, exportSize - reserved, std::chrono::milliseconds(-1));
  std::vector<SensorProto::MachineInfo> kept;
  uint32_t total = 0;
  while (std::optional<SensorProto::MachineInfo> b = batches.out->Recv(ctx.Token())) {
    total += static_cast<uint32_t>(b->package_info_size());
    kept.push_back(std::move(*b));
  }
  runtime::Error err;
  // The error channel is unbuffered, so it must be read before joining the query task, or
  // ProcessOnce would wait in Send until the context ends.
  if (std::optional<runtime::Error> e = query.errs->Recv(ctx.Token())) err = *e;
  batches.task.join();
  query.task.join();
  if (ctx.Done()) return;

  mi->set_total_package_count(total);
  if (err) {
    std::string text = err.Text();
    // Cut to the room reserved above, which keeps the frame within the export size.
    if (text.size() > errorBytes) text.resize(errorBytes);
    mi->set_package_manager_error(std::move(text));
  }
  std::string buf;
  for (SensorProto::MachineInfo& b : kept) {
    // Swap moves the batch's records into msg without a copy and leaves the header fields set
    // above in place.
    mi->mutable_package_info()->Swap(b.mutable_package_info());
    buf.clear();
    if (!msg.AppendToString(&buf)) {
      runtime::log::Print(runtime::Sprintf("Marshalling error. %s", "serialization failed"));
      continue;
    }
    runtime::IoResult res = output.Write(runtime::AsBytes(buf));
    if (res.n < buf.size()) runtime::log::Print(res.err ? res.err.Text() : "short write");
  }
}

runtime::Task Run(const runtime::Context& ctx, const SensorProto::FlowInfoFromSensor& envelope,
                  runtime::Writer& output) {
  // An interval below 1 turns the inventory off, and the returned task is not joinable.
  if (config::Current.PkgSnapshotIntervalSec < 1) return {};
  std::unique_ptr<processor::Processor> p;
  if (!dpkg::NewProcessor(p)) {
    runtime::log::Print("dpkg found");
  } else if (!rpm::NewProcessor(p)) {
    runtime::log::Print("rpm found");
  } else {
    runtime::log::Print("unable to collect package information on system");
    return {};
  }
  return runtime::Go("pkginfo", [ctx, &envelope, &output, p = std::move(p)] {
    do {
      // The first run starts at once; the loop ends when WaitFor returns true.
      RunOnce(ctx, envelope, *p, output);
    } while (!ctx.WaitFor(std::chrono::seconds(std::max<int64_t>(calculateDelaySec(), 0))));
  });
}

}  // namespace deep::pkginfo
