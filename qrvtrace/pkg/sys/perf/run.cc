#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/sys/perf/monitor.h"
#include "pkg/sys/perf/timebase.h"
#include "pkg/sys/sys.h"
#include "runtime/strings.h"
#include "runtime/task.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Sprintf;

namespace {

// Samples below their ring's watermark wake nobody: every ring is read at least this often.
constexpr int kReadIntervalMs = 10;

// Yields the samples of several time-ordered lists in time order; on equal times the list at
// the lower position goes first.
class sampleMerger {
 public:
  explicit sampleMerger(std::vector<std::vector<EventMonitorSample>>& lists) : samples_(lists) {
    for (auto& l : samples_) {
      if (!l.empty()) live_.push_back(&l);
    }
    indices_.assign(live_.size(), 0);
  }

  EventMonitorSample* next() {
    if (live_.empty()) return nullptr;
    size_t best = 0;
    for (size_t i = 1; i < live_.size(); ++i) {
      if ((*live_[i])[indices_[i]].RawSample.ID.Time < (*live_[best])[indices_[best]].RawSample.ID.Time) best = i;
    }
    EventMonitorSample* s = &(*live_[best])[indices_[best]++];
    if (indices_[best] == live_[best]->size()) {
      live_[best] = live_.back();
      indices_[best] = indices_.back();
      live_.pop_back();
      indices_.pop_back();
    }
    return s;
  }

 private:
  std::vector<std::vector<EventMonitorSample>>& samples_;
  std::vector<std::vector<EventMonitorSample>*> live_;
  std::vector<size_t> indices_;
};

}  // namespace

