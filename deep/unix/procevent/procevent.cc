/*
 * Turns the kernel's process-event connector into ProcessInfo records. socket opens a netlink
 * socket, binds it to the process group and sends the subscription. Listener::Run starts two
 * tasks: a receiving task moves each datagram into the bounded rawEvents_ queue without waiting,
 * and a handling task takes datagrams, splits them into netlink messages, decodes each event and
 * passes it to handleProcEvent. There, each CPU's reorder releases records strictly by connector
 * sequence number, holding later events behind a gap until the gap fills, kMaxHeld events pile up,
 * or that CPU's skip timer in reordersPending_ expires. The per-CPU state and the timer list are
 * used only by the handling task, and attach must run before any event is handled.
 */
#include "unix/procevent/procevent.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "runtime/hostbytes.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "sensorstats/stats.h"
#include "unix/lowlevel/connector/connector.h"
#include "unix/lowlevel/netlink/netlink.h"
#include "unix/lowlevel/systime/systime.h"
#include "unix/procfs/process/process.h"

namespace deep::procevent {

using SensorProto::ProcessInfo;

namespace {

// Applied with SO_RCVBUFFORCE, which may exceed the system's buffer limit but needs privilege;
// failing to set it only logs.
constexpr int kRecvBuf = 1 << 20;

sensorstats::PlatformStats& stats() { return sensorstats::Current.Platform; }

// Thread forks (child pid differing from its tgid) give no record. The record is also dropped when
// the child's stat file cannot be read, as happens once it is gone; the uid read is best effort.
PIRef translateFork(const std::string& procPath, const cnproc::ProcEventData& data, uint64_t eventUs) {
  ++stats().ProcEventFork;
  const auto& ev = std::get<cnproc::ProcEventFork>(data);
  if (ev.Child_pid != ev.Child_tgid) {
    ++stats().ProcEventForkDroppedThread;
    return nullptr;
  }
  auto pi = std::make_shared<ProcessInfo>();
  pi->set_thread_group_id(static_cast<uint32_t>(ev.Child_tgid));
  pi->set_parent_thread_group_id(static_cast<uint32_t>(ev.Parent_tgid));
  pi->set_proc_event(ProcessInfo::FORK);
  pi->set_proc_event_time_usec(eventUs);
  const std::string dir = procPath + "/" + std::to_string(ev.Child_pid);
  if (process::SetStatFields(dir, *pi)) {
    ++stats().ProcEventForkDroppedNoStat;
    return nullptr;
  }
  (void)process::SetUID(dir, *pi);
  return pi;
}

// Exec events are not filtered by thread, and every /proc read is best effort, so a record comes
// back even when the process has already vanished.
PIRef translateExec(const std::string& procPath, const cnproc::ProcEventData& data, uint64_t eventUs) {
  ++stats().ProcEventExec;
  const auto& ev = std::get<cnproc::ProcEventExec>(data);
  auto pi = std::make_shared<ProcessInfo>();
  pi->set_process_id(static_cast<uint32_t>(ev.Pid));
  pi->set_thread_group_id(static_cast<uint32_t>(ev.Tgid));
  pi->set_exec_time_usec(eventUs);
  pi->set_proc_event_time_usec(eventUs);
  pi->set_proc_event(ProcessInfo::EXEC);
  // The process may be gone already: whatever could be read is kept.
  const std::string dir = procPath + "/" + std::to_string(ev.Pid);
  (void)process::SetStatFields(dir, *pi);
  (void)process::SetUID(dir, *pi);
  process::SetCommandString(dir, *pi);
  (void)process::SetExecFileAttr(nullptr, dir, false, *pi);
  return pi;
}

// Reads nothing from /proc. A change made by a thread gives no record, and the new id counts as an
// escalation only when it is 0.
PIRef translateUID(const std::string&, const cnproc::ProcEventData& data, uint64_t eventUs) {
  ++stats().ProcEventUID;
  const auto& ev = std::get<cnproc::ProcEventID>(data);
  if (ev.Pid != ev.Tgid) {
    ++stats().ProcEventUIDDroppedThread;
    return nullptr;
  }
  auto pi = std::make_shared<ProcessInfo>();
  pi->set_process_id(static_cast<uint32_t>(ev.Pid));
  pi->set_thread_group_id(static_cast<uint32_t>(ev.Tgid));
  pi->set_uid(ev.E);
  pi->set_privilege_changed(true);
  pi->set_privilege_escalated(ev.E == 0);
  pi->set_proc_event(ProcessInfo::UID);
  pi->set_proc_event_time_usec(eventUs);
  return pi;
}

// Threads' exits give no record. The stat read is best effort because the exited process may or
// may not still be readable.
PIRef translateExit(const std::string& procPath, const cnproc::ProcEventData& data, uint64_t eventUs) {
  ++stats().ProcEventExit;
  const auto& ev = std::get<cnproc::ProcEventExit>(data);
  if (ev.Process_pid != ev.Process_tgid) {
    ++stats().ProcEventExitDroppedThread;
    return nullptr;
  }
  auto pi = std::make_shared<ProcessInfo>();
  pi->set_process_id(static_cast<uint32_t>(ev.Process_pid));
  pi->set_thread_group_id(static_cast<uint32_t>(ev.Process_tgid));
  pi->set_exit_code(ev.Exit_code);
  pi->set_exit_signal(ev.Exit_signal);
  pi->set_end_time_usec(eventUs);
  pi->set_proc_event_time_usec(eventUs);
  pi->set_proc_event(ProcessInfo::EXIT);
  (void)process::SetStatFields(procPath + "/" + std::to_string(ev.Process_pid), *pi);
  return pi;
}

using eventTranslator = PIRef (*)(const std::string&, const cnproc::ProcEventData&, uint64_t);
struct translatorEntry {
  uint32_t what;
  eventTranslator fn;
};
constexpr translatorEntry eventTranslatorMap[] = {
    {cnproc::PROC_EVENT_FORK, translateFork},
    {cnproc::PROC_EVENT_EXEC, translateExec},
    {cnproc::PROC_EVENT_UID, translateUID},
    {cnproc::PROC_EVENT_EXIT, translateExit},
};


}  // namespace

// Trims trailing spaces and newlines, then reads only the upper bound of each comma-separated
// entry. Example: "0,2-5" gives 0 → 1, then "5" → 6, so n = 6. An empty entry, as after a trailing
// comma, or a missing upper bound, as in "0-", is an error.
runtime::Error parsePossibleCPUs(std::string_view text, uint32_t& n) {
  n = 0;
  // An all-whitespace text gives npos, and npos + 1 wraps to 0, leaving an empty text that fails
  // below.
  text = text.substr(0, text.find_last_not_of(" \n") + 1);
  if (text.empty()) return runtime::Error::New("no possible CPUs");
  // The <= lets the final entry, which runs to the text's end, be read; start then passes the size
  // and the loop ends.
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view range = text.substr(start, comma - start);
    // The lower bound of "a-b" is neither parsed nor checked.
    const std::string_view last = range.substr(range.find('-') == std::string_view::npos ? 0 : range.find('-') + 1);
    uint32_t hi = 0;
    auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), hi);
    // The cap of 1 << 20 keeps hi + 1 from overflowing and bounds the per-CPU vector sized from n;
    // "99999999" fails here.
    if (ec != std::errc() || p != last.data() + last.size() || last.empty() || hi >= 1u << 20) {
      return runtime::Error::New("bad possible CPUs: " + std::string(text));
    }
    n = std::max(n, hi + 1);
    start = comma + 1;
  }
  return runtime::Error();
}

