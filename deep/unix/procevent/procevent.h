// Process creation, program execution, user changes and exits as they happen, from the
// kernel's process-event connector. A receiving task drains the netlink socket into a bounded
// queue without ever waiting; a handling task restores each CPU's event order by sequence
// number, turns events into ProcessInfo records and hands them, in order, to the arbiter.
#pragma once

#include "machine_info.pb.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cpulimit/cpulimit.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task.h"
#include "unix/lowlevel/cnproc/cnproc.h"
#include "unix/lowlevel/netlink/netlink.h"

namespace deep::procevent {

using PIRef = std::shared_ptr<SensorProto::ProcessInfo>;
using PIChan = runtime::Chan<PIRef>;
using Datagram = std::vector<std::byte>;

constexpr size_t kRawQueue = 10000;
constexpr size_t kDatagramMax = 1024;
constexpr std::chrono::milliseconds kSkipTimeout{100};
// Held-back events of one CPU at which its gap is given up at once.
constexpr size_t kMaxHeld = 3;

// The number of CPU indexes the kernel may use, from the text of
// /sys/devices/system/cpu/possible ("0-7", "0,2-5"): the highest index plus one.
runtime::Error parsePossibleCPUs(std::string_view text, uint32_t& n);
// That count for this host; the configured processor count when the file does not read.
uint32_t possibleCPUs();

// The netlink socket subscribed to process events.
class socket {
 public:
  // Opens, binds to the process-event group and subscribes.
  static runtime::Error establish(std::unique_ptr<socket>& out);
  ~socket();
  // One datagram from the kernel (cut to the buffer's size); Canceled when `ctx` ends first.
  runtime::Error Read(const runtime::Context& ctx, Datagram& buf);

 private:
  explicit socket(int fd) : fd_(fd) {}
  int fd_;
};

// The 40-byte subscription message: netlink header, connector header, "start listening".
std::vector<std::byte> subscription();

struct reorderEvent {
  uint32_t seq = 0;
  PIRef pi;  // none when the event gave no record
};

struct reorder {
  std::deque<reorderEvent> events;  // held back, by sequence number
  uint32_t lastSentSeq = 0;
  bool seqInitialized = false;
  std::optional<runtime::Clock::time_point> skipTimeout;
  std::list<reorder*>::iterator pending;  // valid while skipTimeout is set
};

class Listener {
 public:
  // NewListener: one empty reorder per possible CPU.
  Listener(std::string procPath, uint32_t eventMask);
  // Ends the tasks and waits for them.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens and subscribes the socket, then starts the receiving and handling tasks. On failure
  // the error is logged and returned and nothing runs.
  runtime::Error Run(const runtime::Context& ctx, std::shared_ptr<cpulimit::Load> load, std::shared_ptr<PIChan> out);

  // The handling task's steps, driven directly by the ordering tests after attach().
  void attach(const runtime::Context& ctx, std::shared_ptr<PIChan> out);
  // One message of a datagram (netlink::ParseEvents) into its sequence number and event.
  runtime::Error parse(const netlink::Message& m, uint32_t& seq, cnproc::ProcEventHeader& hdr,
                       cnproc::ProcEventData& data) const;
  runtime::Error handleProcEvent(uint32_t seq, const cnproc::ProcEventHeader& hdr, const cnproc::ProcEventData& data);
  void handleTimeout();
  std::optional<runtime::Clock::time_point> getNextTimeout() const;
  uint32_t numCPU() const { return static_cast<uint32_t>(reorderPerCPU_.size()); }

 private:
  void listen(std::unique_ptr<socket> sock);
  void handle(std::shared_ptr<cpulimit::Load> load);
  runtime::Error translate(const cnproc::ProcEventHeader& hdr, const cnproc::ProcEventData& data, PIRef& pi);
  bool addEvent(reorder& r, reorderEvent ev);
  void scheduleSkip(reorder& r);
  void cancelSkip(reorder& r);
  void sendReadyEvents(reorder& r);
  void skipMissingEvents(reorder& r);
  void sendPI(PIRef pi);

  const std::string procPath_;
  const uint32_t eventMask_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::shared_ptr<PIChan> piOut_;
  std::vector<reorder> reorderPerCPU_;
  std::list<reorder*> reordersPending_;  // oldest timer first
  std::unordered_set<uint32_t> unsupportedLogged_;
  std::shared_ptr<runtime::Chan<Datagram>> rawEvents_;
  runtime::Task listenTask_;
  runtime::Task handleTask_;
};

}  // namespace deep::procevent