Error EventMonitor::Run(SampleDispatchFn fn) {
  {
    std::lock_guard l(lock);
    if (closed) return Error::New("monitor is closed");
    if (isRunning.load()) return Error::New("monitor is already running");
    isRunning = true;
    // Both ends non-blocking: the reader drains until empty, and a full pipe already holds a
    // wake-up for the writer.
    if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      Error err = Error::FromErrno(errno, "pipe");
      pipe[0] = pipe[1] = -1;
      isRunning = false;
      cond.notify_all();
      return err;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = -1;
    if (::epoll_ctl(epollFD, EPOLL_CTL_ADD, pipe[0], &ev) != 0) {
      Error err = Error::FromErrno(errno, "epoll_ctl");
      ::close(pipe[0]);
      ::close(pipe[1]);
      pipe[0] = pipe[1] = -1;
      isRunning = false;
      cond.notify_all();
      return err;
    }
    // Samples queued before the pipe existed could not wake the loop.
    if (nextExternalSampleTime != 0) wakeLocked(nextExternalSampleTime);
  }
  const int64_t capacity = config::Sensor.ChannelBufferLength;
  dispatchChan = std::make_unique<deep::runtime::Chan<Batch>>(static_cast<size_t>(capacity < 0 ? 0 : capacity));
  dispatchFn = std::move(fn);
  deep::runtime::Task dispatcher = deep::runtime::Go("perf-dispatch", [this] { dispatchSampleLoop(); });

  std::vector<epoll_event> evs(groupLeaders.Load()->size() + 1);
  uint64_t deadline = 0;
  Error result;
  bool done = false;
  while (!done) {
    int timeout = kReadIntervalMs;
    if (hasPendingSamples) {
      timeout = 0;
    } else if (deadline != 0) {
      const uint64_t now = static_cast<uint64_t>(CurrentMonotonicRaw());
      if (deadline < now) {
        timeout = 0;
        deadline = 0;
      } else {
        // Rounded up: waking before the deadline would only spin until it.
        timeout = static_cast<int>(std::min<uint64_t>((deadline - now + 999999) / 1000000, kReadIntervalMs));
      }
    }
    const int n = ::epoll_wait(epollFD, evs.data(), static_cast<int>(evs.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::FromErrno(errno, "epoll_wait");
      break;
    }
    if (n == 0) {
      // Held samples, samples below their ring's watermark, or an external sample's deadline.
      readRingBuffers({}, static_cast<uint64_t>(CurrentMonotonicRaw()));
      continue;
    }
    std::vector<int> ready;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == -1) {
        if (evs[i].events & ~static_cast<uint32_t>(EPOLLIN)) {
          done = true;  // the write end was closed: Stop
          break;
        }
        uint64_t t;
        ssize_t got;
        while ((got = ::read(pipe[0], &t, sizeof t)) == sizeof t || (got < 0 && errno == EINTR)) {
          if (got == sizeof t && (deadline == 0 || t < deadline)) deadline = t;
        }
      } else if (evs[i].events & EPOLLIN) {
        ready.push_back(evs[i].data.fd);
      }
    }
    if (done) break;
    if (!ready.empty() || hasPendingSamples) readRingBuffers(ready, static_cast<uint64_t>(CurrentMonotonicRaw()));
  }

  if (done) {
    // Stopped: what the kernel has already written is delivered, not silently dropped.
    readRingBuffers({}, static_cast<uint64_t>(CurrentMonotonicRaw()));
    flushPendingSamples();
  }
  dispatchChan->Close();
  {
    std::lock_guard l(lock);
    for (int& fd : pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  dispatcher.join();
  stopWithSignal();
  return result;
}

void EventMonitor::Stop(bool wait) {
  std::unique_lock l(lock);
  if (!isRunning.load()) return;
  if (pipe[1] >= 0) {
    ::close(pipe[1]);
    pipe[1] = -1;
  }
  if (wait) cond.wait(l, [this] { return !isRunning.load(); });
}

void EventMonitor::stopWithSignal() {
  std::lock_guard l(lock);
  isRunning = false;
  cond.notify_all();
}

void EventMonitor::sendBatch(Batch batch) { (void)dispatchChan->Send(std::move(batch)); }

void EventMonitor::readRingBuffers(const std::vector<int>& ready, uint64_t now) {
  hasPendingSamples = false;
  Batch batch{{}, now};
  auto leaders = groupLeaders.Load();
  auto attrs = eventAttrMap.Load();
  auto drain = [&](perfGroupLeader& l) {
    l.processed = true;
    // Held samples first, the new ones read straight behind them.
    std::vector<EventMonitorSample> list = l.pendingSamples.empty() ? takeSpareList() : std::move(l.pendingSamples);
    l.pendingSamples.clear();
    l.rb.read([&](std::span<const std::byte> bytes) {
      byteReader r{bytes};
      while (r.left() > 0) {
        EventMonitorSample& s = list.emplace_back();
        s.Err = s.RawSample.read(r, nullptr, *attrs);
        if (s.Err.Is(BadRecordSize())) {
          // Nothing after a record of impossible size can be trusted: end this drain.
          list.pop_back();
          log::Warning(Sprintf("Bad perf record size in the ring buffer of CPU %d; rest of the drain skipped", l.cpu));
          break;
        }
        s.RawSample.ID.Time = correctTime(s.RawSample.ID.Time, l.cpu);
      }
    });
    if (list.empty()) {
      l.pendingSamples = std::move(list);  // its room serves the next drain
      return;
    }
    // Samples stamped after `now` are held: one stamped before them may still be written to a
    // ring read earlier in this pass.
    size_t k = list.size();
    while (k > 0 && list[k - 1].RawSample.ID.Time > now) --k;
    if (k == list.size()) {
      batch.lists.push_back(std::move(list));
      return;
    }
    hasPendingSamples = true;
    if (k == 0) {
      l.pendingSamples = std::move(list);
      return;
    }
    l.pendingSamples.assign(std::make_move_iterator(list.begin() + static_cast<long>(k)),
                            std::make_move_iterator(list.end()));
    list.resize(k);
    batch.lists.push_back(std::move(list));
  };
  for (int fd : ready) {
    auto it = leaders->find(fd);
    if (it != leaders->end() && it->second->state.load() == 0 && !it->second->processed) drain(*it->second);
  }
  // Then every other ring: one whose wake-up the poll has not seen yet, or written to after the
  // poll returned, can hold samples older than the ready rings' newest.
  for (const auto& [fd, lp] : *leaders) {
    if (lp->state.load() == 0 && !lp->processed) drain(*lp);
  }
  std::vector<int> retired;
  for (const auto& [fd, lp] : *leaders) {
    if (lp->state.load() == 1) {
      lp->cleanup();
      retired.push_back(fd);
      continue;
    }
    lp->processed = false;
  }
  // Inline rather than on a task of its own: the registry's lock is a leaf lock.
  if (!retired.empty()) groupLeaders.remove(retired);
  if (batch.lists.empty()) {
    // Only external samples can be due.
    std::lock_guard l(lock);
    if (nextExternalSampleTime == 0) return;
  }
  sendBatch(std::move(batch));
}

void EventMonitor::flushPendingSamples() {
  Batch batch;
  // Held for the loop: a registration while running publishes a new map and frees this one.
  auto leaders = groupLeaders.Load();
  for (const auto& [fd, lp] : *leaders) {
    if (lp->state.load() == 1) {
      lp->cleanup();
      continue;
    }
    if (!lp->pendingSamples.empty()) {
      batch.lists.push_back(std::move(lp->pendingSamples));
      lp->pendingSamples.clear();
    }
  }
  hasPendingSamples = false;
  if (!batch.lists.empty()) sendBatch(std::move(batch));
}

void EventMonitor::dispatchSampleLoop() {
  for (;;) {
    std::optional<Batch> batch = dispatchChan->Recv();
    if (!batch) return;
    dispatchSamples(*batch);
  }
}

void EventMonitor::dispatchSamples(Batch& batch) {
  auto ids = eventIDMap.Load();
  auto evs = events.Load();
  sampleMerger merger(batch.lists);
  while (EventMonitorSample* s = merger.next()) {
    const uint64_t t = s->RawSample.ID.Time;
    processExternalSamples(t);
    auto idIt = ids->find(s->RawSample.ID.StreamID);
    if (idIt == ids->end()) {
      ids = eventIDMap.Load();
      evs = events.Load();
      idIt = ids->find(s->RawSample.ID.StreamID);
      if (idIt == ids->end()) continue;
    }
    auto evIt = evs->find(idIt->second);
    if (evIt == evs->end()) continue;
    const registeredEvent& ev = *evIt->second;
    s->Fields = ev.fields;
    if (auto* rec = std::get_if<SampleRecord>(&s->RawSample.Record)) rec->Time = t;
    if (!s->Err) decodeSample(ev, *s);
    dispatchFn(ev.id, std::move(*s));
    if (t > lastSampleTimeDispatched.load()) lastSampleTimeDispatched = t;
  }
  // Not the clock at this point: kernel samples stamped before it may still wait in the rings.
  processExternalSamples(std::max(batch.externalUpTo, lastSampleTimeDispatched.load()));
  // The lists go back to the poll task with their room; their samples are spent.
  for (auto& list : batch.lists) list.clear();
  std::lock_guard l(spareMu);
  for (auto& list : batch.lists) {
    if (spareLists.size() >= kSpareLists) break;
    spareLists.push_back(std::move(list));
  }
}

std::vector<EventMonitorSample> EventMonitor::takeSpareList() {
  std::lock_guard l(spareMu);
  if (spareLists.empty()) return {};
  std::vector<EventMonitorSample> list = std::move(spareLists.back());
  spareLists.pop_back();
  return list;
}

void EventMonitor::decodeSample(const registeredEvent& event, EventMonitorSample& s) {
  const auto* rec = std::get_if<SampleRecord>(&s.RawSample.Record);
  if (rec == nullptr) return;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, traceEventSampleDecoder>) {
          auto [data, value, err] = decoders->DecodeSample(*rec);
          s.DecodedData = std::move(data);
          s.DecodedSample = std::move(value);
          s.Err = err;
        } else if constexpr (std::is_same_v<D, counterEventSampleDecoder>) {
          if (!d.decoderFn) return;
          auto attrs = eventAttrMap.Load();
          std::map<uint64_t, uint64_t> counters;
          for (const CounterValue& v : rec->V.Values) {
            if (auto a = attrs->find(v.ID); a != attrs->end()) counters[a->second->Config] += v.Value;
          }
          auto [value, err] = d.decoderFn(*rec, counters, rec->V.TimeEnabled, rec->V.TimeRunning);
          s.DecodedSample = std::move(value);
          s.Err = err;
        } else {
          if (!d.decoderFn) return;
          auto [value, err] = d.decoderFn(*rec, s.DecodedData);
          s.DecodedSample = std::move(value);
          s.Err = err;
        }
      },
      event.decoder);
}