// An unreadable file, or one that does not parse, falls back to the configured processor count,
// and to 1 if even that is not positive.
uint32_t possibleCPUs() {
  std::ifstream f("/sys/devices/system/cpu/possible");
  std::stringstream text;
  text << f.rdbuf();
  uint32_t n = 0;
  if (!f || parsePossibleCPUs(text.str(), n)) {
    const long conf = ::sysconf(_SC_NPROCESSORS_CONF);
    n = conf > 0 ? static_cast<uint32_t>(conf) : 1;
  }
  return n;
}

// Builds the 4-byte listen operation in host byte order and wraps it in a connector message for
// the process index and value. A netlink header of type kTypeDone goes in front, with a length
// covering the whole message: 16 + 20 + 4 = 40 bytes.
std::vector<std::byte> subscription() {
  std::vector<std::byte> op(sizeof(uint32_t));
  runtime::StoreHost(std::span(op), 0, cnproc::kMcastListen);
  std::vector<std::byte> cn;
  (void)connector::Pack({{connector::kIdxProc, connector::kValProc}, 0, 0, 0, 0}, op, cn);
  std::vector<std::byte> msg(netlink::kHeaderLen + cn.size());
  netlink::NlMsghdr h;
  h.Len = static_cast<uint32_t>(msg.size());
  h.Type = netlink::kTypeDone;
  netlink::Put(h, std::span(msg).first<netlink::kHeaderLen>());
  std::copy(cn.begin(), cn.end(), msg.begin() + netlink::kHeaderLen);
  return msg;
}

// The unique_ptr owns the descriptor from the start, so each early return closes it. The buffer
// options are best effort; the bind and the subscription send are not.
runtime::Error socket::establish(std::unique_ptr<socket>& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return runtime::Error::FromErrno(errno, "socket");
  std::unique_ptr<socket> s(new socket(fd));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRecvBuf, sizeof kRecvBuf) != 0) {
    runtime::log::Print("failed to set netlink SO_RCVBUFFORCE, ignoring:  " + runtime::Error::FromErrno(errno).Text());
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) != 0) {
    runtime::log::Print("failed to set NETLINK_NO_ENOBUFS, ignoring:  " + runtime::Error::FromErrno(errno).Text());
  }
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  // Binding with the group joins the process-event multicast group, so events arrive without
  // further requests.
  group.nl_groups = connector::kIdxProc;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
    return runtime::Error::FromErrno(errno, "bind");
  }
  // To the kernel alone: with the group in the address the request would also reach every
  // other process-event listener on the host.
  if (runtime::Error err = netlink::Send(fd, subscription())) {
    // The binding works anywhere; the kernel's end of the connector is in one namespace only.
    if (err.Is(netlink::Refused())) {
      // Only a refusal gets the namespace explanation; any other send error is returned unchanged.
      return runtime::Error::New(err.Text() + ": the process connector works only in the initial network namespace");
    }
    return err;
  }
  out = std::move(s);
  return runtime::Error();
}

// Sockets are made only by establish, after a successful socket call, so fd_ is always an open
// descriptor here.
socket::~socket() { ::close(fd_); }

// Waits on both the socket and the context's wake descriptor with no timeout. The wake descriptor
// is checked first, so cancellation wins even when data is waiting. Interrupted polls retry.
runtime::Error socket::Read(const runtime::Context& ctx, Datagram& buf) {
  buf.resize(kDatagramMax);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return runtime::Error::FromErrno(errno, "poll");
    }
    if (fds[1].revents != 0) return runtime::Canceled();
    if (fds[0].revents == 0) continue;
    runtime::Error err = netlink::Receive(fd_, buf);
    // Datagrams from another sender, or too long for the buffer, are logged and skipped rather
    // than ending the read; the buffer gets its full size back before the next receive.
    if (err.Is(netlink::Foreign()) || err.Is(netlink::Truncated())) {
      runtime::log::Print("proc event: " + err.Text());
      buf.resize(kDatagramMax);
      continue;
    }
    return err;
  }
}