Error EventMonitor::EnqueueExternalSample(uint64_t eventID, const SampleID& id, TraceEventSampleData data) {
  auto evs = events.Load();
  auto it = evs->find(eventID);
  if (it == evs->end()) return Error::New(Sprintf("Invalid eventID %llu", static_cast<unsigned long long>(eventID)));
  if (it->second->eventType != EventTypeExternal) {
    return Error::New(Sprintf("EventID %llu is not an external type", static_cast<unsigned long long>(eventID)));
  }
  if (id.Time == 0) return Error::New(Sprintf("Invalid sample time (%llu)", static_cast<unsigned long long>(id.Time)));
  EventMonitorSample s;
  s.RawSample.Header.Type = PERF_RECORD_SAMPLE;
  SampleRecord rec;
  rec.Pid = id.PID;
  rec.Tid = id.TID;
  rec.Time = id.Time;
  rec.CPU = id.CPU;
  s.RawSample.Record = std::move(rec);
  s.RawSample.ID.PID = id.PID;
  s.RawSample.ID.TID = id.TID;
  s.RawSample.ID.Time = id.Time;
  s.RawSample.ID.CPU = id.CPU;
  s.Fields = it->second->fields;
  s.DecodedData = std::move(data);
  std::lock_guard l(lock);
  externalSamples.push_back(externalSample{eventID, std::move(s)});
  externalQueued.store(true, std::memory_order_release);
  if (nextExternalSampleTime == 0 || nextExternalSampleTime > id.Time) {
    nextExternalSampleTime = id.Time;
    wakeLocked(id.Time);
  }
  return Error();
}