// reorderPerCPU_ is sized once, one reorder per possible CPU index. It never grows, so the
// pointers held in reordersPending_ stay valid.
Listener::Listener(std::string procPath, uint32_t eventMask)
    : procPath_(std::move(procPath)),
      eventMask_(eventMask),
      reorderPerCPU_(possibleCPUs()),
      rawEvents_(std::make_shared<runtime::Chan<Datagram>>(kRawQueue)) {}

// Cancelling first wakes both tasks: the receiver's poll through the wake descriptor and the
// handler's Select through the token. Without it the joins could wait indefinitely. cancel_ is
// empty when attach never ran.
Listener::~Listener() {
  if (cancel_) cancel_();
  if (listenTask_.joinable()) listenTask_.join();
  if (handleTask_.joinable()) handleTask_.join();
}

// A child context lets the destructor cancel both tasks without cancelling the caller's context.
void Listener::attach(const runtime::Context& ctx, std::shared_ptr<PIChan> out) {
  auto [child, cancel] = runtime::WithCancel(ctx);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
  piOut_ = std::move(out);
}

// The socket is established before attach and before any task starts. A failed Run therefore
// leaves nothing running and nothing for the destructor to join.
runtime::Error Listener::Run(const runtime::Context& ctx, std::shared_ptr<cpulimit::Load> load,
                             std::shared_ptr<PIChan> out) {
  std::unique_ptr<socket> sock;
  if (runtime::Error err = socket::establish(sock)) {
    err = runtime::Error::Wrap(err, "proc event listener");
    runtime::log::Print(err.Text());
    return err;
  }
  attach(ctx, std::move(out));
  // The receiving task owns the socket from here on.
  listenTask_ = runtime::Go("procevent-recv", [this, s = std::move(sock)]() mutable { listen(std::move(s)); });
  handleTask_ = runtime::Go("procevent", [this, load = std::move(load)] { handle(load); });
  return runtime::Error();
}

// Done is checked right after Read, so a cancellation ends the loop instead of counting as a
// socket error. On an error the socket is closed and opened anew; if that fails, sock stays empty
// and the loop ends. Closing the queue on the way out lets the handler finish once it has drained
// it.
void Listener::listen(std::unique_ptr<socket> sock) {
  while (sock) {
    Datagram buf;
    runtime::Error err = sock->Read(ctx_, buf);
    if (ctx_.Done()) break;
    if (err) {
      ++stats().ProcEventSocketErrors;
      runtime::log::Print(err.Text());
      sock.reset();
      if (runtime::Error again = socket::establish(sock)) runtime::log::Print(again.Text());
      continue;
    }
    ++stats().ProcEvents;
    // TrySend never waits. When the queue is full the datagram is dropped and counted, and the
    // handler later sees its events as a sequence gap.
    if (!rawEvents_->TrySend(buf)) ++stats().ProcEventOverflowDiscards;
  }
  sock.reset();
  rawEvents_->Close();
}

// Each turn re-arms the skip timer to the oldest pending gap's deadline, or stops it when no gap
// is pending. It then waits on the queue (index 0) or the timer (index 1).
void Listener::handle(std::shared_ptr<cpulimit::Load> load) {
  runtime::Timer skip;
  for (;;) {
    if (std::optional<runtime::Clock::time_point> next = getNextTimeout()) {
      skip.Reset(*next - runtime::Clock::now());
    } else {
      skip.Stop();
    }
    const int i = runtime::Select(ctx_.Token(), {rawEvents_.get(), &skip});
    if (i < 0 || ctx_.Done()) return;
    if (i == 1) {
      // A tick gives up only the oldest gap; the loop then re-reads the next deadline.
      if (skip.Poll()) handleTimeout();
      continue;
    }
    std::optional<Datagram> d = rawEvents_->TryRecv();
    if (!d) {
      // An empty queue that is closed means the receiving task has ended.
      if (rawEvents_->Finished()) return;
      continue;
    }
    // The load may hold the task back before each datagram; an error from it ends the task.
    if (load->Wait(ctx_)) return;
    std::vector<netlink::Message> msgs;
    // A bad message ends the datagram; the events before it still count.
    if (runtime::Error err = netlink::ParseEvents(*d, true, msgs)) runtime::log::Print(err.Text());
    for (const netlink::Message& m : msgs) {
      uint32_t seq = 0;
      cnproc::ProcEventHeader hdr;
      cnproc::ProcEventData data;
      // A message that fails to decode never reaches handleProcEvent. Its sequence number is not
      // consumed, so the gap it leaves is closed later by the timer or by kMaxHeld.
      if (runtime::Error err = parse(m, seq, hdr, data)) {
        runtime::log::Print(err.Text());
        continue;
      }
      if (runtime::Error err = handleProcEvent(seq, hdr, data)) runtime::log::Print(err.Text());
    }
  }
}

// Outputs are cleared first so an error never leaves the previous message's values behind. seq is
// taken before the connector id is checked.
runtime::Error Listener::parse(const netlink::Message& m, uint32_t& seq, cnproc::ProcEventHeader& hdr,
                               cnproc::ProcEventData& data) const {
  seq = 0;
  hdr = {};
  data = std::monostate{};
  if (m.Type != netlink::kTypeDone) return runtime::Error::New(runtime::Sprintf("unexpected netlink type: %d", m.Type));
  connector::CnMsg ch;
  std::span<const std::byte> payload;
  if (runtime::Error err = connector::Parse(m.Data, ch, payload)) return err;
  seq = ch.Seq;
  // Another connector's message passes CPU 0's ordering without a record.
  if (ch.Id.Idx != connector::kIdxProc || ch.Id.Val != connector::kValProc) return runtime::Error();
  return cnproc::ParseProcEvent(payload, hdr, data);
}

// Drives one event through its CPU's reorder. The first event of a CPU sets lastSentSeq to seq -
// 1, so it is sent at once whatever its number. Kinds outside eventMask_ are not translated, but
// they still take their sequence number, as do events whose translation gave no record. A
// translation error is returned only after the event's place in the order is settled.
runtime::Error Listener::handleProcEvent(uint32_t seq, const cnproc::ProcEventHeader& hdr,
                                         const cnproc::ProcEventData& data) {
  if (hdr.Cpu >= numCPU()) {
    return runtime::Error::New(runtime::Sprintf("event cpu index %u >= numCPU %u", hdr.Cpu, numCPU()));
  }
  reorder& r = reorderPerCPU_[hdr.Cpu];
  if (!r.seqInitialized) {
    r.lastSentSeq = seq - 1;
    r.seqInitialized = true;
  }
  PIRef pi;
  runtime::Error err;
  if ((hdr.What & eventMask_) != 0) err = translate(hdr, data, pi);
  // The signed 32-bit difference survives wrap-around: last sent 0xFFFFFFFF and seq 0 give d = 1.
  // Zero or a negative value means a repeat or a late event.
  const int32_t d = static_cast<int32_t>(seq - r.lastSentSeq);
  if (d == 1) {
    sendPI(std::move(pi));
    r.lastSentSeq = seq;
    sendReadyEvents(r);
  } else if (d > 1 && addEvent(r, {seq, std::move(pi)})) {
    if (r.events.size() < kMaxHeld) {
      scheduleSkip(r);
    } else {
      skipMissingEvents(r);
    }
  } else {
    ++stats().ProcEventStaleDiscard;
  }
  return err;
}