// Under the lock: Run closes the pipe under it, so the descriptor cannot be closed or reused
// meanwhile. A full pipe already holds a wake-up.
void EventMonitor::wakeLocked(uint64_t time) {
  if (!isRunning.load() || pipe[1] < 0) return;
  ssize_t n;
  do {
    n = ::write(pipe[1], &time, sizeof time);
  } while (n < 0 && errno == EINTR);
}

void EventMonitor::processExternalSamples(uint64_t upTo) {
  // Called once per kernel sample: the lock is taken only when something was queued.
  if (!externalQueued.load(std::memory_order_acquire) && pendingExternalSamples.empty()) return;
  std::vector<externalSample> queued;
  {
    std::lock_guard l(lock);
    queued.swap(externalSamples);
    externalQueued.store(false, std::memory_order_relaxed);
    if (!queued.empty()) nextExternalSampleTime = 0;
  }
  for (auto& e : queued) {
    const uint64_t t = e.sample.RawSample.ID.Time;
    pendingExternalSamples.emplace(t, std::move(e));
  }
  if (pendingExternalSamples.empty()) return;
  std::shared_ptr<const Registry<uint64_t, std::shared_ptr<registeredEvent>>::Map> evs;
  while (!pendingExternalSamples.empty() && pendingExternalSamples.begin()->first <= upTo) {
    auto node = pendingExternalSamples.extract(pendingExternalSamples.begin());
    externalSample& e = node.mapped();
    if (!evs) evs = events.Load();
    auto it = evs->find(e.eventID);
    if (it == evs->end()) continue;
    // A late sample (kernel samples of later times went first) is delivered at the last
    // dispatched time rather than dropped or sent back in time.
    const uint64_t t = std::max(node.key(), lastSampleTimeDispatched.load());
    e.sample.RawSample.ID.Time = t;
    std::get<SampleRecord>(e.sample.RawSample.Record).Time = t;
    if (!e.sample.Err) decodeSample(*it->second, e.sample);
    dispatchFn(e.eventID, std::move(e.sample));
    lastSampleTimeDispatched = t;
  }
  if (!pendingExternalSamples.empty()) {
    std::lock_guard l(lock);
    const uint64_t earliest = pendingExternalSamples.begin()->first;
    if (nextExternalSampleTime == 0 || nextExternalSampleTime > earliest) nextExternalSampleTime = earliest;
    if (earliest != 0) wakeLocked(earliest);
  }
}

}  // namespace qrvtrace::sys::perf