// Finds the translator for the event's kind. An event the decoder left empty (index 0) yields no
// record and no error. The time is systime::startTime plus the header's nanoseconds, in
// microseconds: a start of 1,000,000,000 ns and a timestamp of 1000 ns give 1,000,001 µs.
runtime::Error Listener::translate(const cnproc::ProcEventHeader& hdr, const cnproc::ProcEventData& data, PIRef& pi) {
  pi = nullptr;
  for (const translatorEntry& t : eventTranslatorMap) {
    if (t.what != hdr.What) continue;
    // The decoder gave this kind's record, or an error instead of the event.
    if (data.index() == 0) return runtime::Error();
    const auto boot = std::chrono::duration_cast<std::chrono::nanoseconds>(systime::startTime.time_since_epoch());
    const uint64_t eventUs = (static_cast<uint64_t>(boot.count()) + hdr.Timestamp_ns) / 1000;
    pi = t.fn(procPath_, data, eventUs);
    return runtime::Error();
  }
  // Once per kind: a mask with comm events on would otherwise log every thread rename.
  if (!unsupportedLogged_.insert(hdr.What).second) return runtime::Error();
  return runtime::Error::New(runtime::Sprintf("unsupported proc event type: %#x", hdr.What));
}

// Keeps events sorted in wrap-aware sequence order, walking back from the newest held event.
// Example: with 7 and 9 held, adding 8 passes 9 (d = -1), stops at 7 (d = 1) and lands between
// them.
bool Listener::addEvent(reorder& r, reorderEvent ev) {
  auto it = r.events.end();
  while (it != r.events.begin()) {
    const int32_t d = static_cast<int32_t>(ev.seq - std::prev(it)->seq);
    // A repeat of an event already held back is stale; holding it twice would skip backwards.
    if (d == 0) return false;
    if (d > 0) break;
    --it;
  }
  r.events.insert(it, std::move(ev));
  ++stats().ProcEventDeferred;
  return true;
}

// One timer per CPU: later held events do not push the deadline back, so a gap waits at most
// kSkipTimeout from when it was first held. Every deadline is now plus the same constant, so
// appending keeps reordersPending_ oldest first.
void Listener::scheduleSkip(reorder& r) {
  if (r.skipTimeout) return;
  r.skipTimeout = runtime::Clock::now() + kSkipTimeout;
  r.pending = reordersPending_.insert(reordersPending_.end(), &r);
}

// pending is valid only while skipTimeout is set, which is why the erase is guarded by it.
void Listener::cancelSkip(reorder& r) {
  if (!r.skipTimeout) return;
  r.skipTimeout.reset();
  reordersPending_.erase(r.pending);
}

// Sends every held event that continues the sequence. The timer is cancelled first and re-armed
// from now when a gap remains, which moves this CPU to the end of reordersPending_.
void Listener::sendReadyEvents(reorder& r) {
  cancelSkip(r);
  while (!r.events.empty()) {
    if (r.events.front().seq != r.lastSentSeq + 1) {
      scheduleSkip(r);
      return;
    }
    reorderEvent ev = std::move(r.events.front());
    r.events.pop_front();
    sendPI(std::move(ev.pi));
    r.lastSentSeq = ev.seq;
  }
}

// Gives up the numbers below the oldest held event and counts them as lost: last sent 10 and held
// 14 count 3 and make 14 next. It is only called with events held: from handleProcEvent right
// after a hold, or for a CPU in reordersPending_, which lists a CPU only while it holds events.
void Listener::skipMissingEvents(reorder& r) {
  const uint32_t first = r.events.front().seq;
  stats().ProcEventLostSequence += static_cast<int64_t>(first - r.lastSentSeq - 1);
  r.lastSentSeq = first - 1;
  sendReadyEvents(r);
}

// Does not check the clock; handle calls it only after its timer fired, while direct callers can
// force a skip early.
void Listener::handleTimeout() {
  if (reordersPending_.empty()) return;
  skipMissingEvents(*reordersPending_.front());
}

std::optional<runtime::Clock::time_point> Listener::getNextTimeout() const {
  if (reordersPending_.empty()) return std::nullopt;
  return reordersPending_.front()->skipTimeout;
}

// Null records are dropped here, after the event has already taken its sequence number.
void Listener::sendPI(PIRef pi) {
  if (!pi) return;
  piOut_->Send(std::move(pi), ctx_.Token());
}

}  // namespace deep::procevent
